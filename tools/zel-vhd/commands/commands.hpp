// The tool's commands. Each adds its subcommand to `tool`, whose callback runs the
// command once the whole command line is parsed, loading the module named by
// `module_path` (the default module when it is empty). A command reports failure by
// throwing tool_error or zel_host::error, and a command line it cannot take by throwing
// a CLI::ParseError, which main() shows with the command's usage line.
#ifndef ZEL_VHD_COMMANDS_HPP
#define ZEL_VHD_COMMANDS_HPP

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

void add_info_command(CLI::App& tool, const std::string& module_path);
void add_convert_command(CLI::App& tool, const std::string& module_path);
void add_cat_command(CLI::App& tool, const std::string& module_path);
void add_mount_command(CLI::App& tool, const std::string& module_path);
// check reads the image files alone: it needs no module.
void add_check_command(CLI::App& tool);
void add_map_command(CLI::App& tool, const std::string& module_path);

// The options that convert and cat share: the images, --disk, --partition and
// --max-size.
struct disk_choice {
  std::vector<std::string> images;
  std::size_t disk = 0;    // 0: not given
  unsigned partition = 0;  // 0: not given (the whole disk)
  std::uint64_t max_size = std::uint64_t{4} << 40;
};
void add_disk_choice(CLI::App& command, disk_choice& choice);

// The highest partition number that --partition takes.
constexpr unsigned max_partition_number = 1u << 20;

// For convert and mount, whose FILES are IMAGE... then one more, `last_name` (OUTPUT,
// MOUNTPOINT): throws CLI::ValidationError, saying what is missing, for fewer than two
// files. `last_text` says what the last one is.
void check_files(const std::vector<std::string>& files, const char* last_name,
                 const char* last_text);

// The exit codes, as the help of the tool and of each command shows them: each command
// lists only the codes it can end with, and what each means there.
enum class command_kind { tool, info, check, map, convert, cat, mount };
std::string exit_codes_help(command_kind kind);

#endif  // ZEL_VHD_COMMANDS_HPP
