// The current log sink, the scope that installs one, and the exception log line.
#include "zel/plugins/vhd/log_sink_scope.hpp"

#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>

#include "recording_host.hpp"

namespace {

using test::recording_log_sink;
using lines = std::vector<std::string>;

// The ASSERT needs every earlier test in the process to have left no sink installed. The inner
// scope must put back `&a`, the sink it found, so a destructor that simply reset the pointer to
// null would fail at the check between the two closing braces.
TEST(log_sink_scope, nested_scopes_restore_the_sink_they_found) {
  recording_log_sink a, b;
  ASSERT_EQ(current_log_sink, nullptr);
  {
    log_sink_scope outer(&a);
    EXPECT_EQ(current_log_sink, &a);
    {
      log_sink_scope inner(&b);
      EXPECT_EQ(current_log_sink, &b);
    }
    EXPECT_EQ(current_log_sink, &a);
  }
  EXPECT_EQ(current_log_sink, nullptr);
}

// Unwinding destroys `inner` before the handler runs, while `outer` is still alive, so the
// expected sink afterwards is `&a` and not null.
TEST(log_sink_scope, an_exception_passing_through_restores_the_sink) {
  recording_log_sink a, b;
  log_sink_scope outer(&a);
  try {
    log_sink_scope inner(&b);
    throw 42;
  } catch (int) {
  }
  EXPECT_EQ(current_log_sink, &a);
}

// The line numbers 1 and 2 tell the two calls apart, so a line sent to the wrong sink, or to both,
// shows up in one of the lists.
TEST(log_sink_scope, the_line_goes_to_the_current_sink_only) {
  recording_log_sink a, b;
  log_sink_scope outer(&a);
  {
    log_sink_scope inner(&b);
    log_exception("f.cpp", 1, "to b");
  }
  log_exception("f.cpp", 2, "to a");
  EXPECT_EQ(a.lines, lines{"Exception in f.cpp(2): to a\n"});
  EXPECT_EQ(b.lines, lines{"Exception in f.cpp(1): to b\n"});
}

// Installing null is a valid way to silence logging: the line must not fall back to `a`, the sink
// of the enclosing scope.
TEST(log_sink_scope, with_no_sink_the_line_is_dropped) {
  recording_log_sink a;
  log_sink_scope outer(&a);
  {
    log_sink_scope none(nullptr);
    log_exception("f.cpp", 1, "nowhere");
    EXPECT_EQ(current_log_sink, nullptr);
  }
  EXPECT_TRUE(a.lines.empty());
}

struct line_case {
  const char* name;
  const char* file;
  std::uint32_t line;
  const char* message;
  const char* expected;
};
// googletest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const line_case& text, std::ostream* out) { *out << text.name; }

class log_line_text : public testing::TestWithParam<line_case> {};

// File and message are data, never format text: `got %1% and %2%` must come out with its
// directives intact and must not raise a formatting error.
TEST_P(log_line_text, is_the_format_with_its_three_parts_unchanged) {
  recording_log_sink sink;
  log_sink_scope scope(&sink);
  log_exception(GetParam().file, GetParam().line, GetParam().message);
  EXPECT_EQ(sink.lines, lines{GetParam().expected});
}

// `largest_line` is 2^32 - 1, which would print as -1 if the number passed through a signed 32-bit
// type. A message that ends in a line feed keeps it and still gets the closing one.
INSTANTIATE_TEST_SUITE_P(
    cases, log_line_text,
    testing::Values(
        line_case{"plain", "/src/zel/plugins/vhd/vhd.cpp", 34, "zel pointer is null",
                  "Exception in /src/zel/plugins/vhd/vhd.cpp(34): zel pointer is null\n"},
        line_case{"directive_in_message", "a.cpp", 55, "got %1% and %2%",
                  "Exception in a.cpp(55): got %1% and %2%\n"},
        line_case{"doubled_percent", "a.cpp", 52, "100%% sure",
                  "Exception in a.cpp(52): 100%% sure\n"},
        line_case{"directive_in_file", "/tmp/%3%/b.cpp", 7, "m",
                  "Exception in /tmp/%3%/b.cpp(7): m\n"},
        line_case{"message_ending_in_line_feed", "a.cpp", 9, "first\n",
                  "Exception in a.cpp(9): first\n\n"},
        line_case{"empty_message", "a.cpp", 0, "", "Exception in a.cpp(0): \n"},
        line_case{"largest_line", "a.cpp", 4294967295u, "m",
                  "Exception in a.cpp(4294967295): m\n"}),
    [](const testing::TestParamInfo<line_case>& info) { return std::string(info.param.name); });

// A host may install a locale that groups digits; the line number must not be grouped.
struct every_digit_grouped : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // Each char of the result is a group size as a number, not a digit: the value 1 makes groups of
  // one digit, so 1234 would print as 1,2,3,4.
  std::string do_grouping() const override { return "\1"; }
};

TEST(log_line, ignores_the_digit_grouping_of_the_process_wide_locale) {
  // The new locale owns the facet and deletes it with its last reference, so there is no delete
  // here. Streams built after this call pick the locale up.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new every_digit_grouped));
  recording_log_sink sink;
  {
    log_sink_scope scope(&sink);
    log_exception("a.cpp", 1234, "m");
  }
  // Restored before the comparison, so that neither googletest's failure text nor a later test
  // formats numbers with the grouping.
  std::locale::global(previous);
  EXPECT_EQ(sink.lines, lines{"Exception in a.cpp(1234): m\n"});
}

// A failure being reported must not escape because of its report.
class sink_raising final : public zel::log_sink {
 public:
  // `standard` selects what write() throws: an exception derived from std::exception, or a plain
  // int that a handler for std::exception does not catch.
  explicit sink_raising(bool standard) : standard(standard) {}
  void flush() override {}
  void clear() override {}
  void write(const char*) override {
    if (standard) throw std::runtime_error("sink full");
    throw 42;
  }

 private:
  const bool standard;
};

TEST(log_line, a_standard_exception_from_the_sink_is_swallowed) {
  sink_raising sink(true);
  log_sink_scope scope(&sink);
  EXPECT_NO_THROW(log_exception("a.cpp", 1, "m"));
}

// Pins the limit of the swallowing: the int must reach the caller, so widening the handler to
// catch everything would fail here.
TEST(log_line, another_exception_from_the_sink_passes_through) {
  sink_raising sink(false);
  log_sink_scope scope(&sink);
  EXPECT_THROW(log_exception("a.cpp", 1, "m"), int);
}

}  // namespace
