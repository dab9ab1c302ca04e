// zel-vhd info: the item and its disks, as text or as one JSON object.
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line/json_option.hpp"
#include "command_line/module_path.hpp"
#include "command_line/text.hpp"
#include "command_line/tool_error.hpp"
#include "command_line/web_options.hpp"
#include "commands/commands.hpp"
#include "commands/disk_look.hpp"
#include "commands/partition_text.hpp"
#include "host/layout/disk_runs.hpp"
#include "host/layout/layout_check.hpp"
#include "host/layout/stored_bytes.hpp"
#include "host/partitions/partition_table.hpp"
#include "host/session/image_facts.hpp"
#include "host/session/loaded_module.hpp"
#include "host/session/named_sources.hpp"
#include "host/session/opened_set.hpp"
#include "host/session/vhd_look.hpp"

namespace {

struct info_options {
  std::vector<std::string> images;
  bool json = false;
};

// facts_of() fills this by position, so the order of the fields here and of the values there must
// stay the same.
struct disk_facts {
  std::size_t number;
  // Kept as disk.origin() returned it, without copying the text. A null shows as "(no origin)" in
  // the text report and as null in the JSON.
  const char* origin;  // may be null
  std::uint64_t size;
  std::uint32_t native_unit;
  zel_host::partition_table table;
  zel_host::image_facts_look image;  // what the image file says of itself
  zel_host::layout_check check;      // what zel-vhd check finds in it
  // What the table could not read of the disk, and why, when the image's layout says:
  // then the image is what is damaged, not the partition table.
  std::vector<std::string> unreadable;
};

// Takes out of the table's damage the reads that failed for a reason that the layout
// gives, and keeps them, with that reason, in `facts.unreadable`.
void blame_the_image(const disk_look& look, disk_facts& facts) {
  const auto& failed = facts.table.unreadable;
  if (!failed || look.layout.failure) return;
  const std::optional<std::string> reason =
      zel_host::unreadable_reason(look.layout, failed->first_byte);
  if (!reason) return;
  std::vector<std::string> damage;
  for (std::string& sentence : facts.table.damage) {
    // The wording decides: a sentence holding exactly these words counts as a failed read, any
    // other stays as damage. The sentences that the partition reader writes must therefore keep
    // this phrase. With the reason R, "X could not be read" becomes "X could not be read: R".
    if (sentence.find("could not be read") == std::string::npos) {
      // Moving out of the old list is fine because it is replaced as a whole after the loop.
      damage.push_back(std::move(sentence));
    } else {
      facts.unreadable.push_back(sentence + ": " + *reason);
    }
  }
  facts.table.damage = std::move(damage);
}

// Gathers everything that the report says of each disk, in the set's order. Nothing is printed
// here, and a failed read of an image is recorded in its facts, so the remaining disks are still
// looked at.
std::vector<disk_facts> facts_of(const zel_host::opened_set& set) {
  std::vector<disk_facts> facts;
  for (std::size_t index = 0; index < set.disks().size(); ++index) {
    zel::rwb& disk = *set.disks()[index];
    // This stream is over the image file, while `disk` is the virtual disk inside it: the
    // partition table is read from the latter, the image's own facts from the former.
    const zel_host::owned<zel::rwb> image = set.open_image(set.disk_images()[index]);
    // One read of the table serves the allocated bytes, the check and the reasons.
    const disk_look look = look_at_disk(set, index, false);
    disk_facts found{index + 1,
                     disk.origin(),
                     disk.size(),
                     disk.native_unit(),
                     zel_host::read_partition_table(disk),
                     zel_host::read_image_facts(*image, false),
                     zel_host::check_layout(look.layout, std::time(nullptr)),
                     {}};
    // A failure met while reading the facts is kept; the layout's failure only fills the gap when
    // there was none. run_info() later turns either into exit code 3.
    if (!found.image.failure) found.image.failure = look.layout.failure;
    // Only an image with a dynamic header has blocks to count. This has to come before `found` is
    // moved into the list, as it works on the header held there.
    if (found.image.facts && found.image.facts->dynamic_header) {
      zel_host::count_stored_bytes(look.layout, look.runs, *found.image.facts->dynamic_header);
    }
    // Needs the partition table already read into `found` and the layout in `look`, so it comes
    // last.
    blame_the_image(look, found);
    facts.push_back(std::move(found));
  }
  return facts;
}

// The images left out that were read, and those that could not be.
std::vector<zel_host::left_out_image> not_images(
    const std::vector<zel_host::left_out_image>& left_out) {
  std::vector<zel_host::left_out_image> images;
  for (const auto& image : left_out) {
    if (!image.failure) images.push_back(image);
  }
  return images;
}

// Keeps only the failure itself; the entry's name and reason are dropped, since describe() and the
// JSON work from the failure. run_info() calls this again to build its final message.
std::vector<zel_host::read_failure> unreadable_of(
    const std::vector<zel_host::left_out_image>& left_out) {
  std::vector<zel_host::read_failure> failures;
  for (const auto& image : left_out) {
    if (image.failure) failures.push_back(*image.failure);
  }
  return failures;
}

// The exact count comes first, so that the readable form in brackets never has to stand alone.
std::string size_text(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes (" + human_size(bytes) + ")";
}

// The lines are indented by four spaces so that they fall under the "  disk N" line that
// print_text() writes before them.
std::string image_text(const zel_host::image_facts& image) {
  std::string text = "    type: " + std::string(image.dynamic ? "dynamic" : "fixed") + "\n";
  text += "    creator: \"" + printable(image.creator_application) + "\" " +
          zel_host::major_minor_text(image.creator_version) + " on " +
          printable(zel_host::host_os_text(image.creator_host_os)) + "\n";
  text += "    uuid: " + image.uuid + "\n";
  text += "    time stamp: " + image.time_stamp + "\n";
  text += "    original size: " + size_text(image.original_size) + "\n";
  text += "    current size: " + size_text(image.current_size) + "\n";
  text += "    geometry: " + std::to_string(image.cylinders) + " cylinders, " +
          std::to_string(image.heads) + " heads, " + std::to_string(image.sectors_per_track) +
          " sectors per track\n";
  text += std::string("    saved state: ") + (image.saved_state ? "yes" : "no") + "\n";
  // Without a dynamic header, the three lines about blocks are left out altogether.
  if (const auto& dynamic = image.dynamic_header) {
    text += "    block size: " + size_text(dynamic->block_size) + "\n";
    text += "    table entries: " + std::to_string(dynamic->table_entries) + "\n";
    // A count that could not be made is shown as unknown, with the reason from `uncounted`, and so
    // stays distinct from a count of 0 bytes.
    text += "    allocated: " +
            (dynamic->allocated_bytes ? size_text(*dynamic->allocated_bytes)
                                      : "unknown (" + dynamic->uncounted + ")") +
            "\n";
  }
  return text;
}

// Writes the disks first, then the images left out, then the unreadable files. With a null `item`
// the caller passes no disks, so the opening sentence is followed by the last two lists alone.
void print_text(const char* item, const std::vector<disk_facts>& disks,
                const std::vector<zel_host::left_out_image>& missing,
                const std::vector<zel_host::read_failure>& unreadable) {
  std::printf("%s\n",
              item != nullptr ? printable(item).c_str() : "No disk item: no image accepted");
  for (const disk_facts& disk : disks) {
    std::printf("  disk %zu: %s\n", disk.number,
                disk.origin != nullptr ? printable(disk.origin).c_str() : "(no origin)");
    std::printf("    size: %s\n", size_text(disk.size).c_str());
    std::printf("    native unit: %u bytes\n", static_cast<unsigned>(disk.native_unit));
    // When the image's facts could not be read these lines are missing, but the check and the
    // partition table are still shown.
    if (disk.image.facts) std::fputs(image_text(*disk.image.facts).c_str(), stdout);
    std::printf("    check: %s\n", printable(zel_host::check_summary(disk.check)).c_str());
    // The loop variable hides the parameter of the same name: here it is one sentence about this
    // disk, while the last loop of the function goes over the files that could not be read.
    for (const std::string& unreadable : disk.unreadable) {
      std::printf("    unreadable: %s\n", printable(unreadable).c_str());
    }
    std::fputs(partitions_text(disk.table).c_str(), stdout);
  }
  for (const zel_host::left_out_image& image : missing) {
    std::printf("  left out: %s (%s)\n", printable(image.name).c_str(),
                printable(image.reason).c_str());
  }
  for (const zel_host::read_failure& failure : unreadable) {
    std::printf("  unreadable: %s\n", printable(describe(failure)).c_str());
  }
}

// Returns a run of members, not an object: it begins with a comma and must be placed after at
// least one member of the disk's object, as print_json() does.
std::string image_json(const zel_host::image_facts& image) {
  std::string out =
      ", \"type\": " + json_string(image.dynamic ? "dynamic" : "fixed") +
      ", \"creator\": {\"application\": " + json_string(image.creator_application) +
      ", \"version\": " + json_string(zel_host::major_minor_text(image.creator_version)) +
      ", \"host_os\": " + json_string(zel_host::host_os_text(image.creator_host_os)) +
      "}, \"uuid\": " + json_string(image.uuid) +
      ", \"timestamp\": " + json_string(image.time_stamp) +
      ", \"original_size\": " + std::to_string(image.original_size) +
      ", \"current_size\": " + std::to_string(image.current_size) +
      ", \"geometry\": {\"cylinders\": " + std::to_string(image.cylinders) +
      ", \"heads\": " + std::to_string(image.heads) +
      ", \"sectors_per_track\": " + std::to_string(image.sectors_per_track) +
      "}, \"saved_state\": " + (image.saved_state ? "true" : "false");
  // A fixed image lacks these keys, whereas a dynamic one whose blocks could not be counted has
  // "allocated_bytes" as null. The reason for that appears in the text report only.
  if (const auto& dynamic = image.dynamic_header) {
    out += ", \"block_size\": " + std::to_string(dynamic->block_size) +
           ", \"table_entries\": " + std::to_string(dynamic->table_entries) +
           ", \"allocated_bytes\": " +
           (dynamic->allocated_bytes ? std::to_string(*dynamic->allocated_bytes) : "null");
  }
  return out;
}

// The summary is the one that the text report shows on its check line, there passed through
// printable().
std::string check_json(const zel_host::layout_check& check) {
  return "{\"corruptions\": " + std::to_string(check.corruptions) +
         ", \"leaks\": " + std::to_string(check.leaks) +
         ", \"warnings\": " + std::to_string(check.warnings) +
         ", \"summary\": " + json_string(zel_host::check_summary(check)) + "}";
}

std::string strings_json(const std::vector<std::string>& texts) {
  std::string out = "[";
  // The length tells whether a text was already added: it is 1 while `out` holds only the bracket,
  // so the first text gets no comma. The texts a and b give ["a", "b"], and an empty list gives
  // [].
  for (const std::string& text : texts) out += (out.size() > 1 ? ", " : "") + json_string(text);
  return out + "]";
}

// Names go out as json_name() writes them: a name that is not UTF-8 also has its bytes
// in "origin_bytes" (or "path_bytes"), and "left_out_bytes" (given only when some name
// left out is not UTF-8) holds, at each name's place in "left_out", its bytes or null.
// "left_out_reasons" holds, at each name's place, why it was left out.
void print_json(const char* item, const std::vector<disk_facts>& disks,
                const std::vector<zel_host::left_out_image>& missing,
                const std::vector<zel_host::read_failure>& unreadable) {
  // The whole object is put together in this string and printed once at the end. The "disks" array
  // opened here is closed where "left_out" begins.
  std::string out =
      "{" + (item != nullptr ? json_name("item", item) : "\"item\": null") + ", \"disks\": [";
  for (const disk_facts& disk : disks) {
    // Relies on facts_of() numbering the disks from 1 in the order of the list: the first gets no
    // comma before it.
    if (disk.number > 1) out += ", ";
    out += "{\"number\": " + std::to_string(disk.number) + ", " +
           (disk.origin != nullptr ? json_name("origin", disk.origin) : "\"origin\": null") +
           ", \"size\": " + std::to_string(disk.size) +
           ", \"size_text\": " + json_string(human_size(disk.size)) +
           ", \"native_unit\": " + std::to_string(disk.native_unit) +
           (disk.image.facts ? image_json(*disk.image.facts) : "") +
           ", \"check\": " + check_json(disk.check) +
           ", \"unreadable\": " + strings_json(disk.unreadable) +
           ", \"partition_table\": " + partitions_json(disk.table) + "}";
  }
  // Three lists are filled side by side in one pass, so that the same place in each belongs to the
  // same image.
  std::string names, bytes, reasons;
  bool all_utf8 = true;
  for (std::size_t index = 0; index < missing.size(); ++index) {
    const std::string& name = missing[index].name;
    const std::string separator = index > 0 ? ", " : "";
    names += separator + json_string(name);
    const bool utf8 = is_utf8(name);
    bytes += separator + (utf8 ? "null" : json_bytes(name));
    reasons += separator + json_string(missing[index].reason);
    // One name that is not UTF-8 turns this false for good, and the whole list of bytes is then
    // written. If only the second of two names is such, the list holds null and then that name's
    // bytes.
    all_utf8 &= utf8;
  }
  out += "], \"left_out\": [" + names + "]";
  if (!all_utf8) out += ", \"left_out_bytes\": [" + bytes + "]";
  out += ", \"left_out_reasons\": [" + reasons + "]";
  out += ", \"unreadable\": [";
  for (std::size_t index = 0; index < unreadable.size(); ++index) {
    const zel_host::read_failure& failure = unreadable[index];
    out += std::string(index > 0 ? ", " : "") + "{" + json_name("path", failure.path) +
           ", \"offset\": " + std::to_string(failure.offset) +
           ", \"reason\": " + json_string(failure.reason()) + "}";
  }
  // Closes the "unreadable" array and the object. The text goes through %s because a percent sign
  // in a file name must not be taken for a format.
  std::printf("%s]}\n", out.c_str());
}

// Prints the report: the disks found (none when `item` is null) and every image left out.
void print_report(const info_options& options, const char* item,
                  const std::vector<disk_facts>& disks,
                  const std::vector<zel_host::left_out_image>& left_out) {
  const std::vector<zel_host::left_out_image> missing = not_images(left_out);
  const std::vector<zel_host::read_failure> unreadable = unreadable_of(left_out);
  if (options.json) {
    print_json(item, disks, missing, unreadable);
  } else {
    print_text(item, disks, missing, unreadable);
  }
  // The caller may throw a tool_error right after this; flushing first puts the report ahead of
  // the message that follows from it.
  std::fflush(stdout);
}

// Opens the set, gathers the facts, prints the report, and only then throws if something could not
// be read. That order gives the user the full report even when the command ends with a failure.
void run_info(const info_options& options, const std::string& module_path) {
  auto module = std::make_shared<const zel_host::loaded_module>(
      module_path.empty() ? default_module_path() : module_path);
  // Empty until the set is opened inside the try block, and declared out here because the report
  // below still needs it. The handler always throws, so past it the set is present.
  std::optional<zel_host::opened_set> set;
  try {
    set.emplace(std::move(module), zel_host::named_sources(options.images, web_options()),
                zel_host::image_rule::report_what_is_found);
  } catch (const zel_host::images_refused& refused) {
    // Nothing accepted: the module's own words first, the report, then the tool's sentence.
    if (!refused.read_failed()) {
      for (const std::string& line : refused.module_log()) std::fputs(line.c_str(), stderr);
    }
    print_report(options, nullptr, {}, refused.images());
    throw tool_error(refused.read_failed() ? exit_code::read_failed : exit_code::no_image,
                     refused.what());
  }
  const std::vector<disk_facts> disks = facts_of(*set);
  // The pointer from c_str() is needed only during this call, and even a temporary string lives
  // until the call has ended.
  print_report(options, set->item_name().c_str(), disks, set->left_out());
  // The report stands; the exit code still says that some files could not be read.
  std::string message;
  // All failures go into one message, since only one exception can be thrown: A and B become "A;
  // B". First come the files left out of the set.
  for (const zel_host::read_failure& failure : unreadable_of(set->left_out())) {
    message += (message.empty() ? "" : "; ") + describe(failure);
  }
  // Then come the disks that did open but whose image facts or layout could not be read, as
  // facts_of() noted them.
  for (const disk_facts& disk : disks) {
    if (disk.image.failure)
      message += (message.empty() ? "" : "; ") + describe(*disk.image.failure);
  }
  if (!message.empty()) throw tool_error(exit_code::read_failed, message);
}

}  // namespace

// The callback holds a share of `options`, which keeps them alive after this function returns. It
// holds `module_path` by reference, so the caller's string must still exist when the command line
// is parsed, and the value it has at that moment is the one used.
void add_info_command(CLI::App& tool, const std::string& module_path) {
  auto options = std::make_shared<info_options>();
  CLI::App* info = tool.add_subcommand(
      "info",
      "Open all IMAGEs in one set, as a host does, and show the disk item's name and, for "
      "each virtual disk, its number, origin (the image's path), size, native unit, what "
      "the image says of itself (type, creator, UUID, time stamp, sizes, geometry, saved "
      "state, blocks), a one-line summary of what check finds in it, and its partition table (MBR "
      "or GPT), with each partition's number as "
      "--partition takes it. Files that hold no VHD image are left out and listed with the "
      "reason; files that could not be read are listed with the reason, and make the exit "
      "code 3.");
  // At least one image is required, so run_info() does not start with an empty list.
  info->add_option("IMAGE", options->images, "VHD image files")->required();
  add_json_option(*info, options->json);
  info->footer(exit_codes_help(command_kind::info));
  info->callback([options, &module_path] { run_info(*options, module_path); });
}
