// A shared library without the framework exports.
extern "C" __attribute__((visibility("default"))) int vxkernelnoexports_marker(void) { return 1; }
