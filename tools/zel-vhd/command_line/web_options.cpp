/*
 * Holds one set of web settings for the whole process, created on first use. The options are bound
 * straight to its fields, so parsing the command line fills it, and readers get the same object as
 * const.
 */
#include "command_line/web_options.hpp"

namespace {

zel_host::curl_options& settings() {
  static zel_host::curl_options options;
  return options;
}

}  // namespace

const zel_host::curl_options& web_options() { return settings(); }

void add_web_options(CLI::App& tool) {
  zel_host::curl_options& options = settings();
  // Each --header takes one value only, so the words after it are left for the images.
  tool.add_option("--header", options.headers,
                  "A header for every request of an image named by URL, such as a token "
                  "(repeat for more); its value is never shown")
      ->type_name("'NAME: VALUE'")
      ->allow_extra_args(false);
  tool.add_option("--cacert", options.ca_file,
                  "Certificate authorities (PEM) to check HTTPS servers with, instead of "
                  "the system's")
      ->type_name("FILE");
  // The default shown in the help is the field's value at this moment, before parsing changes it.
  tool.add_option("--timeout", options.timeout_seconds,
                  "Seconds without a byte from a web server before a read fails (0: wait "
                  "for ever)")
      ->type_name("SECONDS")
      ->capture_default_str();
}
