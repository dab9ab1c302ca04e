// zel-vhd map: where each run of a virtual disk's bytes is stored in its image file, as
// `qemu-img map` gives it, from the host's own look at the image's table.
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "command_line/json_option.hpp"
#include "command_line/option_values.hpp"
#include "command_line/text.hpp"
#include "command_line/tool_error.hpp"
#include "commands/commands.hpp"
#include "commands/disk_look.hpp"
#include "commands/opened_images.hpp"
#include "commands/partition_choice.hpp"
#include "host/layout/disk_runs.hpp"

namespace {

// The parser fills these in while it reads the command line; run_map() sees them only from the
// callback, after that.
struct map_options {
  std::vector<std::string> images;
  // 0 stands for no --disk: chosen() then takes the only disk, and throws when the images hold
  // several.
  std::size_t disk = 0;
  // 0 stands for no --partition: chosen_span() then gives the whole disk.
  unsigned partition = 0;
  bool json = false;
};

// A run as `qemu-img map --output=json` writes it: stored runs carry their file offset,
// runs that no reader can reach are not present.
std::string json_of(const zel_host::disk_run& run) {
  const bool present = run.kind != zel_host::run_kind::unreadable;
  std::string out = "{ \"start\": " + std::to_string(run.start) +
                    ", \"length\": " + std::to_string(run.length) +
                    ", \"depth\": 0, \"present\": " + (present ? "true" : "false") +
                    ", \"zero\": " + (run.zero ? "true" : "false") +
                    ", \"data\": " + (run.data() ? "true" : "false");
  // The same test gives the "-" in the text table, so both forms name a file offset for the same
  // runs.
  if (run.data()) out += ", \"offset\": " + std::to_string(run.offset);
  return out + "}";
}

const char* kind_text(const zel_host::disk_run& run) {
  switch (run.kind) {
    case zel_host::run_kind::stored:
      return run.zero ? "stored, a hole" : "stored";
    case zel_host::run_kind::unallocated:
      return "not stored, zeros";
    case zel_host::run_kind::unreadable:
      return "unreadable";
  }
  // Reached only by a value outside the cases above; without a default, a compiler can warn when a
  // new run_kind has no case here.
  return "";
}

// Opening, choosing and looking all come before the first print, so a failure in one of them
// leaves no half-written list on standard output.
void run_map(const map_options& options, const std::string& module_path) {
  const opened_images opened(module_path, options.images, zel_host::image_rule::serve_every_image);
  zel::rwb& disk = opened.chosen(options.disk);
  const std::string disk_name = opened.disk_name(disk);
  const disk_span span = chosen_span(disk, disk_name, options.partition);
  // The index counts from 0, so it is taken from the disk itself and not from options.disk, which
  // counts from 1 and may be 0.
  const disk_look look = look_at_disk(opened.images(), opened.index_of(disk), true);
  if (look.layout.failure) {
    throw tool_error(exit_code::read_failed, zel_host::describe(*look.layout.failure));
  }
  // The look covers the whole disk; only the runs inside the chosen span go on, their starts
  // counted from its first byte.
  const std::vector<zel_host::disk_run> runs =
      zel_host::runs_within(look.runs, span.start, span.length);
  if (options.json) {
    // A run at a time: a table of a million entries gives as many runs.
    std::fputs("[", stdout);
    for (std::size_t index = 0; index < runs.size(); ++index) {
      // The separator goes before each run but the first, so no comma trails and an empty list
      // still prints as [].
      std::printf("%s%s", index > 0 ? ",\n" : "", json_of(runs[index]).c_str());
    }
    std::fputs("]\n", stdout);
  } else {
    // Twenty columns hold the longest unsigned 64-bit number, 18446744073709551615, so the columns
    // stay aligned.
    std::printf("%-20s %-20s %-20s %s\n", "Start", "Length", "File offset", "Kind");
    for (const zel_host::disk_run& run : runs) {
      const std::string offset = run.data() ? std::to_string(run.offset) : "-";
      std::printf("%-20llu %-20llu %-20s %s\n", static_cast<unsigned long long>(run.start),
                  static_cast<unsigned long long>(run.length), offset.c_str(), kind_text(run));
    }
  }
  std::fflush(stdout);
}

}  // namespace

void add_map_command(CLI::App& tool, const std::string& module_path) {
  // Shared with the callback below: the parser writes into these options and run_map() reads them
  // after this function has returned.
  auto options = std::make_shared<map_options>();
  CLI::App* map = tool.add_subcommand(
      "map",
      "Show where the virtual disk's bytes are stored, as runs: start and length on the "
      "disk (or in the partition, with --partition), the file's byte that holds the run, "
      "and whether it is stored, reads as zeros without being stored (a block with no "
      "table entry) or cannot be read. --json gives the runs as qemu-img map "
      "--output=json does.");
  map->add_option("IMAGE", options->images, "VHD image files")->required();
  map->add_option("--disk", options->disk,
                  "With several images, the disk to map, counted from 1 in the order that "
                  "info lists them")
      ->type_name("N")
      ->transform(count_value(1, std::numeric_limits<std::size_t>::max(), "disks"));
  map->add_option("--partition", options->partition,
                  "Only this partition of the disk, by its number as info lists it; runs "
                  "start from the partition's first byte")
      ->type_name("N")
      ->transform(count_value(1, max_partition_number, "partitions"));
  add_json_option(*map, options->json, "Print the runs as qemu-img map --output=json does");
  map->footer(exit_codes_help(command_kind::map));
  // `module_path` is held by reference, so the caller's string must outlive the parse that runs
  // this callback.
  map->callback([options, &module_path] { run_map(*options, module_path); });
}
