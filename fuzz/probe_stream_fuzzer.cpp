// Fuzzes the probe and the virtual disk stream over one host stream that serves the
// input's image. Input: read requests (see fuzz_input.hpp), then the image's bytes.
#include <cstring>

#include "disk_reads.hpp"
#include "fuzz_check.hpp"
#include "fuzz_host.hpp"
#include "fuzz_input.hpp"
#include "zel/plugins/vhd/probe_vhd.hpp"
#include "zel/plugins/vhd/rwb_impl.hpp"

namespace {

using fuzz::check;

// The calls that probe_vhd.hpp allows: size(); below 1024 bytes nothing else; then
// set_unit(1) and at most three reads.
void check_probe_calls(const std::vector<fuzz::host_call>& calls, std::uint64_t size) {
  check(!calls.empty() && calls[0].operation == 's', "the probe asks the size first");
  if (size < 2 * vhd_sector_size) {
    check(calls.size() == 1, "a stream under 1024 bytes gets no call after size()");
    return;
  }
  check(calls.size() >= 2 && calls[1].operation == 'u' && calls[1].unit == 1,
        "the probe sets the unit to 1 byte after size()");
  check(calls.size() <= 5, "the probe reads at most three times");
  for (std::size_t index = 2; index < calls.size(); ++index) {
    check(calls[index].operation == 'r', "the probe only reads after set_unit");
  }
}

// What an accepted record must hold, by the checks the probe makes; a fixed image
// leaves the record's dynamic header as it was.
void check_accepted(const vhd_info& record, const vhd_info& before) {
  const vhd_footer& footer = record.footer;
  check(std::memcmp(footer.cookie, vhd_cookie, vhd_cookie_size) == 0, "accepted: cookie");
  check(footer.format_version == vhd_format_version, "accepted: version 1.0");
  check((footer.features & vhd_feature_reserved) != 0, "accepted: the reserved feature bit");
  check(footer.disk_type == vhd_disk_type_fixed || footer.disk_type == vhd_disk_type_dynamic,
        "accepted: a fixed or dynamic disk");
  check(record.stream != nullptr, "accepted: the record holds the stream");
  check(footer.disk_type == vhd_disk_type_dynamic ||
            std::memcmp(&record.dynamic_header, &before.dynamic_header,
                        sizeof before.dynamic_header) == 0,
        "accepted fixed: the dynamic header is left as it was");
}

// Reads the accepted image's disk as the input asks, then destroys the disk.
void read_disk(const vhd_info& record, const fuzz::bytes& image,
               const std::vector<fuzz::read_request>& requests, const fuzz::host_ledger& ledger) {
  zel::rwb* disk = new rwb_impl(record);
  check(disk->native_unit() == vhd_sector_size, "a disk's native unit is one sector");
  fuzz::read_expectations expectations;
  if (record.footer.disk_type == vhd_disk_type_fixed) {
    expectations.fixed_image = &image;
  } else {
    expectations.dynamic_host = &ledger;
  }
  for (const fuzz::read_request& request : requests) {
    fuzz::exercise_read(*disk, request, expectations);
  }
  disk->destroy();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input_reader input(data, size);
  const std::vector<fuzz::read_request> requests = input.requests();
  const fuzz::bytes image = input.rest();
  fuzz::host_ledger ledger;
  zel::rwb* stream = new fuzz::input_stream(image, "fuzz input", ledger);
  {
    // A record that is not zero, so that a rejected probe that touched it shows.
    vhd_info record;
    std::memset(&record.footer, 0xA5, sizeof record.footer);
    std::memset(&record.dynamic_header, 0x5A, sizeof record.dynamic_header);
    const vhd_info before = record;
    const bool accepted = probe_vhd(make_handle(stream), record);
    check_probe_calls(ledger.calls, image.size());
    ledger.recording = false;
    if (accepted) {
      check_accepted(record, before);
      read_disk(record, image, requests, ledger);
    } else {
      check(std::memcmp(&record.footer, &before.footer, sizeof before.footer) == 0 &&
                std::memcmp(&record.dynamic_header, &before.dynamic_header,
                            sizeof before.dynamic_header) == 0 &&
                record.stream == nullptr,
            "a rejected probe leaves the record as it was");
      check(ledger.live == 0, "a rejected stream is destroyed with its last handle");
    }
  }
  check(ledger.live == 0, "the host stream goes with the last record and disk that hold it");
  return 0;
}
