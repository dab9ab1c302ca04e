// Names from outside (file names, export names, what an image holds) in what the hosts
// print and log: a name is bytes, and a newline or an escape sequence in it must not
// start a line of its own or drive the terminal of whoever reads the output or the log.
#ifndef ZEL_HOST_TEXT_PRINTABLE_HPP
#define ZEL_HOST_TEXT_PRINTABLE_HPP

#include <string>

namespace zel_host {

// `text` safe to show on a terminal and unmistakable, and always well-formed UTF-8: a
// backslash as \\, \n, \t and \r as such, other control characters (C0 and DEL) and
// bytes that are not UTF-8 as \xHH, the C1 controls U+0080 to U+009F as \u0080 to
// \u009f; all else unchanged.
std::string printable(const std::string& text);

// One escape: `value` written by `format`, a printf format with one conversion of an
// unsigned value, such as "\\x%02x" or "\\u%04x"; at most 7 characters.
std::string escape(const char* format, unsigned value);

}  // namespace zel_host

#endif  // ZEL_HOST_TEXT_PRINTABLE_HPP
