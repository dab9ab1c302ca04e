#include "tool_runner.hpp"

namespace tool_test {

tool_result run_tool(const std::vector<std::string>& arguments, const run_options& options) {
  std::vector<std::string> command{ZEL_VHD_TOOL};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_program(command, options);
}

}  // namespace tool_test
