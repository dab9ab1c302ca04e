// A regular file that is written first and takes its name only once it is complete.
#ifndef ZEL_VHD_PENDING_FILE_HPP
#define ZEL_VHD_PENDING_FILE_HPP

#include <sys/stat.h>

#include <string>

#include "command_line/tool_error.hpp"

// The file is made without a name (O_TMPFILE) in the directory of its final name: no
// other program can find or replace it, and however the process ends (a signal, a kill,
// a crash) the system frees it. On a file system without such files it gets a hidden
// name beside the final one, ".NAME.partial-XXXXXX" (NAME cut so that the whole fits),
// made with mode 0600; that name is removed when the object ends unnamed, and the
// name's file is checked to be the file written before it takes the final name.
//
// Not for use from several threads, apart from writing through fd().
class pending_file {
 public:
  // Makes the file for `final_name`, with the permissions a new file gets. Throws
  // tool_error (a usage error) naming `shown_name`, with the system's reason, when
  // the directory cannot hold it (missing, not a directory, not writable, read-only)
  // or the final name is longer than the file system allows.
  pending_file(const std::string& final_name, const std::string& shown_name);
  // Closes the file; removes the hidden name, if it has one, unless named().
  ~pending_file();
  pending_file(const pending_file&) = delete;
  pending_file& operator=(const pending_file&) = delete;

  // The descriptor to write through; valid until name() closes it.
  int fd() const { return descriptor; }

  // Closes the file and gives it its final name. With `replace`, a file there is
  // replaced in one step, the new one taking its permissions and, where the system
  // allows (always for root), its owner and group; without, a file that appeared there
  // meanwhile is refused. Throws tool_error (a usage error) for a name taken without
  // `replace`, a hidden name whose file is not the one written, and any failure of the
  // system, which leaves a file replaced as it was.
  void name(bool replace);
  bool named() const { return done; }

 private:
  void make_hidden(const std::string& base);
  void keep_attributes_of_replaced();
  void close_file();
  void link_final_name();
  void link_hidden_name();
  void rename_hidden_name(bool replace);
  tool_error appeared() const;

  std::string final_name;
  std::string shown_name;
  std::string directory;   // the final name's directory, "." for a name without one
  std::string base;        // the final name within it
  std::string hidden;      // the hidden name's path, when the file has one
  struct stat written {};  // the file written: its device and inode
  int descriptor = -1;
  bool done = false;
};

#endif  // ZEL_VHD_PENDING_FILE_HPP
