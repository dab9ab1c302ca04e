/*
 * Passes ownership of host streams to a module step by step. The list moves from the caller into
 * the open_info, then, on the first streams() call that can allocate, into an enumerator, and from
 * there one stream per next() to whoever asks.
 */
#include "host/session/stream_open_info.hpp"

#include <new>
#include <utility>

#include "host/io/file_stream.hpp"

namespace zel_host {

namespace {

class stream_enumerator final : public zel::enumerator<zel::rwb> {
 public:
  explicit stream_enumerator(std::vector<owned<zel::rwb>>&& streams)
      : streams(std::move(streams)) {}

  void destroy() override { delete this; }

  zel::rwb* next() override {
    if (position == streams.size()) return nullptr;
    // The slot gives up its stream, so the caller now owns it and the enumerator's end destroys
    // just the streams not reached.
    return streams[position++].release();
  }

 private:
  ~stream_enumerator() = default;

  std::vector<owned<zel::rwb>> streams;
  std::size_t position = 0;
};

}  // namespace

owned<stream_open_info> stream_open_info::make(std::vector<owned<zel::rwb>> streams) {
  return owned<stream_open_info>(new stream_open_info(std::move(streams)));
}

stream_open_info::stream_open_info(std::vector<owned<zel::rwb>> streams)
    : offered(std::move(streams)) {}

void stream_open_info::destroy() { delete this; }

zel::enumerator<zel::rwb>* stream_open_info::streams() {
  // Nothing may be thrown at the module. The allocation comes before the streams
  // move, so a failed one answers null and keeps them here.
  auto* handed = new (std::nothrow) stream_enumerator(std::move(offered));
  if (handed != nullptr) offered.clear();
  return handed;
}

owned<zel::open_info> open_files(const std::vector<std::string>& paths,
                                 read_failure_log* failures) {
  std::vector<owned<zel::rwb>> streams;
  streams.reserve(paths.size());
  // When one open throws, the streams opened before it are destroyed with the local list.
  for (const std::string& path : paths) streams.push_back(file_stream::open(path, failures));
  return stream_open_info::make(std::move(streams));
}

}  // namespace zel_host
