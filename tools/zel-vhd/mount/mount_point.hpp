// The directory that zel-vhd mount serves on, checked and made absolute before the
// server leaves its working directory.
#ifndef ZEL_VHD_MOUNT_POINT_HPP
#define ZEL_VHD_MOUNT_POINT_HPP

#include <string>

// The name that FUSE shows as the mount's source (fsname) and type (fuse.SUBTYPE).
extern const char* const mount_name;

// `given` as an absolute path without symbolic links, resolved now: the server changes
// directory to "/" and unmounts by this name, so a relative name must not come to mean
// another directory. Throws tool_error (exit code 2) when `given` cannot be resolved,
// is not a directory, or is already a zel-vhd mount (a second one would hide the first).
std::string usable_mount_point(const std::string& given);

// Whether /proc/self/mountinfo lists a zel-vhd FUSE mount at the absolute `path`.
bool is_zel_vhd_mount(const std::string& path);

#endif  // ZEL_VHD_MOUNT_POINT_HPP
