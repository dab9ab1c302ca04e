// zel-vhd info: the item and its disks, as text or as one JSON object.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "host/partitions/partition_table.hpp"
#include "opened_images.hpp"
#include "partition_text.hpp"
#include "text.hpp"
#include "tool_error.hpp"

namespace {

struct info_options {
  std::vector<std::string> images;
  bool json = false;
};

// What both reports print about a disk, gathered before either starts. `origin` is a bare pointer
// obtained from the disk, so run_info() keeps the opened set alive until the report is out.
struct disk_facts {
  std::size_t number;
  const char* origin;  // may be null
  std::uint64_t size;
  std::uint32_t native_unit;
  zel_host::partition_table table;
};

std::vector<disk_facts> facts_of(const opened_images& opened) {
  std::vector<disk_facts> facts;
  for (const auto& disk : opened.disks()) {
    // The size before the push gives the number: the first disk gets 0 + 1 = 1, the same count
    // from 1 that --disk uses.
    facts.push_back({facts.size() + 1, disk->origin(), disk->size(), disk->native_unit(),
                     zel_host::read_partition_table(*disk)});
  }
  return facts;
}

// The images left out that were read, and those that could not be.
std::vector<std::string> not_images(const std::vector<zel_host::left_out_image>& left_out) {
  std::vector<std::string> names;
  for (const auto& image : left_out) {
    // No failure means that the file was read but gave no disk; unreadable_of() takes the others,
    // so each image left out lands in exactly one list.
    if (!image.failure) names.push_back(image.name);
  }
  return names;
}

std::vector<zel_host::read_failure> unreadable_of(
    const std::vector<zel_host::left_out_image>& left_out) {
  std::vector<zel_host::read_failure> failures;
  for (const auto& image : left_out) {
    if (image.failure) failures.push_back(*image.failure);
  }
  return failures;
}

void print_text(const char* item, const std::vector<disk_facts>& disks,
                const std::vector<std::string>& missing,
                const std::vector<zel_host::read_failure>& unreadable) {
  // The temporary string lives until the printf() call ends, so its c_str() may be passed
  // directly.
  std::printf("%s\n", printable(item).c_str());
  for (const disk_facts& disk : disks) {
    std::printf("  disk %zu: %s\n", disk.number,
                disk.origin != nullptr ? printable(disk.origin).c_str() : "(no origin)");
    // The cast matches %llu on platforms where std::uint64_t is a different type, such as unsigned
    // long.
    std::printf("    size: %llu bytes (%s)\n", static_cast<unsigned long long>(disk.size),
                human_size(disk.size).c_str());
    std::printf("    native unit: %u bytes\n", static_cast<unsigned>(disk.native_unit));
    // Written with fputs() because the text holds names read from the disk, and a % in one would
    // be taken as a conversion if it were a format.
    std::fputs(partitions_text(disk.table).c_str(), stdout);
  }
  for (const std::string& image : missing) {
    std::printf("  left out: %s (no VHD image the module accepts)\n", printable(image).c_str());
  }
  for (const zel_host::read_failure& failure : unreadable) {
    std::printf("  unreadable: %s\n", printable(describe(failure)).c_str());
  }
}

// Names go out as json_name() writes them: a name that is not UTF-8 also has its bytes
// in "origin_bytes" (or "path_bytes"), and "left_out_bytes" (given only when some name
// left out is not UTF-8) holds, at each name's place in "left_out", its bytes or null.
void print_json(const char* item, const std::vector<disk_facts>& disks,
                const std::vector<std::string>& missing,
                const std::vector<zel_host::read_failure>& unreadable) {
  // The whole object is built in memory and printed at the end, so an exception on the way leaves
  // no broken JSON on standard output.
  std::string out = "{" + json_name("item", item) + ", \"disks\": [";
  for (const disk_facts& disk : disks) {
    // Relies on facts_of() numbering the disks from 1 in list order: only the first goes without a
    // comma.
    if (disk.number > 1) out += ", ";
    out += "{\"number\": " + std::to_string(disk.number) + ", " +
           (disk.origin != nullptr ? json_name("origin", disk.origin) : "\"origin\": null") +
           ", \"size\": " + std::to_string(disk.size) +
           ", \"size_text\": " + json_string(human_size(disk.size)) +
           ", \"native_unit\": " + std::to_string(disk.native_unit) +
           ", \"partition_table\": " + partitions_json(disk.table) + "}";
  }
  // Both lists grow by one element per name, which keeps their places matched. With two names of
  // which only the second is not UTF-8, `bytes` becomes null followed by that name's bytes.
  std::string names, bytes;
  bool all_utf8 = true;
  for (std::size_t index = 0; index < missing.size(); ++index) {
    const std::string& name = missing[index];
    const std::string separator = index > 0 ? ", " : "";
    names += separator + json_string(name);
    const bool utf8 = is_utf8(name);
    bytes += separator + (utf8 ? "null" : json_bytes(name));
    // One name that is not UTF-8 turns this false for good, and the list of bytes is then written.
    all_utf8 &= utf8;
  }
  out += "], \"left_out\": [" + names + "]";
  if (!all_utf8) out += ", \"left_out_bytes\": [" + bytes + "]";
  out += ", \"unreadable\": [";
  for (std::size_t index = 0; index < unreadable.size(); ++index) {
    const zel_host::read_failure& failure = unreadable[index];
    out += std::string(index > 0 ? ", " : "") + "{" + json_name("path", failure.path) +
           ", \"offset\": " + std::to_string(failure.offset) +
           ", \"reason\": " + json_string(failure.reason()) + "}";
  }
  // Closes the "unreadable" array and the object. The text is passed as an argument, not as the
  // format, since paths in it may contain %.
  std::printf("%s]}\n", out.c_str());
}

// Gathers the facts and both lists of images left out first, then prints one report from them, so
// text and JSON show the same data.
void run_info(const info_options& options, const std::string& module_path) {
  // With this rule, images that give no disk are kept in left_out() for the report, where map and
  // mount ask for every image to be served.
  const opened_images opened(module_path, options.images,
                             zel_host::image_rule::report_what_is_found);
  const std::vector<disk_facts> disks = facts_of(opened);
  const std::vector<std::string> missing = not_images(opened.left_out());
  const std::vector<zel_host::read_failure> unreadable = unreadable_of(opened.left_out());
  if (options.json) {
    print_json(opened.item_name(), disks, missing, unreadable);
  } else {
    print_text(opened.item_name(), disks, missing, unreadable);
  }
  // The report stands; the exit code still says that some files could not be read.
  if (!unreadable.empty()) {
    // One message for all the failures, joined with "; ", since a single exception carries them to
    // the exit.
    std::string message;
    for (const auto& failure : unreadable)
      message += (message.empty() ? "" : "; ") + describe(failure);
    // Thrown only after the report has been printed, so the disks that were found are still shown
    // along with the exit code for a failed read.
    throw tool_error(exit_code::read_failed, message);
  }
}

}  // namespace

void add_info_command(CLI::App& tool, const std::string& module_path) {
  // Owned jointly with the callback, because the parser fills the options in after this function
  // has returned.
  auto options = std::make_shared<info_options>();
  CLI::App* info = tool.add_subcommand(
      "info",
      "Open all IMAGEs in one set, as a host does, and show the disk item's name and, for "
      "each virtual disk, its number, origin (the image's path), size, native unit and "
      "partition table (MBR or GPT), with each partition's number as --partition takes it. "
      "Files that hold no VHD image are left out and listed as such; files that could not "
      "be read are listed with the reason, and make the exit code 3.");
  info->add_option("IMAGE", options->images, "VHD image files")->required();
  info->add_flag("--json", options->json, "Print the same as one JSON object");
  info->footer(exit_codes_help(command_kind::info));
  // Copies the shared pointer but only refers to `module_path`, so that string must still exist
  // when the command line is parsed.
  info->callback([options, &module_path] { run_info(*options, module_path); });
}
