#include "host/session/named_sources.hpp"

#include <memory>
#include <mutex>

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
    // The module's stream and the host's own look share one cache: one set of
    // connections, opened once, and what one reads (the table) serves the other.
    struct shared_cache {
      std::mutex opening;
      std::shared_ptr<readahead_cache> cache;
    };
    sources.push_back({redacted_url(name),
                       [name, web, shared = std::make_shared<shared_cache>()](
                           read_failure_log* failures) -> owned<zel::rwb> {
                         const std::lock_guard<std::mutex> once(shared->opening);
                         if (!shared->cache) shared->cache = url_stream::open_cache(name, web);
                         return url_stream::over(shared->cache, redacted_url(name), failures);
                       }});
  }
  return sources;
}

}  // namespace zel_host
