// The shared handle through which the module owns host objects, and the exception for
// a missing one.
#include "zel/plugins/vhd/shared_handle.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "recording_host.hpp"

namespace {

using test::host_call;
using test::recording_stream;

TEST(shared_handle, over_null_destroys_nothing_when_dropped) {
  shared_handle<zel::rwb> handle = make_handle<zel::rwb>(nullptr);
  EXPECT_EQ(handle.get(), nullptr);
  shared_handle<zel::rwb> copy = handle;
  EXPECT_EQ(copy.use_count(), 2);
  copy.reset();
  handle.reset();  // calling destroy() through null would crash here
  delete_destroyable{}(nullptr);
}

TEST(shared_handle, destroys_the_object_once_when_the_last_of_three_copies_goes) {
  recording_stream stream({});
  shared_handle<zel::rwb> first = make_handle<zel::rwb>(&stream);
  shared_handle<zel::rwb> second = first;
  shared_handle<zel::rwb> third = second;
  EXPECT_EQ(third.use_count(), 3);

  second.reset();
  first.reset();
  EXPECT_EQ(stream.destroy_count, 0);
  EXPECT_TRUE(stream.calls.empty());

  third.reset();
  EXPECT_EQ(stream.destroy_count, 1);
  EXPECT_EQ(stream.calls, std::vector<host_call>{{"destroy"}});
}

// The counts are atomic: copies made and dropped on several threads at once leave the
// object alive until the last one goes, and destroy it exactly once.
TEST(shared_handle, counts_copies_made_on_several_threads) {
  recording_stream stream({});
  shared_handle<zel::rwb> handle = make_handle<zel::rwb>(&stream);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&handle] {
      for (int i = 0; i < 20000; ++i) {
        shared_handle<zel::rwb> copy = handle;
        shared_handle<zel::rwb> another = copy;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(handle.use_count(), 1);
  EXPECT_EQ(stream.destroy_count, 0);
  handle.reset();
  EXPECT_EQ(stream.destroy_count, 1);
}

TEST(destroyable_ptr_null, answers_its_text_when_caught_as_a_standard_exception) {
  try {
    throw destroyable_ptr_null();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "zel pointer is null");
    return;
  }
  FAIL() << "not caught as std::exception";
}

}  // namespace
