// The partition table reader on disks in memory: tables made by sfdisk, then damaged
// byte by byte, one case per way a table can mislead a reader.
#include "host/partitions/partition_table.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "host/partitions/crc32.hpp"
#include "partitioned_disk.hpp"
#include "recording_host.hpp"
#include "scratch_dir.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;
using zel_host::table_kind;

constexpr std::uint64_t sector = 512;
// 16 MiB is 32768 sectors, so last_sector is 32767, the number that the expected sentences about
// the backup GPT header spell out. A change of the disk size has to be carried into those
// sentences too.
constexpr std::uint64_t disk_size = 16 * mib;
constexpr std::uint64_t last_sector = disk_size / sector - 1;

// Primary partitions 1 to 4, number 2 extended and holding logical partitions 5 to 7.
const char* const mbr_script =
    "label: dos\n"
    "start=2048, size=1MiB, type=83, bootable\n"
    "size=8MiB, type=5\n"
    "size=1MiB, type=c\n"
    "size=1MiB, type=83\n"
    "size=1MiB, type=83\n"
    "size=1MiB, type=83\n"
    "size=1MiB, type=82\n";
// No start sectors are given, so sfdisk places the three partitions itself. The letters L, S and U
// are its shortcuts for the Linux, swap and EFI types, which the test of names and GUIDs expects
// back.
const char* const gpt_script =
    "label: gpt\n"
    "size=2MiB, type=L, name=first\n"
    "size=2MiB, type=S, name=second\n"
    "size=2MiB, type=U, name=third\n";

// Runs sfdisk once per script and keeps the result for later calls. The map is keyed by the
// pointer, not by the text, which works because the callers pass the two script constants. A
// reference into a std::map stays valid when other entries are added, so returning one is enough;
// a caller that wants to change the disk must copy it first.
const bytes& sfdisk_disk(const char* script) {
  static std::map<const char*, bytes> made;
  bytes& disk = made[script];
  if (disk.empty()) {
    const scratch_dir files;
    make_partitioned_disk(files.path("disk.raw"), disk_size, script);
    disk = read_file(files.path("disk.raw"));
  }
  return disk;
}

// Byte poking, at byte offsets of the disk.
std::uint64_t get_le(const bytes& disk, std::uint64_t at, int width) {
  // Starts at the highest byte and shifts it up, as the lowest is stored first: the bytes 00 08 00
  // 00 give 0x0800, sector 2048.
  std::uint64_t value = 0;
  for (int index = width - 1; index >= 0; --index) value = value << 8 | disk[at + index];
  return value;
}
// Writes the low `width` bytes of the value and drops higher ones; the bytes after the field stay
// as they are.
void set_le(bytes& disk, std::uint64_t at, int width, std::uint64_t value) {
  for (int index = 0; index < width; ++index) disk[at + index] = (value >> (8 * index)) & 0xFF;
}

// MBR and EBR entries: slot `slot` of the record in sector `record`.
std::uint64_t entry(std::uint64_t record, int slot) { return record * sector + 446 + 16 * slot; }
// Relies on the script making partition 2 the extended one: slot 1 of sector 0, whose start sector
// is the 4-byte field at offset 8 of the entry.
std::uint64_t extended_start(const bytes& disk) { return get_le(disk, entry(0, 1) + 8, 4); }
// The sector of the EBR number `index` (0: the first) in the chain.
std::uint64_t ebr(const bytes& disk, int index) {
  // Links count from the start of the extended partition, not from the record that holds them, so
  // base is added anew at each step. A link of 0 therefore leads back to the first record, which
  // is how the looping case is made.
  const std::uint64_t base = extended_start(disk);
  std::uint64_t record = base;
  for (int link = 0; link < index; ++link) record = base + get_le(disk, entry(record, 1) + 8, 4);
  return record;
}

