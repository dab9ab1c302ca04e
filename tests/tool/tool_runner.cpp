#include "tool_runner.hpp"

namespace tool_test {

tool_result run_tool(const std::vector<std::string>& arguments, const run_options& options) {
  return run_program(ZEL_VHD_TOOL, arguments, options);
}

}  // namespace tool_test
