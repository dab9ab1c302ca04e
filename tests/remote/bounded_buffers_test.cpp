// The cache's buffers: never more than the bound alive, free ones used again, and free
// ones let go when a buffer of another size is wanted.
#include "host/io/remote/bounded_buffers.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using zel_host::bounded_buffers;

constexpr std::uint64_t grain = 4096;

TEST(bounded_buffers, hands_out_up_to_the_bound_in_grains_and_no_more) {
  bounded_buffers buffers(10 * grain, grain);
  std::vector<bounded_buffers::buffer> taken;
  for (const std::uint64_t size : {1u, 4096u, 4097u, 3 * 4096u}) {
    ASSERT_TRUE(buffers.fits(size));
    taken.push_back(buffers.take(size));
    ASSERT_TRUE(taken.back().bytes);
    EXPECT_GE(taken.back().capacity, size);
    EXPECT_EQ(taken.back().capacity % grain, 0u);
  }
  EXPECT_EQ(buffers.held(), 7 * grain);  // 1 + 1 + 2 + 3 grains
  EXPECT_FALSE(buffers.fits(4 * grain));
  EXPECT_FALSE(buffers.take(4 * grain).bytes);
  EXPECT_TRUE(buffers.take(3 * grain).bytes);
  EXPECT_EQ(buffers.held(), 10 * grain);
  EXPECT_EQ(buffers.peak(), 10 * grain);
}

TEST(bounded_buffers, a_free_buffer_of_about_the_size_is_used_again) {
  bounded_buffers buffers(8 * grain, grain);
  bounded_buffers::buffer first = buffers.take(4 * grain);
  const unsigned char* bytes = first.bytes.get();
  buffers.give_back(std::move(first));
  // Within a quarter more than wanted: the same memory, nothing new.
  bounded_buffers::buffer again = buffers.take(4 * grain - 100);
  EXPECT_EQ(again.bytes.get(), bytes);
  EXPECT_EQ(buffers.held(), 4 * grain);
  buffers.give_back(std::move(again));
  // Twice the size wanted is too wasteful to use: a new one of the right size is made
  // beside it, the bound allowing.
  bounded_buffers::buffer small = buffers.take(2 * grain);
  EXPECT_NE(small.bytes.get(), bytes);
  EXPECT_EQ(small.capacity, 2 * grain);
  EXPECT_EQ(buffers.held(), 6 * grain);
}

TEST(bounded_buffers, free_buffers_are_let_go_to_make_room_for_another_size) {
  bounded_buffers buffers(8 * grain, grain);
  std::vector<bounded_buffers::buffer> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(buffers.take(2 * grain));
  for (bounded_buffers::buffer& buffer : taken) buffers.give_back(std::move(buffer));
  EXPECT_EQ(buffers.held(), 8 * grain);
  EXPECT_TRUE(buffers.fits(6 * grain));
  const bounded_buffers::buffer large = buffers.take(6 * grain);
  ASSERT_TRUE(large.bytes);
  EXPECT_EQ(buffers.held(), 8 * grain);  // one free 2-grain buffer kept beside it
  EXPECT_EQ(buffers.peak(), 8 * grain);
  EXPECT_TRUE(buffers.take(2 * grain).bytes);  // that one, used again
  EXPECT_FALSE(buffers.fits(1));
}

}  // namespace
