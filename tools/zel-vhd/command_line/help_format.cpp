/*
 * Shapes CLI11's help text so that its lines keep within a fixed width. A formatter subclass
 * overrides the pieces in which descriptions, option names and values are made, and wraps the text
 * before the library lays it out. Text shown beside a name is wrapped to the full width less the
 * name column; an app's own description gets the full width. One free function installs the
 * formatter on an app, and another asks an app's formatter for its usage line alone.
 */
#include "command_line/help_format.hpp"

#include <sstream>

namespace {

// Options and commands are named in a column this wide; descriptions follow it.
constexpr std::size_t name_column = 24;

// Fills lines greedily. Reading by words folds runs of blanks into one space and drops
// indentation. With width 10, "aaaa bbbb cc" keeps the first two words together (4 + 1 + 4 = 9),
// then breaks, as 9 + 1 + 2 is 12.
std::string wrapped_paragraph(const std::string& text, std::size_t width) {
  std::istringstream words(text);
  std::string out, line, word;
  while (words >> word) {
    // An empty line takes any word, so one longer than the width does not leave a blank line
    // before it.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

}  // namespace

std::string wrapped(const std::string& text, std::size_t width) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // On the last paragraph end is npos, and substr() cuts the huge count down to what is left. A
    // text ending in a newline gives an empty last paragraph, so that newline is kept.
    out += wrapped_paragraph(text.substr(start, end - start), width);
    if (end == std::string::npos) return out;
    out += "\n";
    start = end + 1;
  }
}

help_formatter::help_formatter(std::string files_usage) : files_usage(std::move(files_usage)) {
  column_width(name_column);
}

std::string help_formatter::make_description(const CLI::App* app) const {
  const std::string text = app->get_description();
  return text.empty() ? std::string() : wrapped(text, help_width) + "\n\n";
}

std::string help_formatter::make_subcommand(const CLI::App* sub) const {
  std::ostringstream out;
  CLI::detail::format_help(out, sub->get_display_name(),
                           wrapped(sub->get_description(), help_width - name_column), name_column);
  return out.str();
}

std::string help_formatter::make_option_name(const CLI::Option* option, bool is_positional) const {
  if (is_files(option)) return files_usage;
  return CLI::Formatter::make_option_name(option, is_positional);
}

std::string help_formatter::make_option_opts(const CLI::Option* option) const {
  // A positional shows by its name alone; an option with a value by its name and the
  // value's kind ("--offset BYTES"), with its default and its variable.
  if (option->get_positional()) return "";
  std::string out;
  // A type size of 0 marks a flag, which takes no value and so shows no kind.
  if (option->get_type_size() != 0 && !option->get_type_name().empty()) {
    out += " " + option->get_type_name();
  }
  if (!option->get_envname().empty()) out += " (or $" + option->get_envname() + ")";
  return out;
}

std::string help_formatter::make_option_desc(const CLI::Option* option) const {
  std::string text = option->get_description();
  if (!option->get_default_str().empty()) text += " (default " + option->get_default_str() + ")";
  // CLI11 puts the description beside the name column and indents each further line.
  return wrapped(text, help_width - name_column);
}

std::string help_formatter::make_option_usage(const CLI::Option* option) const {
  if (is_files(option)) return files_usage;
  return CLI::Formatter::make_option_usage(option);
}

bool help_formatter::is_files(const CLI::Option* option) const {
  // With an empty files_usage no option matches, and CLI11's own naming applies even to one called
  // FILES.
  return !files_usage.empty() && option->get_positional() && option->get_name() == "FILES";
}

void use_help_format(CLI::App& app, const std::string& files_usage) {
  app.formatter(std::make_shared<help_formatter>(files_usage));
}

std::string usage_line(const CLI::App& app) {
  std::string name = app.get_name();
  // Puts each ancestor's name in front, so a subcommand shows as it is typed: "convert" becomes
  // "zel-vhd convert".
  for (const CLI::App* parent = app.get_parent(); parent != nullptr;
       parent = parent->get_parent()) {
    name = parent->get_name() + " " + name;
  }
  // make_usage() belongs to CLI::Formatter, not to the base type that an app holds, hence the
  // cast; a formatter of another kind falls back to CLI11's standard one.
  if (const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter())) {
    return formatter->make_usage(&app, name);
  }
  return CLI::Formatter().make_usage(&app, name);
}
