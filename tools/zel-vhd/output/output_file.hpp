// Where `convert` and `cat` write: a file that appears under its name only once it is
// complete, a device or FIFO written in place, or standard output.
#ifndef ZEL_VHD_OUTPUT_FILE_HPP
#define ZEL_VHD_OUTPUT_FILE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output/pending_file.hpp"

// Throws tool_error (a usage error) when the file open on `fd` is one of `inputs`:
// writing there would destroy an image while it is read.
void check_not_an_input(int fd, const std::vector<std::string>& inputs);

class output_file {
 public:
  // `path` "-" is standard output, refused when it is a terminal. Any other path that exists is
  // refused unless `force`; a directory or one of `inputs` is refused always. A regular file is
  // written as a pending_file, which takes the name only in commit(): a failure (and, where the
  // file system has unnamed files, a kill) leaves no partial file, and a file replaced with
  // --force survives it. A symbolic link is followed, as cp does: the file it leads to
  // is replaced and the link stays; a link that leads to no file is refused. With
  // `sparse`, runs of zeros in a regular file become holes; other outputs get every
  // byte. Throws tool_error for a refused path or one that cannot be created, before
  // anything is copied.
  output_file(const std::string& path, bool force, bool sparse,
              const std::vector<std::string>& inputs);
  // Removes the file made unless commit() succeeded.
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // Prepares for `size` bytes: a sparse file gets its size at once (a file system that
  // cannot hold it says so before any copying); a dense file checks the free space.
  void reserve(std::uint64_t size);
  // Writes the bytes that belong at `offset`. A regular file takes them at any offset,
  // from several threads at once, each writing its own range (pwrite); any other
  // output needs them in order, without gaps, from one thread.
  void write(std::uint64_t offset, const unsigned char* bytes, std::size_t size);
  // True when write() takes offsets in any order: the output is a regular file.
  bool takes_writes_in_any_order() const { return file != nullptr; }
  // True when the output is a sparse file that has its size from reserve(): bytes
  // never written read as zeros.
  bool leaves_holes() const { return holes; }
  // True for a regular file on tmpfs, whose writes cost the kernel the most: each
  // allocates and charges a memory page per 4 KiB, one write to the file at a time.
  bool in_memory() const { return memory; }
  // Gives a regular file its name (refusing, without --force, a file that appeared
  // meanwhile; with it, keeping the permissions and owner of the file replaced) and
  // closes the output.
  void commit();

  // What a failure before commit() leaves, for its message.
  std::string failure_note() const;

 private:
  // Starts the regular file that commit() will name `path`.
  void make_pending_file(const std::string& path, bool sparse);
  void write_all(std::uint64_t offset, const unsigned char* bytes, std::size_t size);

  std::string shown_name;
  std::unique_ptr<pending_file> file;  // null unless a regular file is being made
  int fd = -1;
  bool force;
  bool replacing = false;
  bool holes = false;
  bool memory = false;  // a regular file on tmpfs
  bool committed = false;
};

#endif  // ZEL_VHD_OUTPUT_FILE_HPP
