// zel-vhd check: every problem in each image's layout, with the file's byte, what is
// wrong and what it does to a reader; exit codes as qemu-img check has them.
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_line/json_option.hpp"
#include "command_line/text.hpp"
#include "command_line/tool_error.hpp"
#include "commands/commands.hpp"
#include "host/error.hpp"
#include "host/io/file_stream.hpp"
#include "host/layout/layout_check.hpp"

namespace {

// Repeats of one kind of problem beyond these are counted, not shown.
constexpr std::size_t shown_per_problem = 3;

struct check_options {
  std::vector<std::string> images;
  bool json = false;
};

// What one image's check found, filled by check_image() and read by both printers. The kind stays
// empty when no footer governs, when its disk type is none of the three, or when reading failed
// before it was set. A block size of 0 means that no dynamic disk header gave one, and the
// printers then leave out the block counts.
struct checked_image {
  std::string path;
  std::string kind;  // "fixed", "dynamic", "differencing", or empty
  std::uint64_t disk_size = 0;
  std::uint32_t block_size = 0;
  zel_host::layout_check check;
};

// Turns a zel_host::error into the image's own check_error, so one file that cannot be read does
// not keep the others from being checked. Exceptions of other types pass through and end the
// command.
checked_image check_image(const std::string& path) {
  checked_image checked{path, "", 0, 0, {}};
  try {
    const zel_host::owned<zel_host::file_stream> file = zel_host::file_stream::open(path);
    const zel_host::image_layout layout = zel_host::read_image_layout(*file);
    // Stored before the footer is looked at, so a file without a governing footer still reports
    // its findings. The current time is handed in for the check to use.
    checked.check = zel_host::check_layout(layout, std::time(nullptr));
    if (const zel_host::footer_look* look = layout.governing()) {
      const std::uint32_t type = look->footer.disk_type;
      checked.kind = type == vhd_disk_type_fixed          ? "fixed"
                     : type == vhd_disk_type_dynamic      ? "dynamic"
                     : type == vhd_disk_type_differencing ? "differencing"
                                                          : "";
      checked.disk_size = layout.disk_size();
      // A layout may lack this header, so it is tested first; without it the block size stays 0.
      if (layout.header) checked.block_size = layout.header->header.block_size;
    }
  } catch (const zel_host::error& error) {
    checked.check.check_error = error.what();
  }
  return checked;
}

// The findings to show: each kind of problem's first few, and how many more of each.
struct shown_findings {
  // These point into the findings of the check passed to choose_shown(), so that check must
  // outlive them and its list must not change.
  std::vector<const zel_host::finding*> shown;
  std::map<std::string, std::size_t> more;  // by code
  std::map<std::string, std::size_t> last;  // by code: its last finding's place in `shown`
};

// Goes through the findings once and keeps their order. With a limit of 3, the codes A A B A A
// show the first four; the fifth is only counted, giving more[A] = 1, and last[A] = 3 is the place
// of the last A shown.
shown_findings choose_shown(const zel_host::layout_check& check) {
  shown_findings chosen;
  std::map<std::string, std::size_t> seen;
  for (const zel_host::finding& each : check.findings) {
    // A code not met before starts at 0 in the map, so its first finding counts as 1.
    if (++seen[each.code] <= shown_per_problem) {
      chosen.last[each.code] = chosen.shown.size();
      chosen.shown.push_back(&each);
    } else {
      ++chosen.more[each.code];
    }
  }
  return chosen;
}

// Prints a heading, the chosen findings and a closing line. The path and the texts of findings and
// errors pass through printable() first, since they may carry characters that a terminal would act
// on.
void print_text(const checked_image& image) {
  const zel_host::layout_check& check = image.check;
  std::string heading = printable(image.path) + ": ";
  // An image without a kind is headed as no VHD image, but its findings are still listed below.
  if (!image.kind.empty()) {
    heading += image.kind + " image, a disk of " + std::to_string(image.disk_size) + " bytes (" +
               human_size(image.disk_size) + ")";
    if (image.block_size != 0) {
      heading += " in " + std::to_string(check.total_blocks) + " blocks of " +
                 human_size(image.block_size) + ", " + std::to_string(check.stored_blocks) +
                 " stored";
    }
  } else {
    heading += "no VHD image";
  }
  std::printf("%s\n", heading.c_str());
  const shown_findings chosen = choose_shown(check);
  for (std::size_t index = 0; index < chosen.shown.size(); ++index) {
    const zel_host::finding& each = *chosen.shown[index];
    std::printf("  %s at byte %llu: %s\n      %s\n", zel_host::severity_name(each.level),
                static_cast<unsigned long long>(each.byte), printable(each.problem).c_str(),
                printable(each.effect).c_str());
    // Kinds of problems may alternate (the blocks' findings, in the table's order):
    // the count of the rest follows the last one shown.
    const auto more = chosen.more.find(each.code);
    // A code has an entry in more only if some of its findings were left out, so a kind shown in
    // full gets no such line. Each code shown has an entry in last, so at() cannot throw here.
    if (more != chosen.more.end() && chosen.last.at(each.code) == index) {
      std::printf("  ... and %zu more like this (%s)\n", more->second, each.code.c_str());
    }
  }
  // After a failure the error takes the place of the totals, which would cover only part of the
  // image.
  if (!check.check_error.empty()) {
    std::printf("  the check could not complete: %s\n", printable(check.check_error).c_str());
  } else {
    std::printf("  %s\n", zel_host::check_counts(check).c_str());
  }
}

// Builds one object under key names that readers of qemu-img check know, with "vpc" as that
// program's name for the VHD format. Names and texts go through the JSON helpers, so quotes or
// ill-formed bytes in them cannot break the output.
std::string json_of(const checked_image& image) {
  const zel_host::layout_check& check = image.check;
  std::string out = "{" + json_name("filename", image.path) + ", \"format\": \"vpc\"" +
                    ", \"type\": " + (image.kind.empty() ? "null" : json_string(image.kind)) +
                    ", \"check-errors\": " + (check.check_error.empty() ? "0" : "1");
  if (!check.check_error.empty()) out += ", \"check-error\": " + json_string(check.check_error);
  // These totals come from the check itself, not from the shortened list of findings below.
  out += ", \"corruptions\": " + std::to_string(check.corruptions) +
         ", \"leaks\": " + std::to_string(check.leaks) +
         ", \"leaked-bytes\": " + std::to_string(check.leaked_bytes) +
         ", \"warnings\": " + std::to_string(check.warnings) +
         ", \"image-end-offset\": " + std::to_string(check.image_end);
  // Left out, not written as 0, for an image without a block size, such as a fixed one.
  if (image.block_size != 0) {
    out += ", \"total-clusters\": " + std::to_string(check.total_blocks) +
           ", \"allocated-clusters\": " + std::to_string(check.stored_blocks);
  }
  const shown_findings chosen = choose_shown(check);
  out += ", \"findings\": [";
  for (std::size_t index = 0; index < chosen.shown.size(); ++index) {
    const zel_host::finding& each = *chosen.shown[index];
    out += std::string(index > 0 ? ", " : "") +
           "{\"severity\": " + json_string(zel_host::severity_name(each.level)) +
           ", \"code\": " + json_string(each.code) + ", \"byte\": " + std::to_string(each.byte) +
           ", \"problem\": " + json_string(each.problem) +
           ", \"effect\": " + json_string(each.effect) + "}";
  }
  // Maps each code to the number of its findings left out, so a reader can tell a shortened list
  // from a full one. It is an empty object when all are shown.
  out += "], \"not-shown\": {";
  bool first = true;
  for (const auto& [code, count] : chosen.more) {
    out += std::string(first ? "" : ", ") + json_string(code) + ": " + std::to_string(count);
    first = false;
  }
  return out + "}}";
}

// As qemu-img check: 1 when the check could not complete, 2 for corruption, 3 for
// leaks alone.
int exit_code_of(const zel_host::layout_check& check) {
  // The order decides: an image with both corruption and leaks answers 2, and a failed check
  // answers 1 whatever it had found. Warnings alone leave the code at 0.
  if (!check.check_error.empty()) return check_exit::incomplete;
  if (check.corruptions > 0) return check_exit::corrupt;
  if (check.leaks > 0) return check_exit::leaks;
  return exit_code::done;
}

// Checks every image before printing any, then reports them in the order given and ends with one
// exit code for all.
void run_check(const check_options& options) {
  std::vector<checked_image> checked;
  for (const std::string& path : options.images) checked.push_back(check_image(path));
  if (options.json) {
    std::string out;
    for (const checked_image& image : checked) out += (out.empty() ? "" : ", ") + json_of(image);
    // A single image prints as a bare object, several as an array, so a script must expect the
    // form that fits the number of images it named.
    std::printf("%s\n", checked.size() == 1 ? out.c_str() : ("[" + out + "]").c_str());
  } else {
    for (const checked_image& image : checked) print_text(image);
  }
  // Sends the report out before the throw below hands control to the caller.
  std::fflush(stdout);
  // The worst of all images: an incomplete check, then corruption, then leaks.
  const auto rank = [](int code) {
    // The codes do not grow with severity, as 1 is the worst, so they are compared by rank. Images
    // answering 3, 1 and 2 have ranks 1, 3 and 2, and the command exits with 1.
    return code == check_exit::incomplete ? 3
           : code == check_exit::corrupt  ? 2
           : code == check_exit::leaks    ? 1
                                          : 0;
  };
  int code = exit_code::done;
  for (const checked_image& image : checked) {
    const int each = exit_code_of(image.check);
    if (rank(each) > rank(code)) code = each;
  }
  // The report has said it all: the exit code goes out without a message.
  if (code != exit_code::done) throw tool_error(code, "");
}

}  // namespace

void add_check_command(CLI::App& tool) {
  // Held by the callback too, so the fields bound to the options are still there when the command
  // runs after this function has returned.
  auto options = std::make_shared<check_options>();
  CLI::App* check = tool.add_subcommand(
      "check",
      "Check each IMAGE's layout, apart from the module: the footer and its copy, the "
      "dynamic disk header, every table entry and where its block lies, and the space "
      "that no block uses. Every problem is listed, not only the first, with the file's "
      "byte, what is wrong and what it does to a reader; repeats of one problem are "
      "counted, the first few shown. A differencing image is checked too.");
  // Being required, the list has at least one path when the callback runs, so the JSON output is
  // never an empty array.
  check->add_option("IMAGE", options->images, "VHD image files")->required();
  add_json_option(*check, options->json,
                  "Print one JSON object per image (a list of them for several), with qemu-img "
                  "check's keys and the findings");
  check->footer(exit_codes_help(command_kind::check));
  // A problem found leaves through this callback as a tool_error with an empty message; a plain
  // return means exit code 0.
  check->callback([options] { run_check(*options); });
}
