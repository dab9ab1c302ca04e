// The images a user names, each a file's path or a URL, as the sources an opened_set
// opens.
#ifndef ZEL_HOST_SESSION_NAMED_SOURCES_HPP
#define ZEL_HOST_SESSION_NAMED_SOURCES_HPP

#include <string>
#include <vector>

#include "host/io/remote/curl_source.hpp"
#include "host/session/opened_set.hpp"

namespace zel_host {

// True for a name that begins with http:// or https://: an object on a web server.
bool is_url(const std::string& name);

// Image sources in the order named: a URL read from its web server with `web`
// (host/io/remote/url_stream.hpp), named in messages without the user and password it
// may hold; any other name a file, as file_sources() makes it. The first open() of a
// URL's source opens it (a first request, then its connections) and throws
// zel_host::error when the server cannot be reached or refuses it; the streams of later
// ones share what it opened, for as long as the source lives.
std::vector<image_source> named_sources(const std::vector<std::string>& names,
                                        const curl_options& web);

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_NAMED_SOURCES_HPP
