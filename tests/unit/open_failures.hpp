// The ways in which open() fails, and what each must come to whichever way the module
// is reached (linked statically, or loaded at run time): a null result, exactly one
// log line naming open's handler, and every host object it received destroyed once.
#ifndef ZEL_TESTS_UNIT_OPEN_FAILURES_HPP
#define ZEL_TESTS_UNIT_OPEN_FAILURES_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <ostream>

#include "expected_log_line.hpp"
#include "recording_host.hpp"
#include "sample_images.hpp"
#include "zel/module.hpp"

namespace test {

enum class offer { host_streams, null_info, null_stream_enumerator };

struct open_failure {
  const char* name;
  offer what;
  std::vector<bytes> streams;
  std::function<void(recording_host&)> arrange;
  std::string message;
};
inline void PrintTo(const open_failure& failure, std::ostream* out) { *out << failure.name; }

inline std::vector<open_failure> open_failures() {
  const bytes fixed = fixed_sample().image();
  const bytes dynamic = dynamic_sample().image();
  const bytes text = text_file();
  const auto as_offered = [](recording_host&) {};
  const std::string no_image = std::exception().what();
  return {{"null_info", offer::null_info, {}, as_offered, "zel pointer is null"},
          {"null_stream_enumerator",
           offer::null_stream_enumerator,
           {},
           as_offered,
           "zel pointer is null"},
          {"no_stream_at_all", offer::host_streams, {}, as_offered, no_image},
          {"no_image_among_the_streams", offer::host_streams, {text, text}, as_offered, no_image},
          {"host_next_raises",
           offer::host_streams,
           {fixed, fixed},
           [](recording_host& host) { host.enumerator.raise_at_next(1); },
           "host next failed"},
          {"host_size_raises",
           offer::host_streams,
           {fixed, text},
           [](recording_host& host) { host.stream(1).raise_on_size(); },
           "host size failed"},
          {"host_read_raises",
           offer::host_streams,
           {dynamic},
           [](recording_host& host) { host.stream(0).fault_at_read(2, fault::raise); },
           "host read failed"}};
}

inline std::string open_failure_name(const testing::TestParamInfo<open_failure>& info) {
  return info.param.name;
}

// Runs `open` on the failure's host objects and checks the outcome.
inline void expect_open_to_fail(zel::open_function open, const open_failure& failure) {
  recording_host host(failure.streams);
  failure.arrange(host);
  recording_open_info bare(nullptr);
  zel::open_info* info = failure.what == offer::null_info      ? nullptr
                         : failure.what == offer::host_streams ? &host.info
                                                               : &bare;
  recording_log_sink sink;
  EXPECT_EQ(open(info, &sink), nullptr);
  EXPECT_EQ(sink.lines, std::vector<std::string>{open_log_line(failure.message)});
  EXPECT_EQ(bare.destroy_count, info == &bare ? 1 : 0);
  EXPECT_EQ(host.info.destroy_count, info == &host.info ? 1 : 0);
  EXPECT_EQ(host.enumerator.destroy_count, info == &host.info ? 1 : 0);
  // The streams that the host's enumerator handed out, and only those.
  const std::vector<std::string>& log = host.events.events;
  for (std::size_t i = 0; i < host.streams.size(); ++i) {
    const bool handed_out = std::count(log.begin(), log.end(), "next " + std::to_string(i)) == 1;
    EXPECT_EQ(host.stream(i).destroy_count, handed_out ? 1 : 0) << host.stream(i).name;
  }
}

}  // namespace test

#endif  // ZEL_TESTS_UNIT_OPEN_FAILURES_HPP
