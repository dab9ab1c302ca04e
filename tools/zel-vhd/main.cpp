// zel-vhd: inspects and converts VHD images through the zel_vhd module, loading it at
// run time exactly as a host application does.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "command_line/help_format.hpp"
#include "command_line/text.hpp"
#include "command_line/tool_error.hpp"
#include "command_line/web_options.hpp"
#include "commands/commands.hpp"
#include "host/error.hpp"
#include "process_limits.hpp"

namespace {

// Messages name files as the user gave them; printable() keeps a name's control
// characters from acting on the terminal or splitting the line.
int fail(int code, const char* message) {
  std::fflush(stdout);
  std::fprintf(stderr, "zel-vhd: %s\n", printable(message).c_str());
  return code;
}

// A command line that cannot be taken: what is wrong, the usage line of the command
// that was being read, and where its help is.
int usage_failure(const CLI::App& tool, const CLI::ParseError& error) {
  const std::vector<CLI::App*> commands = tool.get_subcommands();
  const CLI::App& command = commands.empty() ? tool : *commands.back();
  const std::string name = commands.empty() ? "zel-vhd" : "zel-vhd " + command.get_name();
  std::string message = error.what();
  const std::vector<std::string> extra = tool.remaining();
  if (commands.empty() && !extra.empty() && dynamic_cast<const CLI::RequiredError*>(&error)) {
    // CLI11 says only that a command is required, whatever word stood in its place.
    std::string names;
    for (const CLI::App* known : tool.get_subcommands({})) {
      names += (names.empty() ? "" : ", ") + known->get_name();
    }
    message = "'" + extra.front() + "' is not a command; the commands are " + names;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n%sRun '%s --help' for more.\n", name.c_str(),
               printable(message).c_str(), usage_line(command).c_str(), name.c_str());
  return exit_code::bad_input;
}

}  // namespace

int main(int argc, char** argv) {
  set_up_process_limits();
  CLI::App tool("zel-vhd: inspect, convert and mount VHD disk images through the zel_vhd module.",
                "zel-vhd");
  tool.set_version_flag("--version", "zel-vhd " ZEL_VHD_VERSION);
  use_help_format(tool);
  tool.require_subcommand(1);
  tool.fallthrough();
  tool.footer(exit_codes_help(command_kind::tool));
  std::string module_path;
  tool.add_option("--module", module_path,
                  "The module file to load (default: the module built beside this tool, "
                  "then the installed one)")
      ->type_name("PATH")
      ->envname("ZEL_VHD_MODULE");
  add_web_options(tool);
  add_info_command(tool, module_path);
  add_check_command(tool);
  add_map_command(tool, module_path);
  add_convert_command(tool, module_path);
  add_cat_command(tool, module_path);
  add_mount_command(tool, module_path);

  try {
    tool.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end well; every other parse error is a usage error.
    if (error.get_exit_code() == 0) return tool.exit(error);
    return usage_failure(tool, error);
  } catch (const tool_error& error) {
    if (*error.what() == '\0') return error.code();
    return fail(error.code(), error.what());
  } catch (const zel_host::error& error) {
    return fail(exit_code::bad_input, error.what());
  } catch (const std::bad_alloc&) {
    return fail(exit_code::bad_input, "out of memory");
  } catch (const std::exception& error) {
    return fail(exit_code::bad_input, error.what());
  }
  return exit_code::done;
}
