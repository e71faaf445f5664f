// Every misuse gets its error status, and a refused launch runs nothing.
#include "runtime_fixture.h"

namespace gkrt_test {
namespace {

// Passes wrong arguments, stale pointers and objects of another device to the runtime and expects
// a particular status from each call. The checks sit at several stages: setArg compares with the
// kernel's declarations, addKernel looks for unset arguments and dead objects, and enqueue
// examines surface indexes and spaces. Valid calls are mixed in because later refusals depend on
// the state they leave. Destroy calls null the pointer they are given, so tests copy it beforehand
// to try the stale value.
class MisuseTest : public DeviceTest {
protected:
    // A fill kernel with its arguments set, over a 16 x 16 host surface.
    GkKernel* readyFill(HostSurface& s, uint32_t value)
    {
        GkKernel* fill = kernel("test_fill");
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a pointer can't do.
        EXPECT_EQ(fill->setArg(0, 16, s.index), GK_SUCCESS);
        EXPECT_EQ(fill->setArg(1, 4, &value), GK_SUCCESS);
        // Binding the space here lets callers enqueue the task without passing one.
        EXPECT_EQ(fill->bindThreadSpace(threadSpace(16, 16)), GK_SUCCESS);
        return fill;
    }
};

TEST_F(MisuseTest, DeviceCreation)
{
    CreateGkDeviceFn create = createDeviceFunction();
    ASSERT_NE(create, nullptr);
    GkDevice* d = nullptr;
    uint32_t version = 0;
    EXPECT_EQ(create(nullptr, &version, 0), GK_NULL_POINTER);
    EXPECT_EQ(create(&d, nullptr, 0), GK_NULL_POINTER);
    // Both outputs are required; version starts at 0 so that the check below proves it was
    // written.
    EXPECT_EQ(create(&d, &version, 0), GK_SUCCESS);
    EXPECT_NE(d, nullptr);
    EXPECT_NE(version, 0u);
}

TEST_F(MisuseTest, KernelCreation)
{
    GkKernel* k = nullptr;
    EXPECT_EQ(device->createKernel(nullptr, "test_fill", k), GK_NULL_POINTER);
    EXPECT_EQ(device->createKernel(program, nullptr, k), GK_NULL_POINTER);
    EXPECT_EQ(device->createKernel(program, "no_such_kernel", k), GK_INVALID_KERNEL_NAME);
    // A prefix of an existing name must not match, so the lookup has to compare the full length.
    EXPECT_EQ(device->createKernel(program, "test_fil", k), GK_INVALID_KERNEL_NAME);
    EXPECT_EQ(device->createKernel(program, "", k), GK_INVALID_KERNEL_NAME);
    GkDevice* other = newDevice();
    ASSERT_NE(other, nullptr);
    // The program was loaded on the fixture's device, and another device must not accept it.
    EXPECT_EQ(other->createKernel(program, "test_fill", k), GK_INVALID_OBJECT);
    // Two kernels of one name are two kernels.
    GkKernel* a = kernel("test_fill");
    GkKernel* b = kernel("test_fill");
    EXPECT_NE(a, b);
    EXPECT_EQ(device->destroyKernel(a), GK_SUCCESS);
    EXPECT_EQ(a, nullptr);
    // The first destroy nulled a, so this call sees a null pointer. The stale copy of b below
    // reaches the other refusal, for a non-null pointer to a destroyed kernel.
    EXPECT_EQ(device->destroyKernel(a), GK_NULL_POINTER);
    GkKernel* stale = b;
    EXPECT_EQ(device->destroyKernel(b), GK_SUCCESS);
    EXPECT_EQ(device->destroyKernel(stale), GK_INVALID_OBJECT);
}

TEST_F(MisuseTest, SetArgChecksIndexAndSizeAgainstTheDeclarations)
{
    GkKernel* copy = kernel("test_copy");  // surface, surface, u32, u32
    uint32_t v = 1;
    uint8_t sixteen[16] = {};
    // Indexes 0 to 3 are declared, so 4 is the first one past the end; 0xFFFFFFFF covers an index
    // that would turn negative as a signed int.
    EXPECT_EQ(copy->setArg(4, 4, &v), GK_INVALID_ARG_INDEX);
    EXPECT_EQ(copy->setArg(0xFFFFFFFFu, 4, &v), GK_INVALID_ARG_INDEX);
    EXPECT_EQ(copy->setArg(2, 2, &v), GK_INVALID_ARG_SIZE);
    EXPECT_EQ(copy->setArg(2, 8, &v), GK_INVALID_ARG_SIZE);
    EXPECT_EQ(copy->setArg(0, 4, &v), GK_INVALID_ARG_SIZE);
    // The array holds 16 bytes, so the size has to be refused before anything is read from it.
    EXPECT_EQ(copy->setArg(0, 512, sixteen), GK_INVALID_ARG_SIZE);
    EXPECT_EQ(copy->setArg(2, 4, nullptr), GK_NULL_POINTER);
    EXPECT_EQ(copy->setArg(2, 4, &v), GK_SUCCESS);
    // setArg checks the size of a surface argument and not whether its index names a surface; that
    // is found out at enqueue, as ARefusedTaskRunsNothing shows.
    EXPECT_EQ(copy->setArg(0, 16, sixteen), GK_SUCCESS);
    // A kernel without code declares nothing and accepts any argument.
    GkKernel* missing = kernel("test_missing");
    EXPECT_EQ(missing->setArg(0, 16, sixteen), GK_SUCCESS);
    EXPECT_EQ(missing->setArg(5, 4, &v), GK_SUCCESS);
    EXPECT_EQ(missing->setArg(5, 4, nullptr), GK_NULL_POINTER);
}

TEST_F(MisuseTest, AddKernelAndBindThreadSpace)
{
    HostSurface s = hostSurface(16, 16, GK_SURFACE_FORMAT_A8_UNORM);
    GkKernel* fill = kernel("test_fill");
    EXPECT_EQ(task->addKernel(nullptr), GK_NULL_POINTER);
    EXPECT_EQ(fill->setArg(0, 16, s.index), GK_SUCCESS);
    EXPECT_EQ(task->addKernel(fill), GK_ARG_NOT_SET);  // argument 1 never set
    uint32_t v = 3;
    EXPECT_EQ(fill->setArg(1, 4, &v), GK_SUCCESS);
    EXPECT_EQ(fill->bindThreadSpace(nullptr), GK_NULL_POINTER);
    GkThreadSpace* ts = threadSpace(16, 16);
    GkThreadSpace* stale = ts;
    EXPECT_EQ(fill->bindThreadSpace(ts), GK_SUCCESS);
    EXPECT_EQ(device->destroyThreadSpace(ts), GK_SUCCESS);
    EXPECT_EQ(ts, nullptr);
    EXPECT_EQ(task->addKernel(fill), GK_INVALID_THREAD_SPACE);  // destroyed since it was bound
    // The same stale pointer gives a different status by call: binding reports an invalid thread
    // space, destroying reports an invalid object.
    EXPECT_EQ(fill->bindThreadSpace(stale), GK_INVALID_THREAD_SPACE);
    EXPECT_EQ(device->destroyThreadSpace(stale), GK_INVALID_OBJECT);

    GkDevice* other = newDevice();
    ASSERT_NE(other, nullptr);
    GkThreadSpace* foreignSpace = nullptr;
    ASSERT_EQ(other->createThreadSpace(4, 4, foreignSpace), GK_SUCCESS);
    EXPECT_EQ(fill->bindThreadSpace(foreignSpace), GK_INVALID_THREAD_SPACE);
    GkTask* foreignTask = nullptr;
    ASSERT_EQ(other->createTask(foreignTask), GK_SUCCESS);
    // The kernel belongs to the fixture's device, so a task of another device refuses it.
    EXPECT_EQ(foreignTask->addKernel(fill), GK_INVALID_OBJECT);
    GkKernel* stalek = fill;
    EXPECT_EQ(device->destroyKernel(fill), GK_SUCCESS);
    EXPECT_EQ(task->addKernel(stalek), GK_INVALID_OBJECT);
}

TEST_F(MisuseTest, SpacesRefuseZeroSizes)
{
    GkThreadSpace* ts = nullptr;
    EXPECT_EQ(device->createThreadSpace(0, 4, ts), GK_INVALID_WIDTH);
    EXPECT_EQ(device->createThreadSpace(4, 0, ts), GK_INVALID_HEIGHT);
    GkThreadGroupSpace* gs = nullptr;
    // One of the four sizes is zero in each call. The first and third are reported as widths, the
    // second and fourth as heights.
    EXPECT_EQ(device->createThreadGroupSpace(0, 1, 1, 1, gs), GK_INVALID_WIDTH);
    EXPECT_EQ(device->createThreadGroupSpace(1, 0, 1, 1, gs), GK_INVALID_HEIGHT);
    EXPECT_EQ(device->createThreadGroupSpace(1, 1, 0, 1, gs), GK_INVALID_WIDTH);
    EXPECT_EQ(device->createThreadGroupSpace(1, 1, 1, 0, gs), GK_INVALID_HEIGHT);
    // The refused calls must leave the output pointer null.
    EXPECT_EQ(gs, nullptr);
    EXPECT_EQ(device->createThreadGroupSpace(1, 1, 128, 16, gs), GK_SUCCESS);
    EXPECT_EQ(device->destroyThreadGroupSpace(gs), GK_SUCCESS);
    EXPECT_EQ(gs, nullptr);
    EXPECT_EQ(device->destroyThreadGroupSpace(gs), GK_NULL_POINTER);
}

TEST_F(MisuseTest, EnqueueRefusals)
{
    HostSurface s = hostSurface(16, 16, GK_SURFACE_FORMAT_A8_UNORM);
    GkEvent* event = nullptr;
    EXPECT_EQ(queue->enqueue(nullptr, event), GK_NULL_POINTER);
    EXPECT_EQ(queue->enqueue(task, event), GK_INVALID_TASK);  // empty
    // A refused enqueue must not hand out an event.
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(task->addSync(), GK_SUCCESS);
    EXPECT_EQ(queue->enqueue(task, event), GK_INVALID_TASK);  // a sync point alone
    GkDevice* other = newDevice();
    ASSERT_NE(other, nullptr);
    GkTask* foreignTask = nullptr;
    ASSERT_EQ(other->createTask(foreignTask), GK_SUCCESS);
    EXPECT_EQ(queue->enqueue(foreignTask, event), GK_INVALID_TASK);

    // No thread space bound and none given.
    GkKernel* fill = kernel("test_fill");
    uint32_t v = 9;
    ASSERT_EQ(fill->setArg(0, 16, s.index), GK_SUCCESS);
    ASSERT_EQ(fill->setArg(1, 4, &v), GK_SUCCESS);
    // The reset drops the sync point added above, leaving the task with the fill kernel alone.
    task->reset();
    ASSERT_EQ(task->addKernel(fill), GK_SUCCESS);
    EXPECT_EQ(queue->enqueue(task, event), GK_INVALID_THREAD_SPACE);
    GkThreadSpace* foreignSpace = nullptr;
    ASSERT_EQ(other->createThreadSpace(4, 4, foreignSpace), GK_SUCCESS);
    // A space passed to enqueue has to come from the queue's own device, just like a bound one.
    EXPECT_EQ(queue->enqueue(task, event, foreignSpace), GK_INVALID_THREAD_SPACE);
    // A thread space given to enqueue serves the kernels without one.
    ASSERT_EQ(queue->enqueue(task, event, threadSpace(16, 16)), GK_SUCCESS);
    // The last element is read without waiting on the event, so this relies on the launch being
    // finished when enqueue returns.
    EXPECT_EQ(s.row(15)[15], 9);
    EXPECT_EQ(queue->destroyEvent(event), GK_SUCCESS);
}

TEST_F(MisuseTest, ARefusedTaskRunsNothing)
{
    HostSurface s = hostSurface(16, 16, GK_SURFACE_FORMAT_A8_UNORM);
    HostSurface gone = hostSurface(16, 16, GK_SURFACE_FORMAT_A8_UNORM);
    GkKernel* first = readyFill(s, 5);
    GkKernel* second = readyFill(gone, 6);
    task->reset();
    ASSERT_EQ(task->addKernel(first), GK_SUCCESS);
    ASSERT_EQ(task->addSync(), GK_SUCCESS);
    ASSERT_EQ(task->addKernel(second), GK_SUCCESS);
    // The surface is destroyed after addKernel has accepted the kernel, so the dead index can be
    // caught no earlier than enqueue.
    ASSERT_EQ(device->destroyHost2DSurface(gone.surface), GK_SUCCESS);
    GkEvent* event = nullptr;
    EXPECT_EQ(queue->enqueue(task, event), GK_INVALID_SURFACE_INDEX);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(s.row(0)[0], 0);  // the first kernel did not run either

    // An index value that names nothing.
    GkKernel* fill = kernel("test_fill");
    // setArg takes this index because its size is right; the launch below is what refuses it.
    SurfaceIndex bogus(123456);
    uint32_t v = 1;
    ASSERT_EQ(fill->setArg(0, 16, &bogus), GK_SUCCESS);
    ASSERT_EQ(fill->setArg(1, 4, &v), GK_SUCCESS);
    EXPECT_EQ(run(fill, threadSpace(1, 1)), GK_INVALID_SURFACE_INDEX);
}

TEST_F(MisuseTest, KernelsThatCannotRunHere)
{
    HostSurface s = hostSurface(16, 16, GK_SURFACE_FORMAT_R16_UINT);
    GkKernel* missing = kernel("test_missing");
    EXPECT_EQ(run(missing, threadSpace(4, 4)), GK_KERNEL_NOT_IMPLEMENTED);

    GkKernel* histogram = kernel("test_histogram");  // a group kernel
    HostBuffer bins = hostBuffer(4096);
    ASSERT_EQ(histogram->setArg(0, 16, s.index), GK_SUCCESS);
    ASSERT_EQ(histogram->setArg(1, 16, bins.index), GK_SUCCESS);
    // The arguments are complete, so the refusal comes from launching a group kernel over a plain
    // thread space.
    EXPECT_EQ(run(histogram, threadSpace(4, 4)), GK_INVALID_THREAD_GROUP_SPACE);

    GkKernel* fill = readyFill(s, 1);
    GkThreadGroupSpace* gs = nullptr;
    ASSERT_EQ(device->createThreadGroupSpace(1, 1, 2, 2, gs), GK_SUCCESS);
    task->reset();
    ASSERT_EQ(task->addKernel(fill), GK_SUCCESS);
    GkEvent* event = nullptr;
    // The fill kernel has a thread space bound by readyFill, yet a group launch still refuses it
    // because it is not a group kernel.
    EXPECT_EQ(queue->enqueueWithGroup(task, event, gs), GK_INVALID_THREAD_SPACE);
    EXPECT_EQ(queue->enqueueWithGroup(task, event, nullptr), GK_NULL_POINTER);
    GkDevice* other = newDevice();
    ASSERT_NE(other, nullptr);
    GkThreadGroupSpace* foreign = nullptr;
    ASSERT_EQ(other->createThreadGroupSpace(1, 1, 2, 2, foreign), GK_SUCCESS);
    // The task is the one refused above with GK_INVALID_THREAD_SPACE; the different status here
    // means the group space's owner is checked before the kernel's kind.
    EXPECT_EQ(queue->enqueueWithGroup(task, event, foreign), GK_INVALID_THREAD_GROUP_SPACE);

    GkKernel* failing = kernel("test_fail");
    // A 4 x 4 space includes thread (1, 1), the one that calls gk_fail; its code 7 reaches the
    // caller as GK_KERNEL_FAILED.
    EXPECT_EQ(run(failing, threadSpace(4, 4)), GK_KERNEL_FAILED);
}

TEST_F(MisuseTest, Events)
{
    GkEvent* event = nullptr;
    EXPECT_EQ(queue->destroyEvent(event), GK_NULL_POINTER);
    // GK_NO_EVENT is not null, so it gets the invalid-event status instead of the null-pointer
    // one.
    GkEvent* none = GK_NO_EVENT;
    EXPECT_EQ(queue->destroyEvent(none), GK_INVALID_EVENT);
    HostSurface s = hostSurface(16, 16, GK_SURFACE_FORMAT_A8_UNORM);
    task->reset();
    ASSERT_EQ(task->addKernel(readyFill(s, 1)), GK_SUCCESS);
    ASSERT_EQ(queue->enqueue(task, event), GK_SUCCESS);
    GkEvent* stale = event;
    EXPECT_EQ(queue->destroyEvent(event), GK_SUCCESS);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(queue->destroyEvent(stale), GK_INVALID_EVENT);
    // An event belongs to the queue that made it.
    GkQueue* second = nullptr;
    ASSERT_EQ(device->createQueue(second), GK_SUCCESS);
    // The task was not reset, so this submits the same kernel a second time.
    ASSERT_EQ(queue->enqueue(task, event), GK_SUCCESS);
    EXPECT_EQ(second->destroyEvent(event), GK_INVALID_EVENT);
    // The refusal by the other queue must leave the event alive for its owner to destroy.
    EXPECT_EQ(queue->destroyEvent(event), GK_SUCCESS);
}

TEST_F(MisuseTest, SamplersAndSamplerSurfaces)
{
    GkSampler* sampler = nullptr;
    EXPECT_EQ(device->createSampler(nullptr, sampler), GK_NULL_POINTER);
    // The state accepted below is {1, 1, 3, 3, 3}. The first bad state changes its first two
    // values together, and the others change the second, third, fourth and fifth one at a time.
    for (GkSamplerState bad : {GkSamplerState{{2, 2, 3, 3, 3}}, GkSamplerState{{1, 0, 3, 3, 3}},
                               GkSamplerState{{1, 1, 0, 3, 3}}, GkSamplerState{{1, 1, 3, 4, 3}},
                               GkSamplerState{{1, 1, 3, 3, 9}}}) {
        EXPECT_EQ(device->createSampler(&bad, sampler), GK_INVALID_SAMPLER_STATE);
    }
    GkSamplerState state{{1, 1, 3, 3, 3}};
    ASSERT_EQ(device->createSampler(&state, sampler), GK_SUCCESS);
    GkSampler* stale = sampler;
    EXPECT_EQ(device->destroySampler(sampler), GK_SUCCESS);
    EXPECT_EQ(sampler, nullptr);
    EXPECT_EQ(device->destroySampler(stale), GK_INVALID_OBJECT);

    SurfaceIndex* index = nullptr;
    EXPECT_EQ(device->createSamplerSurface(nullptr, index), GK_NULL_POINTER);
    HostSurface s = hostSurface(4, 4, GK_SURFACE_FORMAT_R32_FLOAT);
    GkDevice* other = newDevice();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->createSamplerSurface(s.surface, index), GK_INVALID_OBJECT);
    ASSERT_EQ(device->createSamplerSurface(s.surface, index), GK_SUCCESS);
    // The sampler surface gets an index of its own, distinct from that of the surface it was made
    // from.
    EXPECT_NE(index->value(), s.index->value());
    // An ordinary surface index must be refused here. Passing a copy keeps s.index intact whatever
    // the call does to its argument.
    SurfaceIndex* notASamplerSurface = s.index;
    EXPECT_EQ(device->destroySamplerSurface(notASamplerSurface), GK_INVALID_OBJECT);
    EXPECT_EQ(other->destroySamplerSurface(index), GK_INVALID_OBJECT);
    // This succeeds only if the refusal by the other device left the index valid.
    EXPECT_EQ(device->destroySamplerSurface(index), GK_SUCCESS);
    EXPECT_EQ(index, nullptr);
    EXPECT_EQ(device->destroySamplerSurface(index), GK_NULL_POINTER);
}

TEST_F(MisuseTest, PrintBuffer)
{
    // This has to come before the successful initPrintBuffer below, while the device has no print
    // buffer.
    EXPECT_EQ(device->flushPrintBuffer(), GK_PRINT_BUFFER_NOT_SET);
    EXPECT_EQ(device->initPrintBuffer(0), GK_INVALID_SIZE);
    // 1 << 40 bytes is 1 TiB, which tests the upper limit; the 1 MiB request after it is accepted.
    EXPECT_EQ(device->initPrintBuffer(size_t(1) << 40), GK_INVALID_SIZE);
    EXPECT_EQ(device->initPrintBuffer(1 << 20), GK_SUCCESS);
    testing::internal::CaptureStdout();
    EXPECT_EQ(device->flushPrintBuffer(), GK_SUCCESS);
    // Nothing has printed since the buffer was set up, so flushing it succeeds and writes no text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace gkrt_test
