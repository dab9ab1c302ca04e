// zel-vhd convert: a virtual disk written out as a raw image.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "command_line/help_format.hpp"
#include "command_line/option_values.hpp"
#include "command_line/tool_error.hpp"
#include "commands/commands.hpp"
#include "commands/disk_look.hpp"
#include "commands/opened_images.hpp"
#include "commands/partition_choice.hpp"
#include "host/io/io_tuning.hpp"
#include "output/disk_copy.hpp"
#include "output/interrupt.hpp"
#include "output/output_file.hpp"
#include "output/progress.hpp"

namespace {

struct convert_options {
  std::vector<std::string> files;  // the images, then the output
  disk_choice choice;
  bool force = false;
  bool no_sparse = false;
  bool quiet = false;
  bool progress = false;
  unsigned jobs = 0;  // 0: not given
};

// Readers at once unless --jobs says otherwise: one per processor this process may run
// on, up to the limits of io_tuning.hpp, lower on tmpfs.
unsigned default_jobs(const output_file& output) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return 1;
  const unsigned most = output.in_memory() ? zel_host::io_tuning::default_readers_on_tmpfs
                                           : zel_host::io_tuning::default_readers;
  return std::clamp(static_cast<unsigned>(CPU_COUNT(&usable)), 1u, most);
}

// One virtual disk stream per reader: `disk` and, for each further one, the same disk
// from another pass over the item's streams. A single reader for an output that is not
// a regular file, which must be written in order.
std::vector<zel_host::owned<zel::rwb>> more_readers(const opened_images& opened, std::size_t disk,
                                                    unsigned jobs, const output_file& output) {
  std::vector<zel_host::owned<zel::rwb>> more;
  if (!output.takes_writes_in_any_order()) return more;
  for (unsigned job = 1; job < jobs; ++job) more.push_back(opened.chosen_again(disk));
  return more;
}

// The image format that a file's name suggests, by its suffix in any case, or null.
const char* format_named_by(const std::string& path) {
  static const struct {
    const char* suffix;
    const char* format;
  } formats[] = {{".vhd", "a VHD"},
                 {".vhdx", "a VHDX"},
                 {".qcow2", "a qcow2"},
                 {".vmdk", "a VMDK"},
                 {".vdi", "a VDI"}};
  std::string name = path.substr(path.find_last_of('/') + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& known : formats) {
    const std::string suffix = known.suffix;
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return known.format;
    }
  }
  return nullptr;
}

// An OUTPUT named like an image of another format would hold raw bytes under a name that
// says otherwise: refused unless --force says that this is meant. An OUTPUT that is one
// of the IMAGEs is left to the refusal to write over an input, which --force cannot lift.
void check_output_name(const std::string& path, const std::vector<std::string>& images,
                       bool force) {
  const char* format = format_named_by(path);
  if (format == nullptr || force) return;
  if (std::find(images.begin(), images.end(), path) != images.end()) return;
  throw CLI::ValidationError("'" + path + "' is named like " + format +
                             " image, but convert writes a raw image: name OUTPUT .raw or "
                             ".img, or give --force to write it under that name");
}

