// Preloaded into nbdkit, after the sanitizer runtimes, when a sanitized build's tests run
// nbdkit with our plugin or filter: without it, nbdkit hangs as it exits.
//
// nbdkit links p11-kit (through gnutls), whose constructor runs before the preloaded
// sanitizer runtime (AddressSanitizer's or ThreadSanitizer's) has set itself up and calls
// newlocale(), which holds glibc's locale lock for writing while it allocates. That
// allocation sets the runtime up, and its symbolizer's set-up looks up swift_demangle
// with dlsym(); when no library defines it, dlerror() translates the failure with
// dcgettext(), which takes and releases the same lock from the same thread, and so
// releases the writer's hold. newlocale's own release
// then leaves the lock with -1 readers, and p11-kit's destructor waits for it for ever.
// Defining the symbol here makes the lookup succeed, so no message is translated.
#include <cstddef>

extern "C" __attribute__((visibility("default"))) char* swift_demangle(const char*, std::size_t,
                                                                       char*, std::size_t*,
                                                                       unsigned) {
  return nullptr;  // demangles nothing: the sanitizer then prints names as they are
}
