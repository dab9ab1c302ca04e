// zel-vhd cat: bytes of a virtual disk on standard output.
#include <unistd.h>

#include <memory>
#include <string>

#include "command_line/help_format.hpp"
#include "command_line/option_values.hpp"
#include "command_line/tool_error.hpp"
#include "commands/commands.hpp"
#include "commands/disk_look.hpp"
#include "commands/opened_images.hpp"
#include "commands/partition_choice.hpp"
#include "output/disk_copy.hpp"
#include "output/interrupt.hpp"
#include "output/output_file.hpp"
#include "output/progress.hpp"

namespace {

struct cat_options {
  disk_choice choice;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Tells "--length 0", which asks for no bytes, from a missing --length, which asks for all up to
  // the end.
  bool length_given = false;
};

// Settles the disk, the span (the whole disk or one partition) and the range of bytes first, and
// throws on a bad range before the output is set up. Offsets are counted from the span's start
// until the copy itself.
void run_cat(const cat_options& options, const std::string& module_path) {
  const opened_images opened(module_path, options.choice.images,
                             zel_host::image_rule::serve_every_image);
  zel::rwb& disk = opened.chosen(options.choice.disk);
  const std::string disk_name = opened.disk_name(disk);
  const disk_span span = chosen_span(disk, disk_name, options.choice.partition);
  const std::uint64_t size = span.length;
  // An offset equal to the size passes and leaves nothing to write. One beyond it must stop here,
  // or size - offset below would wrap around to a huge number.
  if (options.offset > size) {
    throw tool_error(exit_code::bad_input, "--offset " + std::to_string(options.offset) +
                                               " is past the end of " + span.name + " (" +
                                               std::to_string(size) + " bytes)");
  }
  const std::uint64_t length = options.length_given ? options.length : size - options.offset;
  // Compares with what is left instead of adding offset and length, a sum that could overflow. In
  // a span of 1000 bytes, offset 900 leaves 100, so a length of 101 is refused.
  if (length > size - options.offset) {
    throw tool_error(exit_code::bad_input, "--offset " + std::to_string(options.offset) +
                                               " with --length " + std::to_string(length) +
                                               " reaches past the end of " + span.name + " (" +
                                               std::to_string(size) + " bytes)");
  }
  check_copy_length(length, options.choice.max_size, span.name);

  output_file output("-", false, false, options.choice.images);
  const interrupt_guard guard;
  progress_bar no_bar(length, false);
  const disk_look look = look_at_disk(opened.images(), opened.index_of(disk), false);
  // Adding span.start turns the offset within the span into one on the disk, which is what the
  // copy reads by.
  copy_disk({&disk}, disk_name, span.start + options.offset, length, output, no_bar, &look);
  // Reached only when the copy returns; an exception from it skips the commit.
  output.commit();
}

}  // namespace

void add_cat_command(CLI::App& tool, const std::string& module_path) {
  // Shared because the callbacks below outlive this function: their copies of the pointer keep
  // alive the fields that CLI11 writes to.
  auto options = std::make_shared<cat_options>();
  CLI::App* cat = tool.add_subcommand(
      "cat",
      "Write bytes of a virtual disk, or of one partition with --partition, to standard "
      "output: all of it, or --length bytes from --offset (counted from the partition's "
      "start). Standard output must not be a terminal: redirect it to a file or a pipe.");
  cat->add_option("IMAGE", options->choice.images, "VHD image files")->required();
  add_disk_choice(*cat, options->choice);
  // The transform runs on the text before it is converted, so the field receives a plain number of
  // bytes even when a unit was typed.
  cat->add_option("--offset", options->offset,
                  "First byte to write (default 0); suffixes such as KiB, MiB are accepted")
      ->type_name("BYTES")
      ->transform(size_value());
  cat->add_option("--length", options->length, "Bytes to write (default: up to the disk's end)")
      ->type_name("BYTES")
      ->transform(size_value())
      ->each([options](const std::string&) { options->length_given = true; });
  cat->footer(exit_codes_help(command_kind::cat));
  // The module path is captured by reference and read when the command runs, so a value set during
  // parsing can still count; the caller's string must live until then.
  cat->callback([options, &module_path] { run_cat(*options, module_path); });
}