void run_convert(convert_options& options, const std::string& module_path) {
  check_files(options.files, "OUTPUT", "the raw image to write, or - for standard output");
  const std::string output_path = options.files.back();
  options.choice.images.assign(options.files.begin(), options.files.end() - 1);
  check_output_name(output_path, options.choice.images, options.force);
  const opened_images opened(module_path, options.choice.images,
                             zel_host::image_rule::serve_every_image);
  zel::rwb& disk = opened.chosen(options.choice.disk);
  const std::string disk_name = opened.disk_name(disk);
  const disk_span span = chosen_span(disk, disk_name, options.choice.partition);
  check_copy_length(span.length, options.choice.max_size, span.name);

  // From here on an interrupt removes the output instead of leaving it half made.
  const interrupt_guard guard;
  output_file output(output_path, options.force, !options.no_sparse, options.choice.images);
  try {
    output.reserve(span.length);
    const std::vector<zel_host::owned<zel::rwb>> more =
        more_readers(opened, options.choice.disk,
                     options.jobs != 0 ? options.jobs : default_jobs(output), output);
    std::vector<zel::rwb*> readers{&disk};
    for (const auto& reader : more) readers.push_back(reader.get());
    progress_bar bar(span.length,
                     !options.quiet && (options.progress || ::isatty(STDERR_FILENO) == 1));
    const disk_look look = look_at_disk(opened.images(), opened.index_of(disk), false);
    copy_disk(readers, disk_name, span.start, span.length, output, bar, &look);
    output.commit();
  } catch (const tool_error& failure) {
    throw tool_error(failure.code(), std::string(failure.what()) + "; " + output.failure_note());
  }
}

}  // namespace

void add_convert_command(CLI::App& tool, const std::string& module_path) {
  auto options = std::make_shared<convert_options>();
  CLI::App* convert = tool.add_subcommand(
      "convert",
      "Write a virtual disk (all of its size bytes), or one partition of it with "
      "--partition, to OUTPUT as a raw image. Runs of zero bytes become holes in the output "
      "file unless --no-sparse. A progress bar shows on standard error when it is a "
      "terminal, or with -p. An OUTPUT named like an image of another format (.vhd, .vhdx, "
      ".qcow2, .vmdk, .vdi) is refused unless --force. OUTPUT - (standard output) must not "
      "be a terminal: redirect it to a file or a pipe.");
  use_help_format(*convert, "IMAGE... OUTPUT");
  // The last file named is OUTPUT, however many IMAGEs come before it: CLI11 would give
  // every positional argument to a first, open-ended positional option.
  convert
      ->add_option("FILES", options->files,
                   "The VHD image files, then the raw image to write (- for standard output)")
      ->expected(0, CLI::detail::expected_max_vector_size);
  add_disk_choice(*convert, options->choice);
  convert->add_flag("-f,--force", options->force,
                    "Replace an existing OUTPUT (only once the conversion succeeded), keeping "
                    "its permissions and, run as root, its owner; through a symbolic link, "
                    "the file it leads to. Also writes an OUTPUT named like another image "
                    "format");
  convert
      ->add_option_function<std::string>(
          "-O", [](const std::string&) {},
          "The format of OUTPUT, as qemu-img takes it: raw, the only one written")
      ->type_name("FORMAT")
      ->check(CLI::Validator(
          [](const std::string& format) -> std::string {
            if (format == "raw") return {};
            return "'" + format +
                   "' is not written: convert writes raw images only; give -O raw or leave "
                   "-O out";
          },
          ""));
  convert->add_flag("--no-sparse", options->no_sparse, "Write zeros instead of leaving holes");
  convert->add_flag("-p,--progress", options->progress,
                    "Show the progress bar even when standard error is no terminal (a log "
                    "file, a pipe)");
  convert->add_flag("-q,--quiet", options->quiet, "Show no progress bar, even with -p");
  using zel_host::io_tuning::default_readers;
  using zel_host::io_tuning::default_readers_on_tmpfs;
  using zel_host::io_tuning::most_readers;
  convert
      ->add_option("-j,--jobs", options->jobs,
                   "Read with N threads at once (at most " + std::to_string(most_readers) +
                       "), each writing its own parts of OUTPUT (default: one per processor "
                       "available, up to " +
                       std::to_string(default_readers) + ", or " +
                       std::to_string(default_readers_on_tmpfs) +
                       " on tmpfs; always 1 for standard output)")
      ->type_name("N")
      ->transform(count_value(1, most_readers, "jobs"));
  convert->footer(exit_codes_help(command_kind::convert));
  convert->callback([options, &module_path] { run_convert(*options, module_path); });
}
