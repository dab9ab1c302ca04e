// What the commands share on the command line.
#include "commands.hpp"

const char* const exit_codes_help =
    "\nExit codes:\n"
    "  0    done\n"
    "  1    the module accepted none of the files as a VHD image (its log line is shown)\n"
    "  2    usage error, or a file or module that cannot be used\n"
    "  3    reading an image failed (the message names the disk or file, the byte offset\n"
    "       and the system's reason); partial output is removed\n"
    "  130  interrupted; partial output is removed\n";

// CLI11 keeps references to the fields and fills them during parsing, so `choice` must outlive it.
// An option left out keeps its initial 0, which is why both numbers refuse 0 as input.
void add_disk_choice(CLI::App& command, disk_choice& choice) {
  command
      .add_option("--disk", choice.disk,
                  "With several images, the disk to use, counted from 1 in the order "
                  "that info lists them")
      ->check(CLI::Validator(
          [](const std::string& text) {
            // A validator accepts by returning an empty string. Text made of zeros alone, such as
            // 000, is refused, while 10 passes.
            return text.find_first_not_of('0') == std::string::npos ? "disks count from 1"
                                                                    : std::string();
          },
          "N>0"));
  command
      .add_option("--partition", choice.partition,
                  "Only this partition of the disk, by its number as info lists it (MBR: 1 "
                  "to 4, logical partitions from 5; GPT: the entry's number)")
      ->check(CLI::Range(1u, 1u << 20));
  // default_str only sets the text shown in the help. The limit itself is the initial value of
  // max_size, so the two must be changed together.
  command
      .add_option("--max-size", choice.max_size,
                  "Refuse to copy more than this many bytes (a damaged image can claim a disk "
                  "of exabytes); suffixes such as KiB, MiB, GiB, TiB are accepted")
      ->transform(CLI::AsSizeValue(false))
      ->default_str("4TiB");
}
