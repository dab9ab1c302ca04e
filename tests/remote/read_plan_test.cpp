// The read plan: where each byte of the object lies along it, and plans it refuses.
#include "host/io/remote/read_plan.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using zel_host::byte_range;
using zel_host::read_plan;

constexpr std::uint64_t nowhere = read_plan::nowhere;

// Ranges of a 1000-byte object read out of their order in the object, with gaps between
// them and before the first: [600, 700), then [100, 300), then [300, 400) (adjacent to the
// one before it in the object, but read after it), then [900, 1000).
read_plan shuffled() {
  return read_plan({{600, 100}, {100, 200}, {0, 0}, {300, 100}, {900, 100}}, 1000);
}

TEST(read_plan, locates_each_byte_in_its_range_or_in_the_gap_that_holds_it) {
  const read_plan plan = shuffled();
  EXPECT_EQ(plan.length(), 500u);
  struct expected {
    std::uint64_t offset, position, begin, end;
  };
  const std::vector<expected> cases{
      {0, nowhere, 0, 100},     {99, nowhere, 0, 100},     // before the first range
      {100, 100, 100, 300},     {299, 299, 100, 300},      // the second read
      {300, 300, 300, 400},     {399, 399, 300, 400},      // adjacent, its own range
      {400, nowhere, 400, 600}, {599, nowhere, 400, 600},  // a gap
      {600, 0, 600, 700},       {699, 99, 600, 700},       // the first read
      {700, nowhere, 700, 900},                            //
      {900, 400, 900, 1000},    {999, 499, 900, 1000},     // the last
  };
  for (const expected& want : cases) {
    const read_plan::place got = plan.locate(want.offset);
    EXPECT_EQ(got.position, want.position) << want.offset;
    EXPECT_EQ(got.begin, want.begin) << want.offset;
    EXPECT_EQ(got.end, want.end) << want.offset;
  }
}

TEST(read_plan, each_position_gives_its_byte_and_the_end_of_its_range) {
  const read_plan plan = shuffled();
  struct expected {
    std::uint64_t position, offset, range_end;
  };
  for (const expected& want : std::vector<expected>{{0, 600, 700},
                                                    {99, 699, 700},
                                                    {100, 100, 300},
                                                    {299, 299, 300},
                                                    {300, 300, 400},
                                                    {400, 900, 1000},
                                                    {499, 999, 1000}}) {
    const read_plan::stretch got = plan.at(want.position);
    EXPECT_EQ(got.offset, want.offset) << want.position;
    EXPECT_EQ(got.range_end, want.range_end) << want.position;
    EXPECT_EQ(plan.locate(got.offset).position, want.position);
  }
}

TEST(read_plan, a_sequential_plan_is_the_whole_object_in_order) {
  const read_plan plan(4096);
  EXPECT_EQ(plan.length(), 4096u);
  EXPECT_EQ(plan.locate(4095).position, 4095u);
  EXPECT_EQ(plan.at(17).offset, 17u);
  EXPECT_EQ(plan.at(17).range_end, 4096u);
}

TEST(read_plan, ranges_past_the_end_or_overlapping_are_refused) {
  const std::vector<std::vector<byte_range>> refused{
      {{900, 101}},                    // one byte past the end
      {{1001, 0}, {2000, 1}},          // an empty one is left out; the next is past
      {{100, 200}, {299, 10}},         // overlapping by a byte, in plan order
      {{500, 10}, {0, 1000}},          // one holds the other
      {{~std::uint64_t{0} - 10, 20}},  // offset + length does not fit in 64 bits
  };
  for (const std::vector<byte_range>& ranges : refused) {
    EXPECT_THROW(read_plan(ranges, 1000), std::invalid_argument) << ranges.front().offset;
  }
  EXPECT_NO_THROW(read_plan({{0, 500}, {500, 500}}, 1000));  // adjacent, within the end
}

}  // namespace