// GPT headers and entries; the CRCs made right again after a change.
constexpr std::uint64_t primary = sector;
// The backup header sits in the disk's last sector, here at byte 32767 * 512 = 16776704.
constexpr std::uint64_t backup = last_sector * sector;
// `header` is the byte offset of a GPT header. Its field at 72 gives the first sector of that
// header's own entry array, so primary and backup lead to different copies of the same entry.
// Entries are taken to be 128 bytes long.
std::uint64_t gpt_entry(std::uint64_t header, const bytes& disk, int index) {
  return get_le(disk, header + 72, 8) * sector + 128 * index;
}
void fix_header_crc(bytes& disk, std::uint64_t header) {
  // The CRC covers the 92 header bytes with its own field counted as zero, so the field must be
  // cleared before the sum is taken.
  set_le(disk, header + 16, 4, 0);
  set_le(disk, header + 16, 4, zel_host::crc32(disk.data() + header, 92));
}
// The CRC of the entries is itself a header field, at offset 88 and so within the 92 summed bytes.
// The header's CRC has to be redone after it, or the header would be refused for its own checksum.
void fix_entries_crc(bytes& disk, std::uint64_t header) {
  const std::uint64_t array = get_le(disk, header + 72, 8) * sector;
  set_le(disk, header + 88, 4, zel_host::crc32(disk.data() + array, 128 * 128));
  fix_header_crc(disk, header);
}

// One way to damage a disk and what the reader must make of it. The damage is applied to a copy of
// the disk that the script gives.
struct damage_case {
  // Becomes part of the test's name, so it must be unique and hold letters, digits and underscores
  // only.
  const char* name;
  const char* script;
  std::function<void(bytes&)> damage;
  table_kind kind;
  // Compared in order, as the reader lists them; a partition refused as damaged is missing here
  // while the others keep their numbers.
  std::vector<unsigned> numbers;  // of the partitions listed
  // Each is part of one sentence of the damage reported; none expected when empty.
  std::vector<std::string> reported;
};

// GoogleTest finds this by argument type and shows the case's name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const damage_case& c, std::ostream* out) { *out << c.name; }

