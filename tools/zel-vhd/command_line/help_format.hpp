// The help of the tool and its commands, wrapped to 80 columns: CLI11 prints each
// description on one line, however long.
#ifndef ZEL_VHD_HELP_FORMAT_HPP
#define ZEL_VHD_HELP_FORMAT_HPP

#include <CLI/CLI.hpp>
#include <cstddef>
#include <memory>
#include <string>

// The width that help and usage lines keep within.
constexpr std::size_t help_width = 80;

// `text` broken at spaces into lines of at most `width` columns (a word longer than
// that stands alone), joined by '\n'. Line breaks in `text` are kept.
std::string wrapped(const std::string& text, std::size_t width);

class help_formatter : public CLI::Formatter {
 public:
  // `files_usage`, when not empty, is how the positional option named FILES shows in the
  // usage line and the list of positionals ("IMAGE... OUTPUT"): CLI11 gives every
  // positional argument to a first one that takes many, so convert and mount take their
  // images and their last argument as one list.
  explicit help_formatter(std::string files_usage = "");

  std::string make_description(const CLI::App* app) const override;
  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_option_name(const CLI::Option* option, bool is_positional) const override;
  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_option_desc(const CLI::Option* option) const override;
  std::string make_option_usage(const CLI::Option* option) const override;

 private:
  bool is_files(const CLI::Option* option) const;

  std::string files_usage;
};

// Gives `app` a help_formatter (with `files_usage`, as above).
void use_help_format(CLI::App& app, const std::string& files_usage = "");

// The usage line of `app`, as its help shows it: "Usage: zel-vhd convert [OPTIONS] ...".
std::string usage_line(const CLI::App& app);

#endif  // ZEL_VHD_HELP_FORMAT_HPP
