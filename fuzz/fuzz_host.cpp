/*
 * Streams, lists and open infos raise the shared ledger's live count when made and lower it in
 * destroy(), so the ledger must outlive them. Ownership passes down: streams() gives up the list,
 * next() each stream. A read is recorded and counted before a fault or its range can refuse it.
 */
#include "fuzz_host.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "fuzz_check.hpp"
#include "host/io/unit_range.hpp"

namespace fuzz {

input_stream::input_stream(bytes contents, std::string name, host_ledger& ledger, host_fault fault)
    : contents(std::move(contents)), name(std::move(name)), ledger(ledger), fault(fault) {
  ++ledger.live;
}

void input_stream::destroy() {
  --ledger.live;
  delete this;
}

void input_stream::record(host_call call) {
  if (ledger.recording) ledger.calls.push_back(call);
}

void input_stream::set_unit(std::uint32_t unit) {
  record({'u', 0, 0, unit});
  current_unit = unit;
}

bool input_stream::read(std::uint64_t position, void* buffer, std::uint32_t count) {
  record({'r', position, count, current_unit});
  ++ledger.reads;
  // The count advances only while a fault is armed, and includes refused ranges. With fault.read
  // at 5, the sixth read alone is hit.
  if (fault.what != host_fault::kind::none && fault.read == reads++) {
    if (fault.what == host_fault::kind::raise) throw std::runtime_error("host read failed");
    return false;
  }
  std::uint64_t start = 0, length = 0;
  if (!zel_host::unit_range_within(position, count, current_unit, contents.size(), start, length)) {
    return false;
  }
  if (length > 0) std::memcpy(buffer, contents.data() + start, length);
  return true;
}

std::uint64_t input_stream::size() {
  record({'s', 0, 0, current_unit});
  return contents.size();
}

stream_list::stream_list(std::vector<zel::rwb*> streams, host_ledger& ledger)
    : streams(std::move(streams)), ledger(ledger) {
  ++ledger.live;
}

void stream_list::destroy() {
  // Streams below handed now belong to the caller of next(): with 3 streams and handed at 1, only
  // indexes 1 and 2 are destroyed.
  for (std::size_t index = handed; index < streams.size(); ++index) streams[index]->destroy();
  --ledger.live;
  delete this;
}

zel::rwb* stream_list::next() { return handed < streams.size() ? streams[handed++] : nullptr; }

input_open_info::input_open_info(stream_list* list, host_ledger& ledger)
    : list(list), ledger(ledger) {
  ++ledger.live;
}

void input_open_info::destroy() {
  if (list != nullptr) list->destroy();
  --ledger.live;
  delete this;
}

// Leaving null behind keeps destroy() from destroying a list already given away.
zel::enumerator<zel::rwb>* input_open_info::streams() { return std::exchange(list, nullptr); }

void checking_log_sink::write(const char* text) {
  check(text != nullptr, "a log line is never null");
  // Finds the first line feed, so text with a second line fails, as does an empty string.
  const char* line_end = std::strchr(text, '\n');
  check(line_end != nullptr && line_end[1] == '\0', "a log line is one line ending in a line feed");
  ++lines;
}

}  // namespace fuzz