const damage_case cases[] = {
    {"sound_mbr", mbr_script, [](bytes&) {}, table_kind::mbr, {1, 2, 3, 4, 5, 6, 7}, {}},
    {"primary_past_the_end_of_the_disk",
     mbr_script,
     [](bytes& disk) { set_le(disk, entry(0, 2) + 12, 4, 0x7FFFFFFF); },
     table_kind::mbr,
     {1, 2, 4, 5, 6, 7},
     {"partition 3 reaches past the end of the disk"}},
    {"primaries_that_overlap",
     mbr_script,
     [](bytes& disk) { set_le(disk, entry(0, 3) + 8, 4, 2048); },
     table_kind::mbr,
     {1, 2, 3, 5, 6, 7},
     {"partition 4 overlaps partition 1"}},
    {"second_extended_partition",
     mbr_script,
     [](bytes& disk) { disk[entry(0, 3) + 4] = 0x05; },
     table_kind::mbr,
     {1, 2, 3, 4, 5, 6, 7},
     {"partition 4 is a second extended partition; only the first is read"}},
    {"ebr_chain_that_loops",
     mbr_script,
     [](bytes& disk) { set_le(disk, entry(ebr(disk, 1), 1) + 8, 4, 0); },
     table_kind::mbr,
     {1, 2, 3, 4, 5, 6},
     {"loops back to sector"}},
    {"ebr_linking_outside_the_extended_partition",
     mbr_script,
     [](bytes& disk) { set_le(disk, entry(ebr(disk, 0), 1) + 8, 4, 0x00FFFFFF); },
     table_kind::mbr,
     {1, 2, 3, 4, 5},
     {"outside the extended partition"}},
    {"logical_partition_outside_its_extended_partition",
     mbr_script,
     [](bytes& disk) { set_le(disk, entry(ebr(disk, 1), 0) + 8, 4, 0x100000); },
     table_kind::mbr,
     {1, 2, 3, 4, 5, 7},
     {"logical partition 6 lies outside"}},
    {"ebr_without_signature",
     mbr_script,
     [](bytes& disk) { disk[ebr(disk, 1) * sector + 510] = 0; },
     table_kind::mbr,
     {1, 2, 3, 4, 5},
     {"has no 0x55AA signature"}},
    {"ebr_chain_of_a_thousand_links",
     mbr_script,
     [](bytes& disk) {
       const std::uint64_t base = extended_start(disk);
       for (std::uint64_t link = 0; link < 1000; ++link) {
         // Overwrites the first 1000 sectors of the extended partition with one record each. Slot
         // 0 stays zero, so no record describes a logical partition and just the four primaries
         // are expected.
         const std::uint64_t record = base + link;
         std::fill(disk.begin() + record * sector, disk.begin() + (record + 1) * sector, 0);
         disk[record * sector + 510] = 0x55;
         disk[record * sector + 511] = 0xAA;
         disk[entry(record, 1) + 4] = 0x05;
         // The record at base + link points to base + link + 1. No sector repeats, so a check for
         // loops alone would not end the walk; the limit on links has to.
         set_le(disk, entry(record, 1) + 8, 4, link + 1);
         set_le(disk, entry(record, 1) + 12, 4, 1);
       }
     },
     table_kind::mbr,
     {1, 2, 3, 4},
     {"goes on past 256 links"}},
    {"boot_sector_of_a_file_system",
     mbr_script,
     [](bytes& disk) { disk[entry(0, 0)] = 0x12; },
     table_kind::none,
     {},
     {}},
    {"no_signature", mbr_script, [](bytes& disk) { disk[511] = 0; }, table_kind::none, {}, {}},

    {"sound_gpt", gpt_script, [](bytes&) {}, table_kind::gpt, {1, 2, 3}, {}},
    {"primary_header_crc_wrong",
     gpt_script,
     [](bytes& disk) { disk[primary + 60] ^= 1; },
     table_kind::gpt,
     {1, 2, 3},
     {"the primary GPT header is damaged: its CRC-32 does not match",
      "the backup GPT header at sector 32767 is used instead"}},
    {"primary_entry_array_crc_wrong",
     gpt_script,
     [](bytes& disk) { disk[gpt_entry(primary, disk, 0) + 56] ^= 1; },
     table_kind::gpt,
     {1, 2, 3},
     {"the CRC-32 of its entry array does not match", "is used instead"}},
    {"primary_header_in_another_place",
     gpt_script,
     [](bytes& disk) {
       // Offset 24 holds the header's own sector, 1 for the primary. With the CRC made right
       // again, the wrong place is what remains to refuse the header for.
       set_le(disk, primary + 24, 8, 5);
       fix_header_crc(disk, primary);
     },
     table_kind::gpt,
     {1, 2, 3},
     {"it names another sector as its own", "is used instead"}},
    {"primary_entry_size_impossible",
     gpt_script,
     [](bytes& disk) {
       // The CRC is redone so that the reader gets as far as judging the entry size, 100 instead
       // of 128.
       set_le(disk, primary + 84, 4, 100);
       fix_header_crc(disk, primary);
     },
     table_kind::gpt,
     {1, 2, 3},
     {"its entry size of 100 bytes is impossible"}},
    {"backup_header_damaged",
     gpt_script,
     [](bytes& disk) { disk[backup + 60] ^= 1; },
     table_kind::gpt,
     {1, 2, 3},
     {"the backup GPT header at sector 32767 is damaged"}},
    {"both_headers_damaged",
     gpt_script,
     [](bytes& disk) {
       // Offset 60 lies in the disk's GUID, so a flipped bit there upsets nothing but the CRC.
       // With both headers hit there is no fallback: the kind is still GPT, but no partition is
       // listed.
       disk[primary + 60] ^= 1;
       disk[backup + 60] ^= 1;
     },
     table_kind::gpt,
     {},
     {"the primary GPT header is damaged", "is damaged too"}},
    {"millions_of_entries",
     gpt_script,
     [](bytes& disk) {
       // Both headers make the claim, or the backup would serve. 4000000 entries of 128 bytes are
       // 512000000 bytes, far more than the 16 MiB disk holds.
       for (const std::uint64_t header : {primary, backup}) {
         set_le(disk, header + 80, 4, 4000000);
         fix_header_crc(disk, header);
       }
     },
     table_kind::gpt,
     {},
     {"claims 4000000 entries of 128 bytes"}},
    {"entry_array_past_the_end_of_the_disk",
     gpt_script,
     [](bytes& disk) {
       // The array needs 128 * 128 bytes, 32 sectors, but starts in the last one. The backup
       // header names its own array, so all three partitions are still found.
       set_le(disk, primary + 72, 8, last_sector);
       fix_header_crc(disk, primary);
     },
     table_kind::gpt,
     {1, 2, 3},
     {"its entry array does not lie within the disk"}},
    {"entry_past_the_usable_sectors",
     gpt_script,
     [](bytes& disk) {
       // Offset 40 is the entry's last sector, moved here onto the backup header. Without new CRCs
       // the whole primary would be refused, and the untouched backup would list partition 2 as
       // sound.
       set_le(disk, gpt_entry(primary, disk, 1) + 40, 8, last_sector);
       fix_entries_crc(disk, primary);
     },
     table_kind::gpt,
     {1, 3},
     {"partition 2 does not lie within the usable sectors"}},
    {"entry_ending_before_it_starts",
     gpt_script,
     [](bytes& disk) {
       set_le(disk, gpt_entry(primary, disk, 0) + 40, 8, 100);
       fix_entries_crc(disk, primary);
     },
     table_kind::gpt,
     {2, 3},
     {"partition 1 does not lie within the usable sectors"}},
    {"entries_that_overlap",
     gpt_script,
     [](bytes& disk) {
       // Offset 32 is the entry's first sector, moved to where partition 1 starts while the end
       // stays. The later entry of the overlapping pair is the one dropped.
       set_le(disk, gpt_entry(primary, disk, 2) + 32, 8, 2048);
       fix_entries_crc(disk, primary);
     },
     table_kind::gpt,
     {1, 2},
     {"partition 3 overlaps partition 1"}},
    {"protective_mbr_wiped",
     gpt_script,
     [](bytes& disk) { std::fill(disk.begin(), disk.begin() + sector, 0); },
     table_kind::gpt,
     {1, 2, 3},
     {"the GPT has no protective MBR"}},
};

