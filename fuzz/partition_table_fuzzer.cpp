// Fuzzes the partition table reader over a disk whose bytes are the input (its size is
// the input's: the GPT backup header is read from the input's last sector).
#include "fuzz_check.hpp"
#include "fuzz_host.hpp"
#include "host/partitions/partition_table.hpp"

namespace {

using fuzz::check;

// What the reader promises of every table it answers, whatever the disk held.
void check_table(const zel_host::partition_table& table, std::uint64_t size) {
  check(table.kind != zel_host::table_kind::none || table.partitions.empty(),
        "a disk without a table has no partitions");
  const zel_host::partition* extended = nullptr;
  unsigned last_number = 0;
  for (const zel_host::partition& part : table.partitions) {
    check(part.number > last_number, "partitions come in the order of their numbers");
    last_number = part.number;
    check(part.length > 0, "no partition is empty");
    check(part.first_byte <= size && part.length <= size - part.first_byte,
          "every partition lies within the disk");
    // Logical partitions come from the first extended partition; a second one is
    // listed but not followed.
    if (part.extended && extended == nullptr) extended = &part;
    if (part.number >= 5 && table.kind == zel_host::table_kind::mbr) {
      check(extended != nullptr && part.first_byte >= extended->first_byte &&
                part.first_byte + part.length <= extended->first_byte + extended->length,
            "a logical partition lies within its extended partition");
    }
  }
  for (const zel_host::partition& a : table.partitions) {
    for (const zel_host::partition& b : table.partitions) {
      if (&a == &b || a.extended || b.extended) continue;
      check(a.first_byte + a.length <= b.first_byte || b.first_byte + b.length <= a.first_byte,
            "no two data partitions overlap");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::host_ledger ledger;
  ledger.recording = false;
  auto* disk = new fuzz::input_stream(fuzz::bytes(data, data + size), "disk", ledger);
  check_table(zel_host::read_partition_table(*disk), size);
  // The MBR, one read per extended boot record at most, and a GPT's two headers and
  // two entry arrays (with the protective MBR check of sector 1).
  check(ledger.reads <= 1 + zel_host::max_logical_partitions + 5,
        "no record is read twice, no chain followed past its limit");
  disk->destroy();
  check(ledger.live == 0, "the disk is destroyed");
  return 0;
}
