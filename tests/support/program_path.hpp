// Where the programs that the tests run are: on PATH, or in /usr/sbin and /sbin, where
// Debian puts sfdisk, mkfs.ext4, debugfs and lighttpd and which the PATH of a user who
// is not root leaves out.
#ifndef ZEL_TESTS_SUPPORT_PROGRAM_PATH_HPP
#define ZEL_TESTS_SUPPORT_PROGRAM_PATH_HPP

#include <string>

namespace test_support {

// The first executable file named `name` in the directories of PATH, then /usr/sbin,
// then /sbin; "" when there is none. A name with a slash in it is a path: answered as it
// is when it names an executable file.
std::string find_program(const std::string& name);

// What a test runs for `name`: find_program(name), or `name` itself when it is nowhere,
// so that running it fails as a shell would ("not found").
std::string program(const std::string& name);

}  // namespace test_support

#endif  // ZEL_TESTS_SUPPORT_PROGRAM_PATH_HPP
