#include "zel/plugins/vhd/log_sink_scope.hpp"

#include <boost/format.hpp>
#include <exception>
#include <locale>
#include <string>

zel::log_sink* current_log_sink = nullptr;

log_sink_scope::log_sink_scope(zel::log_sink* sink) : previous(current_log_sink) {
  current_log_sink = sink;
}

log_sink_scope::~log_sink_scope() { current_log_sink = previous; }

void log_exception(const char* file, std::uint32_t line, const char* message) {
  try {
    // The classic locale keeps the line number free of digit grouping whatever
    // locale the host installed.
    boost::format line_format("Exception in %1%(%2%): %3%\n", std::locale::classic());
    const std::string text = (line_format % file % line % message).str();
    if (current_log_sink != nullptr) current_log_sink->write(text.c_str());
  } catch (const std::exception&) {
    // The report is lost; the caller still answers null.
  }
}
