/*
 * Looks a program up as a shell would, directory by directory, with the system directories added
 * behind PATH.
 */
#include "program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace test_support {

namespace {

bool executable_file(const std::string& path) {
  struct stat status {};
  // The S_ISREG test is needed because access() with X_OK also succeeds on a directory that may be
  // searched.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return executable_file(name) ? name : std::string();
  }
  const char* path = std::getenv("PATH");
  // An unset PATH gets a default, but one set to "" leaves an empty first entry, so the working
  // directory is searched first.
  std::istringstream directories(std::string(path != nullptr ? path : "/usr/bin:/bin") +
                                 ":/usr/sbin:/sbin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    if (directory.empty()) directory = ".";  // an empty entry is the working directory
    const std::string candidate = directory + "/" + name;
    if (executable_file(candidate)) return candidate;
  }
  return {};
}

std::string program(const std::string& name) {
  const std::string found = find_program(name);
  return found.empty() ? name : found;
}

}  // namespace test_support
