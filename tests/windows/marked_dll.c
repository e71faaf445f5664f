/* A small DLL standing for a code object in the kernel-file tests; it exports
   its mark (MARK: "a" or "b"), so that a test sees which one was loaded. */
__declspec(dllexport) const char mark[] = MARK;
