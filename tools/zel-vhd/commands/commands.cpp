// What the commands share on the command line.
#include "commands/commands.hpp"

#include <limits>

#include "command_line/option_values.hpp"

namespace {

// Code 2 reads the same for every command but check, so exit_codes_help() adds this line right
// after codes 0 and 1.
const char* const usage_and_files = "  2    usage error, or a file or module that cannot be used\n";

}  // namespace

// The check kind returns its own complete table at once, because there 2 and 3 stand for
// corruption and leaks. Every other kind gets the shared text for 0 to 2 first, and the switch
// then adds what is particular to it from 3 upwards.
std::string exit_codes_help(command_kind kind) {
  if (kind == command_kind::check) {
    return "\nExit codes (those of qemu-img check):\n"
           "  0    no corruption and no leak found (warnings and notes may be listed)\n"
           "  1    the check could not complete for some image: a read failed, or the\n"
           "       file is not a VHD image\n"
           "  2    corruption found (or a usage error)\n"
           "  3    leaks found, and no corruption\n";
  }
  std::string text =
      "\nExit codes:\n"
      "  0    done\n"
      "  1    the module accepted none of the files as a VHD image (its log line and\n"
      "       the reason for each file are shown)\n";
  text += usage_and_files;
  switch (kind) {
    case command_kind::tool:
      text +=
          "  3    reading an image failed (the message names the disk or file, the byte\n"
          "       and the system's reason)\n"
          "  130  interrupted\n"
          "Each command's help says what its codes mean for it.\n";
      break;
    case command_kind::info:
      text +=
          "  3    some files could not be read: the report still covers the others and\n"
          "       lists each unreadable one with the byte and the system's reason\n";
      break;
    case command_kind::convert:
      text +=
          "  3    reading an image failed (the message names the disk or file, the byte\n"
          "       and the system's reason); the partial output is removed\n"
          "  130  interrupted by SIGINT, SIGTERM or SIGHUP; the partial output is removed\n";
      break;
    case command_kind::map:
      text +=
          "  3    reading the image or the partition table failed (the message names the\n"
          "       file, the byte and the system's reason)\n";
      break;
    // Not reached, since check returned above. With every enumerator named and no default, a
    // compiler that warns about unhandled enumerators can point here when a command_kind is added.
    case command_kind::check:
      break;
    case command_kind::cat:
      text +=
          "  3    reading an image failed (the message names the disk or file, the byte\n"
          "       and the system's reason); what was written before stays written\n"
          "  130  interrupted by SIGINT, SIGTERM or SIGHUP\n";
      break;
    case command_kind::mount:
      text +=
          "  3    reading an image failed before anything was mounted (the message names\n"
          "       the file, the byte and the system's reason)\n";
      break;
  }
  return text;
}

// The options write straight into `choice`, so it must outlive the parsing of the command line. No
// option here fills `choice.images`: that is left to the command.
void add_disk_choice(CLI::App& command, disk_choice& choice) {
  // The range starts at 1 because 0 in `choice.disk` means that the option was not given;
  // --partition below does the same.
  command
      .add_option("--disk", choice.disk,
                  "With several images, the disk to use, counted from 1 in the order "
                  "that info lists them")
      ->type_name("N")
      ->transform(count_value(1, std::numeric_limits<std::size_t>::max(), "disks"));
  command
      .add_option("--partition", choice.partition,
                  "Only this partition of the disk, by its number as info lists it (MBR: 1 "
                  "to 4, logical partitions from 5; GPT: the entry's number)")
      ->type_name("N")
      ->transform(count_value(1, max_partition_number, "partitions"));
  // default_str() only sets the text that the help shows. The value itself comes from disk_choice,
  // 4 << 40 = 4398046511104 bytes, which is 4 TiB, so the two must be changed together.
  command
      .add_option("--max-size", choice.max_size,
                  "Refuse to copy more than this many bytes (a damaged image can claim a disk "
                  "of exabytes); suffixes such as KiB, MiB, GiB, TiB are accepted")
      ->type_name("BYTES")
      ->transform(size_value())
      ->default_str("4TiB");
}

// Only the number of names is checked: two are the least, one image and the last file. Given just
// a.vhd, convert reports "only one file named ('a.vhd'): OUTPUT is missing".
void check_files(const std::vector<std::string>& files, const char* last_name,
                 const char* last_text) {
  if (files.size() >= 2) return;
  // The empty list has to be dealt with before front() is called below.
  if (files.empty()) {
    throw CLI::ValidationError(std::string("name the VHD images, then ") + last_name + ", " +
                               last_text);
  }
  throw CLI::ValidationError(std::string("only one file named ('") + files.front() + "'): " +
                             last_name + " is missing; name it after the images: " + last_text);
}
