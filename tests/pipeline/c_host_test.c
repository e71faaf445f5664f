/* A camera host written in C11 against the public header alone: it loads the
 * library at run time (the path is the first argument; on Windows the DLL
 * beside the program when there is none), looks up the nine exports and runs
 * bursts through both interfaces. Prints "c host: ok" and exits with 0 when
 * every check holds, else names the failed check and exits with 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "strell_quenx.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

enum { kWidth = 128, kHeight = 64, kFrames = 3, kSamples = kWidth * kHeight };
static const uint16_t kUntouched = 0xABCD;

static int failures = 0;
static void check(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "c host: FAILED: %s\n", what);
        ++failures;
    }
}

/* The export of that name, through a pointer of the size of any function
 * pointer (ISO C converts no object pointer to a function pointer). */
static void* library;
static void lookUp(const char* name, void* fn, size_t size)
{
#ifdef _WIN32
    FARPROC symbol = GetProcAddress((HMODULE)library, name);
#else
    void* symbol = dlsym(library, name);
#endif
    check(symbol != NULL && size == sizeof symbol, name);
    if (symbol != NULL && size == sizeof symbol) memcpy(fn, &symbol, size);
}

static int runCallbacks, frameCallbacks;
static void* runContext;
static void onRun(void* context)
{
    ++runCallbacks;
    runContext = context;
}
static void onFrames(void) { ++frameCallbacks; }

static int allUntouched(const uint16_t* out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (out[i] != kUntouched) return 0;
    return 1;
}

int main(int argc, char** argv)
{
#ifdef _WIN32
    char path[MAX_PATH] = "strell_quenx.dll";
    if (argc > 1) {
        snprintf(path, sizeof path, "%s", argv[1]);
    } else {
        const DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
        char* slash = n > 0 && n < MAX_PATH ? strrchr(path, '\\') : NULL;
        if (slash != NULL) snprintf(slash + 1, (size_t)(path + MAX_PATH - slash - 1), "strell_quenx.dll");
    }
    library = (void*)LoadLibraryA(path);
#else
    if (argc < 2) {
        fprintf(stderr, "usage: c_host_test LIBRARY\n");
        return 1;
    }
    const char* path = argv[1];
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    if (library == NULL) {
        fprintf(stderr, "c host: cannot load %s\n", path);
        return 1;
    }

    strell_wrapper_init_fn wrapperInit = NULL;
    strell_enqueue_input_frame_fn enqueue = NULL;
    strell_quen4_run_fn run = NULL;
    strell_wrapper_release_fn release = NULL;
    strell_opencl_handler_init_fn handlerInit = NULL;
    strell_opencl_handler_release_fn handlerRelease = NULL;
    strell_quen4_fn quen4 = NULL;
    strell_quen4_e2e_fn quen4E2e = NULL;
    strell_quen3_fn quen3 = NULL;
    lookUp("strell_wrapper_init", &wrapperInit, sizeof wrapperInit);
    lookUp("strell_enqueue_input_frame", &enqueue, sizeof enqueue);
    lookUp("strell_quen4_run", &run, sizeof run);
    lookUp("strell_wrapper_release", &release, sizeof release);
    lookUp("strell_opencl_handler_init", &handlerInit, sizeof handlerInit);
    lookUp("strell_opencl_handler_release", &handlerRelease, sizeof handlerRelease);
    lookUp("strell_quen4", &quen4, sizeof quen4);
    lookUp("strell_quen4_e2e", &quen4E2e, sizeof quen4E2e);
    lookUp("strell_quen3", &quen3, sizeof quen3);
    if (failures > 0) return 1;

    /* Three frames of smooth 15-bit texture, shifted by a sample each. */
    static uint16_t frames[kFrames][kSamples];
    const void* framePointers[kFrames];
    for (int f = 0; f < kFrames; ++f) {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                frames[f][y * kWidth + x] = (uint16_t)(2048 + ((x + f) * 97 + y * 181) % 20000);
        framePointers[f] = frames[f];
    }
    static uint32_t grid[64 * 48];
    StrellInputParams p;
    memset(&p, 0, sizeof p);
    p.numFrames = kFrames;
    p.keyFrame = 1;
    p.width = kWidth;
    p.height = kHeight;
    p.stride = 2 * kWidth;
    p.analogGain = 2.0f;
    for (int c = 0; c < 4; ++c) {
        p.wbGains[c] = 8192;
        p.blackLevels[c] = 1024;
    }
    p.gainTable.width = 64;
    p.gainTable.height = 48;
    p.gainTable.channels = 1;
    p.gainTable.data = grid;

    /* Handle interface with the stages bypassed: the key frame comes back as
     * it went in, and the callback gets the host's context. */
    static uint16_t out[kSamples];
    StrellInputParams bypassed = p;
    bypassed.bypassMotionEstimation = bypassed.bypassFusion = bypassed.bypassToneMapping = 1;
    bypassed.bypassGtmCtrl = bypassed.bypassSnrNormalization = 1;
    void* handle = wrapperInit(&bypassed);
    check(handle != NULL, "strell_wrapper_init gives a handle");
    for (int f = 0; f < kFrames; ++f) enqueue(handle, frames[f]);
    for (size_t i = 0; i < kSamples; ++i) out[i] = kUntouched;
    int context = 0;
    run(handle, onRun, &context, out);
    check(runCallbacks == 1 && runContext == &context, "strell_quen4_run calls back once with the context");
    check(memcmp(out, frames[1], sizeof out) == 0, "the bypassed handle run gives the key frame");
    release(handle);

    /* The whole pipeline through the handle interface and the plain one-call
     * entry: each takes the frames, calls back and writes a frame. */
    handle = wrapperInit(&p);
    check(handle != NULL, "strell_wrapper_init of the whole pipeline gives a handle");
    for (int f = 0; f < kFrames; ++f) enqueue(handle, frames[f]);
    for (size_t i = 0; i < kSamples; ++i) out[i] = kUntouched;
    run(handle, onRun, NULL, out);
    check(runCallbacks == 2, "the processed handle run calls back");
    check(!allUntouched(out, kSamples), "the processed handle run writes its output");
    for (size_t i = 0; i < kSamples; ++i) out[i] = kUntouched;
    quen4(framePointers, &p, onFrames, out);
    check(frameCallbacks == 1, "strell_quen4 calls back once");
    check(!allUntouched(out, kSamples), "strell_quen4 writes its output");

    /* The one-call bypass copies stride x height bytes of the key frame; a
     * height beyond the frame sizes the library takes is refused, the output
     * untouched and the callback not called. */
    StrellInputParams copy = p;
    copy.bypass = 1;
    for (size_t i = 0; i < kSamples; ++i) out[i] = kUntouched;
    quen4E2e(framePointers, &copy, onFrames, out, 0);
    check(frameCallbacks == 2 && memcmp(out, frames[1], sizeof out) == 0, "the one-call bypass copies the key frame");
    copy.height = 1000000;
    for (size_t i = 0; i < kSamples; ++i) out[i] = kUntouched;
    quen4(framePointers, &copy, onFrames, out);
    quen3(framePointers, &copy, onFrames, out);
    check(frameCallbacks == 2 && allUntouched(out, kSamples), "a bypass copy of 1000000 rows is refused");

    check(handlerInit() != NULL, "strell_opencl_handler_init gives its word");
    handlerRelease();

    if (failures > 0) return 1;
    printf("c host: ok\n");
    return 0;
}
