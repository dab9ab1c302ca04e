// How messages show a name or a value that came from outside (a file, an image, an
// option's value): in single quotes.
#ifndef ZEL_HOST_QUOTED_HPP
#define ZEL_HOST_QUOTED_HPP

#include <string>

namespace zel_host {

// `name` in single quotes, as it stands. Escaping what a terminal or a log must not
// receive is for the place that prints the whole message.
inline std::string quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace zel_host

#endif  // ZEL_HOST_QUOTED_HPP
