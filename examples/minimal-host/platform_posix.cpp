// minimal-host's platform on POSIX systems: open() and pread() for files, dlopen() and
// dlsym() for the module. Arguments and paths are taken as the bytes they are.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.hpp"

namespace platform {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}

std::unique_ptr<file> file::open(const std::string& path, std::string& error) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  struct stat status {};
  const bool stated = ::fstat(descriptor, &status) == 0;
  if (!stated || !S_ISREG(status.st_mode)) {
    // size() must be the file's size, which only a regular file has.
    const int reason = !stated ? errno : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    ::close(descriptor);
    error = std::strerror(reason);
    return nullptr;
  }
  return std::unique_ptr<file>(new file(descriptor, static_cast<std::uint64_t>(status.st_size)));
}

file::~file() { ::close(handle); }

bool file::read_at(std::uint64_t offset, void* buffer, std::size_t bytes) const {
  for (std::size_t done = 0; done < bytes;) {
    const ssize_t got = ::pread(handle, static_cast<char*>(buffer) + done, bytes - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the end of the file came early
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::unique_ptr<library> library::load(const std::string& path, std::string& error) {
  // RTLD_NOW: anything unresolved fails here, not at a later call. RTLD_LOCAL: the
  // module's symbols (its open() above all) stay out of the process's global namespace,
  // where they would shadow the C library's.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = ::dlerror();
    return nullptr;
  }
  return std::unique_ptr<library>(new library(handle));
}

library::~library() { ::dlclose(handle); }

// POSIX lets dlsym's result become a function pointer. (dlsym also searches the
// libraries the module depends on, and the C library has an open(): a stricter host
// checks with dladdr that each symbol is the module's own.)
library::function library::find(const char* name) const {
  return reinterpret_cast<function>(::dlsym(handle, name));
}

}  // namespace platform

int main(int argc, char** argv) { return platform::host_main({argv + 1, argv + argc}); }
