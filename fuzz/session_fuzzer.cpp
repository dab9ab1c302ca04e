// Fuzzes whole host sessions through the module's entry points: open() over up to three
// host streams, the image enumerator, the item, one or two passes over its streams and
// reads of every disk, with the objects destroyed in an order the input chooses and,
// if it asks, a host read that fails or raises. Every host object must be destroyed
// exactly once, none used after its destroy.
//
// Input: image count - 1 (mod 3), flags, the stream and read index of the host fault,
// read requests (see fuzz_input.hpp), the length of every image but the last (u32),
// then the images' bytes; the last image takes what is left.
#include <stdexcept>
#include <string>

#include "disk_reads.hpp"
#include "fuzz_check.hpp"
#include "fuzz_host.hpp"
#include "fuzz_input.hpp"
#include "zel/plugins/vhd/entry_points.hpp"

namespace {

using fuzz::check;

enum flag : std::uint8_t {
  no_log_sink = 1 << 0,
  no_stream_enumerator = 1 << 1,    // the open_info offers nothing
  images_destroyed_first = 1 << 2,  // the image enumerator goes before the item is used
  item_destroyed_before_reads = 1 << 3,
  second_pass = 1 << 4,  // the item's streams are enumerated twice
  disks_destroyed_last_first = 1 << 5,
  fault_fails = 1 << 6,   // the chosen host read answers false
  fault_raises = 1 << 7,  // the chosen host read raises (wins over fault_fails)
};

struct session_input {
  std::uint8_t flags = 0;
  fuzz::host_fault fault;
  std::size_t fault_stream = 0;
  std::vector<fuzz::read_request> requests;
  std::vector<fuzz::bytes> images;
};

session_input parse(const std::uint8_t* data, std::size_t size) {
  fuzz::input_reader input(data, size);
  session_input session;
  const std::size_t image_count = 1 + input.u8() % 3;
  session.flags = input.u8();
  session.fault_stream = input.u8() % image_count;
  session.fault.read = input.u8();
  if (session.flags & fault_raises) {
    session.fault.what = fuzz::host_fault::kind::raise;
  } else if (session.flags & fault_fails) {
    session.fault.what = fuzz::host_fault::kind::fail;
  }
  session.requests = input.requests();
  std::vector<std::uint32_t> lengths;
  for (std::size_t index = 1; index < image_count; ++index) lengths.push_back(input.u32());
  for (std::uint32_t length : lengths) session.images.push_back(input.take(length));
  session.images.push_back(input.rest());
  return session;
}

zel::open_info* make_host(const session_input& session, fuzz::host_ledger& ledger) {
  if (session.flags & no_stream_enumerator) return new fuzz::input_open_info(nullptr, ledger);
  std::vector<zel::rwb*> streams;
  for (std::size_t index = 0; index < session.images.size(); ++index) {
    const fuzz::host_fault fault =
        index == session.fault_stream ? session.fault : fuzz::host_fault{};
    streams.push_back(new fuzz::input_stream(session.images[index],
                                             "image " + std::to_string(index), ledger, fault));
  }
  return new fuzz::input_open_info(new fuzz::stream_list(streams, ledger), ledger);
}

// One pass over the item's streams; the enumerator is destroyed before the item.
std::vector<zel::rwb*> take_disks(zel::item& item, std::size_t image_count) {
  zel::enumerator<zel::rwb>* streams = item.streams();
  check(streams != nullptr, "an item gives a stream enumerator");
  std::vector<zel::rwb*> disks;
  while (zel::rwb* disk = streams->next()) disks.push_back(disk);
  check(!disks.empty() && disks.size() <= image_count, "a disk per accepted image");
  check(streams->next() == nullptr, "a drained stream enumerator answers null again");
  streams->destroy();
  return disks;
}

// The host sees a raised host read come back out of read(); anything else is a fault.
void read_disk(zel::rwb& disk, const fuzz::read_request& request, bool fault_armed) {
  check(disk.origin() != nullptr, "a disk forwards its host stream's origin");
  check(disk.native_unit() == 512, "a disk's native unit is one sector");
  fuzz::read_expectations expectations;
  expectations.unit_independent = !fault_armed;
  try {
    fuzz::exercise_read(disk, request, expectations);
  } catch (const std::runtime_error&) {
    check(fault_armed, "read raises only what the host raised");
  }
}

void run_session(const session_input& session, fuzz::host_ledger& ledger) {
  fuzz::checking_log_sink log;
  zel::log_sink* sink = (session.flags & no_log_sink) ? nullptr : &log;
  zel::enumerator<zel::item>* images = open(make_host(session, ledger), sink);
  if (images == nullptr) {
    check(sink == nullptr || log.lines == 1, "a failed open writes one log line");
    return;
  }
  zel::item* item = images->next();
  check(item != nullptr, "an opened set yields its item");
  check(images->next() == nullptr, "the image enumerator yields one item");
  if (session.flags & images_destroyed_first) images->destroy();
  check(item->name() != nullptr, "an item has a name");

  std::vector<zel::rwb*> disks = take_disks(*item, session.images.size());
  if (session.flags & second_pass) {
    const std::vector<zel::rwb*> more = take_disks(*item, session.images.size());
    check(more.size() == disks.size(), "every pass yields the same disks");
    disks.insert(disks.end(), more.begin(), more.end());
  }
  if (session.flags & item_destroyed_before_reads) item->destroy();

  const bool fault_armed = session.fault.what != fuzz::host_fault::kind::none;
  for (std::size_t index = 0; index < session.requests.size(); ++index) {
    read_disk(*disks[index % disks.size()], session.requests[index], fault_armed);
  }
  if (session.flags & disks_destroyed_last_first) {
    for (auto disk = disks.rbegin(); disk != disks.rend(); ++disk) (*disk)->destroy();
  } else {
    for (zel::rwb* disk : disks) disk->destroy();
  }
  if (!(session.flags & item_destroyed_before_reads)) item->destroy();
  if (!(session.flags & images_destroyed_first)) images->destroy();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  load();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const session_input session = parse(data, size);
  fuzz::host_ledger ledger;
  ledger.recording = false;
  run_session(session, ledger);
  check(ledger.live == 0, "every host object is destroyed once the session ends");
  return 0;
}