class partition_damage_test : public ::testing::TestWithParam<damage_case> {};

TEST_P(partition_damage_test, lists_only_sound_partitions_and_reports_the_damage) {
  const damage_case& c = GetParam();
  // A copy, since sfdisk_disk hands out the kept disk and damage to that would leak into later
  // cases.
  bytes disk = sfdisk_disk(c.script);
  // Stops the test here on a wrong size, because the damage functions write at fixed offsets up to
  // the last sector without checking bounds.
  ASSERT_EQ(disk.size(), disk_size);
  c.damage(disk);
  test::recording_stream stream(disk);
  const zel_host::partition_table table = zel_host::read_partition_table(stream);

  EXPECT_EQ(zel_host::kind_name(table.kind), std::string(zel_host::kind_name(c.kind)));
  std::vector<unsigned> numbers;
  for (const zel_host::partition& part : table.partitions) {
    numbers.push_back(part.number);
    EXPECT_LE(part.first_byte + part.length, disk_size) << "partition " << part.number;
  }
  EXPECT_EQ(numbers, c.numbers);
  std::string damage;
  // The newline keeps expected words from matching across the end of one sentence and the start of
  // the next.
  for (const std::string& sentence : table.damage) damage += sentence + "\n";
  // A case that expects no report demands silence. One that expects some allows further sentences
  // beside them.
  if (c.reported.empty()) {
    EXPECT_EQ(damage, "");
  }
  for (const std::string& words : c.reported) {
    EXPECT_NE(damage.find(words), std::string::npos) << "\"" << words << "\" not in:\n" << damage;
  }
  // Each record is read once at most: no chain is followed twice, nothing is re-read.
  EXPECT_LE(stream.calls.size(), 2000u);
}

