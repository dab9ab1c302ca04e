// A loadable library that looks like a zel module but lacks its open(): the tool must
// refuse it by name rather than crash.
extern "C" __attribute__((visibility("default"))) bool load() { return true; }
extern "C" __attribute__((visibility("default"))) const char* id() { return "not a zel module"; }
extern "C" __attribute__((visibility("default"))) void unload() {}
