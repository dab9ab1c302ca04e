#include "zel/plugins/vhd/log_sink_scope.hpp"

#include <boost/format.hpp>
#include <cstring>
#include <exception>
#include <locale>
#include <string>

zel::log_sink* current_log_sink = nullptr;

namespace {

constexpr char line_format_text[] = "Exception in %1%(%2%): %3%\n";
// The format's characters other than its three three-character directives.
constexpr std::size_t line_format_fixed = sizeof line_format_text - 1 - 3 * 3;

std::size_t decimal_digits(std::uint32_t value) {
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

}  // namespace

log_sink_scope::log_sink_scope(zel::log_sink* sink) : previous(current_log_sink) {
  current_log_sink = sink;
}

log_sink_scope::~log_sink_scope() { current_log_sink = previous; }

void log_exception(const char* file, std::uint32_t line, const char* message) {
  try {
    // The classic locale keeps the line number free of digit grouping whatever
    // locale the host installed.
    boost::format line_format(line_format_text, std::locale::classic());
    const std::string text = (line_format % file % line % message).str();
    // The format library writes each argument through a stream that swallows a
    // failure to allocate and leaves the argument out: such a torn line is shorter
    // than the whole one, and is lost like a line that could not be built.
    const std::size_t whole =
        line_format_fixed + std::strlen(file) + decimal_digits(line) + std::strlen(message);
    if (text.size() != whole) return;
    if (current_log_sink != nullptr) current_log_sink->write(text.c_str());
  } catch (const std::exception&) {
    // The report is lost; the caller still answers null.
  }
}