INSTANTIATE_TEST_SUITE_P(tables, partition_damage_test, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(partition_table, a_failed_read_is_damage_and_the_backup_gpt_serves) {
  test::recording_stream stream(sfdisk_disk(gpt_script));
  // Fails the read at byte 512, where the primary header lies; the bytes themselves are sound.
  stream.fail_reads_at(primary);
  const zel_host::partition_table table = zel_host::read_partition_table(stream);
  EXPECT_EQ(table.kind, table_kind::gpt);
  EXPECT_EQ(table.partitions.size(), 3u);
  ASSERT_FALSE(table.damage.empty());
  EXPECT_EQ(table.damage[0], "the primary GPT header is damaged: it could not be read");
}

// The first read of the disk that fails is kept beside the damage it causes, so that a
// host can tell a table it could not read from one that is not there.
struct unreadable_case {
  const char* name;
  const char* script;
  // The byte at which reads fail, from the disk as sfdisk made it.
  std::function<std::uint64_t(const bytes&)> failing_read;
  table_kind kind;
  std::vector<unsigned> numbers;
  // The size of the whole read that failed, in bytes: 512 for a boot record, 128 * 128 = 16384 for
  // a GPT entry array.
  std::uint64_t failed_length;
};

const unreadable_case unreadable_cases[] = {
    {"first_sector", mbr_script, [](const bytes&) { return 0; }, table_kind::none, {}, sector},
    {"second_extended_boot_record",
     mbr_script,
     [](const bytes& disk) { return ebr(disk, 1) * sector; },
     table_kind::mbr,
     {1, 2, 3, 4, 5},
     sector},
    {"primary_gpt_entry_array",
     gpt_script,
     [](const bytes& disk) { return gpt_entry(primary, disk, 0); },
     table_kind::gpt,
     {1, 2, 3},
     128 * 128},
};

void PrintTo(const unreadable_case& c, std::ostream* out) { *out << c.name; }

class partition_unreadable_test : public ::testing::TestWithParam<unreadable_case> {};

TEST_P(partition_unreadable_test, keeps_the_first_failed_read) {
  const unreadable_case& c = GetParam();
  // A reference is enough here, as this test makes reads fail and changes no bytes.
  const bytes& disk = sfdisk_disk(c.script);
  // Worked out from the sound disk beforehand, because where the second boot record or the entry
  // array lies depends on what sfdisk wrote.
  const std::uint64_t failing = c.failing_read(disk);
  test::recording_stream stream(disk);
  stream.fail_reads_at(failing);
  const zel_host::partition_table table = zel_host::read_partition_table(stream);
  EXPECT_EQ(table.kind, c.kind);
  std::vector<unsigned> numbers;
  for (const zel_host::partition& part : table.partitions) numbers.push_back(part.number);
  EXPECT_EQ(numbers, c.numbers);
  EXPECT_FALSE(table.damage.empty());
  // Must hold before the optional is dereferenced below; a failed EXPECT would carry on into an
  // empty one.
  ASSERT_TRUE(table.unreadable.has_value());
  EXPECT_EQ(table.unreadable->first_byte, failing);
  EXPECT_EQ(table.unreadable->length, c.failed_length);

  // Read whole, the same disk has nothing unreadable.
  test::recording_stream sound(disk);
  EXPECT_FALSE(zel_host::read_partition_table(sound).unreadable.has_value());
}

INSTANTIATE_TEST_SUITE_P(tables, partition_unreadable_test, ::testing::ValuesIn(unreadable_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(partition_table, a_disk_smaller_than_a_sector_has_no_table) {
  // 100 zero bytes cannot hold a boot record. That counts as a disk without a table, not as a
  // damaged one, so the report stays empty too.
  test::recording_stream stream(bytes(100, 0));
  const zel_host::partition_table table = zel_host::read_partition_table(stream);
  EXPECT_EQ(table.kind, table_kind::none);
  EXPECT_TRUE(table.partitions.empty());
  EXPECT_TRUE(table.damage.empty());
}

TEST(partition_table, reads_gpt_names_and_guids_as_written) {
  test::recording_stream stream(sfdisk_disk(gpt_script));
  const zel_host::partition_table table = zel_host::read_partition_table(stream);
  ASSERT_EQ(table.partitions.size(), 3u);
  EXPECT_EQ(table.partitions[0].name, "first");
  // The first three fields of a GUID are stored lowest byte first and the rest in order, so this
  // one begins with the bytes AF 3D C6 0F on the disk. Printing the bytes as they lie would fail
  // here.
  EXPECT_EQ(table.partitions[0].type, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  EXPECT_EQ(table.partitions[0].type_name, "Linux filesystem");
  EXPECT_EQ(table.partitions[1].type_name, "Linux swap");
  EXPECT_EQ(table.partitions[2].type_name, "EFI System");
  EXPECT_EQ(table.partitions[2].name, "third");
}

// The check value of the CRC-32 in every catalogue of CRCs.
TEST(crc32, gives_the_check_value_of_123456789) {
  const std::string text = "123456789";
  EXPECT_EQ(zel_host::crc32(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            0xCBF43926u);
}

}  // namespace
}  // namespace tool_test
