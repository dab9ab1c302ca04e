#include "command_line/json_option.hpp"

#include <string>

void add_json_option(CLI::App& command, bool& json, const std::string& what) {
  command.add_flag("--json", json, what);
  // Runs after --json is set, options being handled in the order they are added. The
  // last --output counts, as where getopt reads the command line.
  command
      .add_option_function<std::string>(
          "--output",
          [&json](const std::string& format) {
            if (format == "human" && json) {
              throw CLI::ValidationError("--output",
                                         "'human' contradicts --json; give one of them");
            }
            json = json || format == "json";
          },
          "json: the same as --json; human: the report in words (the default)")
      ->type_name("FORMAT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->check(CLI::Validator(
          [](const std::string& format) -> std::string {
            if (format == "json" || format == "human") return {};
            return "'" + format + "' is no output format; give --output=json or --output=human";
          },
          ""));
}
