// What a host hands to a module's open(): a list of host streams, usually files.
#ifndef ZEL_HOST_SESSION_STREAM_OPEN_INFO_HPP
#define ZEL_HOST_SESSION_STREAM_OPEN_INFO_HPP

#include <string>
#include <vector>

#include "host/io/read_failure.hpp"
#include "host/owned.hpp"
#include "zel/open_info.hpp"

namespace zel_host {

// Offers its streams, in the order given, to whoever calls streams(). The first call
// hands them all over to the enumerator it returns, which yields each once and
// destroys those it never yielded; later calls return an enumerator that yields
// nothing. streams() answers null only when its enumerator cannot be allocated.
// Streams not yet handed over are destroyed with the open_info.
class stream_open_info final : public zel::open_info {
 public:
  static owned<stream_open_info> make(std::vector<owned<zel::rwb>> streams);

  void destroy() override;
  zel::enumerator<zel::rwb>* streams() override;

 private:
  explicit stream_open_info(std::vector<owned<zel::rwb>> streams);
  ~stream_open_info() = default;

  std::vector<owned<zel::rwb>> offered;
};

// An open_info over file streams of `paths`, in that order. Every file is opened
// before it returns, so a missing or unusable file is reported here, by the
// zel_host::error of file_stream::open(), and not silently left out by the module.
// The streams record their failed reads in `failures` too, unless it is null; it must
// then outlive them.
owned<zel::open_info> open_files(const std::vector<std::string>& paths,
                                 read_failure_log* failures = nullptr);

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_STREAM_OPEN_INFO_HPP
