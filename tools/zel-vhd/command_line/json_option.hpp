// The choice between a report in words and one JSON object, for the commands that can
// print either: --json, or --output=json and --output=human as qemu-img spells them.
#ifndef ZEL_VHD_JSON_OPTION_HPP
#define ZEL_VHD_JSON_OPTION_HPP

#include <CLI/CLI.hpp>
#include <string>

// Adds --json and --output FORMAT to `command`; `json` is set when either asks for JSON.
// --output takes json or human only, and not human together with --json. `what` is
// --json's help.
void add_json_option(CLI::App& command, bool& json,
                     const std::string& what = "Print the same as one JSON object");

#endif  // ZEL_VHD_JSON_OPTION_HPP
