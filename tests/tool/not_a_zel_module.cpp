// A loadable library that looks like a zel module but lacks its own open(). It depends
// on the C library, whose open() a careless lookup would take for the module's: the
// tool must refuse the library by name rather than call that.
#include <cstdio>

extern "C" __attribute__((visibility("default"))) bool load() { return true; }
extern "C" __attribute__((visibility("default"))) const char* id() { return "not a zel module"; }
extern "C" __attribute__((visibility("default"))) void unload() { std::fflush(stdout); }
