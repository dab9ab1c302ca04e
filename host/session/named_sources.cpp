#include "host/session/named_sources.hpp"

#include "host/io/remote/url_stream.hpp"

namespace zel_host {

bool is_url(const std::string& name) {
  return name.compare(0, 7, "http://") == 0 || name.compare(0, 8, "https://") == 0;
}

std::vector<image_source> named_sources(const std::vector<std::string>& names,
                                        const curl_options& web) {
  std::vector<image_source> sources;
  for (const std::string& name : names) {
    if (!is_url(name)) {
      sources.push_back(file_sources({name}).front());
      continue;
    }
    sources.push_back(
        {redacted_url(name), [name, web](read_failure_log* failures) -> owned<zel::rwb> {
           return url_stream::open(name, web, failures);
         }});
  }
  return sources;
}

}  // namespace zel_host
