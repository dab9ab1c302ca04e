// zel-vhd: inspects and converts VHD images through the zel_vhd module, loading it at
// run time exactly as a host application does.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "commands.hpp"
#include "host/error.hpp"
#include "process_limits.hpp"
#include "text.hpp"
#include "tool_error.hpp"

namespace {

// Messages name files as the user gave them; printable() keeps a name's control
// characters from acting on the terminal or splitting the line.
int fail(int code, const char* message) {
  std::fflush(stdout);
  std::fprintf(stderr, "zel-vhd: %s\n", printable(message).c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  set_up_process_limits();
  CLI::App tool("zel-vhd: inspect, convert and mount VHD disk images through the zel_vhd module.",
                "zel-vhd");
  tool.set_version_flag("--version", "zel-vhd " ZEL_VHD_VERSION);
  tool.require_subcommand(1);
  tool.fallthrough();
  tool.footer(exit_codes_help);
  std::string module_path;
  tool.add_option("--module", module_path,
                  "The module file to load (default: the module built beside this tool, "
                  "then the installed one)")
      ->envname("ZEL_VHD_MODULE");
  add_info_command(tool, module_path);
  add_convert_command(tool, module_path);
  add_cat_command(tool, module_path);
  add_mount_command(tool, module_path);

  try {
    tool.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end well; every other parse error is a usage error.
    return tool.exit(error) == 0 ? exit_code::done : exit_code::bad_input;
  } catch (const tool_error& error) {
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
