// How the tool reads images named by URL: the options --header, --cacert and --timeout,
// which every command that takes images shares.
#ifndef ZEL_VHD_WEB_OPTIONS_HPP
#define ZEL_VHD_WEB_OPTIONS_HPP

#include <CLI/CLI.hpp>

#include "host/io/remote/curl_source.hpp"

// The options as the command line set them; read once it has been parsed.
const zel_host::curl_options& web_options();

// Adds the options to `tool`, for its commands to take.
void add_web_options(CLI::App& tool);

#endif  // ZEL_VHD_WEB_OPTIONS_HPP
