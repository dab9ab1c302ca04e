// The limit of open files of a host's process: every image named stays open for as long
// as the host serves it, and hosts are given more images than the usual soft limit of
// 1,024 allows.
#ifndef ZEL_HOST_SESSION_OPEN_FILES_LIMIT_HPP
#define ZEL_HOST_SESSION_OPEN_FILES_LIMIT_HPP

namespace zel_host {

// Raises the soft limit of open files to the hard limit, as programs that open many
// files do. A limit that cannot be raised stays as it was: the files beyond it then
// fail to open with EMFILE, which is reported with the file. Call before the images
// are opened, and before any thread starts.
void raise_open_files_limit() noexcept;

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_OPEN_FILES_LIMIT_HPP
