/*
 * Opens the named images in one session and sorts the outcome into disks, unreadable images and
 * errors with their exit codes. The constructor does the work: open_session() fills the two logs,
 * the session yields the disks, and failures_of() then picks the failures that cost an image its
 * disk. The other methods only read these results, and a disk's number is its index in that one
 * list plus 1.
 */
#include "opened_images.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "host/error.hpp"
#include "host/stream_open_info.hpp"
#include "module_path.hpp"
#include "text.hpp"
#include "tool_error.hpp"

namespace {

// The files named, with a word for those that are plainly not images.
std::string listed(const std::vector<std::string>& images) {
  std::string list;
  for (const std::string& image : images) {
    struct stat status {};
    if (!list.empty()) list += ", ";
    list += quoted(image);
    // A file that stat() cannot examine is still listed, just without the word.
    if (::stat(image.c_str(), &status) == 0 && status.st_size == 0) list += " (empty)";
  }
  return list;
}

// The failures recorded for those of `images` that gave none of `disks`, in their order.
std::vector<zel_host::read_failure> failures_of(
    const std::vector<std::string>& images, const zel_host::read_failure_log& failures,
    const std::vector<zel_host::owned<zel::rwb>>& disks = {}) {
  std::vector<zel_host::read_failure> found;
  for (const std::string& image : images) {
    // A recorded failure counts only if the image gave no disk, so one that is some disk's origin
    // is passed over. open_session() has no disks to pass, and there each recorded failure counts.
    // The null check comes first because a std::string may not be compared with a null pointer.
    const bool gave_a_disk = std::any_of(disks.begin(), disks.end(), [&](const auto& disk) {
      return disk->origin() != nullptr && image == disk->origin();
    });
    if (gave_a_disk) continue;
    if (auto failure = failures.failure_of(image)) found.push_back(std::move(*failure));
  }
  return found;
}

tool_error unreadable_error(const std::vector<zel_host::read_failure>& unreadable) {
  std::string message;
  for (const zel_host::read_failure& failure : unreadable) {
    message += (message.empty() ? "" : "; ") + describe(failure);
  }
  return tool_error(exit_code::read_failed, message);
}

zel_host::disk_session open_session(const zel_host::loaded_module& module,
                                    const std::vector<std::string>& images,
                                    zel_host::collecting_log_sink& log,
                                    zel_host::read_failure_log& failures) {
  try {
    return zel_host::disk_session(module, zel_host::open_files(images, &failures), &log);
  } catch (const zel_host::rejected&) {
    // Read failures go before the verdict "no VHD image": a file that could not be read may still
    // hold one, so the exit code must differ.
    const std::vector<zel_host::read_failure> unreadable = failures_of(images, failures);
    if (!unreadable.empty()) throw unreadable_error(unreadable);
    // The module's own words first, then the tool's sentence.
    for (const std::string& line : log.lines()) std::fputs(line.c_str(), stderr);
    throw tool_error(exit_code::no_image,
                     "no VHD image found: the module accepted none of " + listed(images));
  }
}

}  // namespace

// Members are built in the order of their declaration, so both logs exist before open_session()
// takes references to them; declared after the session, they would be used unbuilt.
opened_images::opened_images(const std::string& module_path, const std::vector<std::string>& images)
    : module(module_path.empty() ? default_module_path() : module_path),
      session(open_session(module, images, log, failures)),
      found(session.disks()),
      unreadable_images(failures_of(images, failures, found)) {}

void opened_images::require_all_readable() const {
  if (!unreadable_images.empty()) throw unreadable_error(unreadable_images);
}

zel::rwb& opened_images::chosen(std::size_t number) const {
  const std::size_t count = found.size();
  if (number == 0) {
    if (count == 1) return *found.front();
    throw tool_error(exit_code::bad_input, "the images hold " + std::to_string(count) +
                                               " disks; choose one with --disk 1 to --disk " +
                                               std::to_string(count));
  }
  if (number > count) {
    throw tool_error(exit_code::bad_input, "there is no disk " + std::to_string(number) +
                                               "; the images hold " + std::to_string(count) +
                                               (count == 1 ? " disk" : " disks"));
  }
  return *found[number - 1];
}

zel_host::owned<zel::rwb> opened_images::chosen_again(std::size_t number) const {
  // Called only for its throw. Past it, 0 means the single disk at index 0, and 3 means index 2,
  // which is known to exist.
  chosen(number);  // the same checks of the number
  return session.disk(number == 0 ? 0 : number - 1);
}

std::string opened_images::disk_name(const zel::rwb& disk) const {
  for (std::size_t index = 0; index < found.size(); ++index) {
    // Compares addresses, not contents: a disk from chosen_again() is an object of its own and is
    // called "the disk".
    if (found[index].get() == &disk) {
      const char* origin = found[index]->origin();
      return "disk " + std::to_string(index + 1) +
             (origin != nullptr ? " (" + quoted(origin) + ")" : std::string());
    }
  }
  return "the disk";
}

std::string describe(const zel_host::read_failure& failure) {
  return "reading " + quoted(failure.path) + " failed at byte " + std::to_string(failure.offset) +
         ": " + failure.reason();
}

std::string describe_cause(const zel_host::read_failure& failure) {
  return failure.reason() + " (reading byte " + std::to_string(failure.offset) + " of " +
         quoted(failure.path) + ")";
}
