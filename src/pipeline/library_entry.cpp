// The shared library's own translation unit: all code comes from strell_core.
