// The message catalog lookup: the calls it makes on the process-wide locale's message
// facet, in which order and how often, and the texts it answers.
#include "zel/plugins/vhd/catalog.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "recorded_catalog.hpp"

namespace {

using test::facet_script;
using test::recorded_catalog;
using calls = std::vector<std::string>;

// Only the plural text has a translation. Tests use the singular, one letter shorter, as the text
// that the facet does not know.
facet_script opening_as(std::messages_base::catalog handle) {
  facet_script script;
  script.open_answer = handle;
  script.translations["Virtual Hard Disks"] = "Virtuelle Festplatten";
  return script;
}

// Any catalog number from 0 up is an open catalog.
class open_catalog : public testing::TestWithParam<std::messages_base::catalog> {};

// The second close_catalog() must add no call: the expected list holds a single close for the
// handle. With 5, the lookups read "get(5, 0, 0, ...)" and the list ends in "close(5)".
TEST_P(open_catalog, is_opened_once_asked_for_each_text_and_closed_once) {
  const int handle = GetParam();
  recorded_catalog catalog(opening_as(handle));
  set_catalog_name("zel_vhd");
  EXPECT_EQ(localize("Virtual Hard Disks"), "Virtuelle Festplatten");
  EXPECT_EQ(localize("Virtual Hard Disk"), "Virtual Hard Disk");
  close_catalog();
  close_catalog();
  const std::string h = std::to_string(handle);
  // The parentheses around calls{...} keep the preprocessor from taking the commas in the braces
  // as separators of macro arguments.
  EXPECT_EQ(catalog.calls, (calls{"open(zel_vhd)", "get(" + h + ", 0, 0, Virtual Hard Disks)",
                                  "get(" + h + ", 0, 0, Virtual Hard Disk)", "close(" + h + ")"}));
}

// 0 is the lowest handle that counts as open, so it catches a check that takes zero for failure.
INSTANTIATE_TEST_SUITE_P(handles, open_catalog, testing::Values(5, 0));

// A negative answer and a raising open() both leave the catalog failed: texts come back
// unchanged, open() is not tried again and nothing is closed.
class failed_catalog : public testing::TestWithParam<bool> {};

// The script does hold a translation for the plural, so getting the text back unchanged shows that
// the facet was not asked. The single expected "open(zel_vhd)" covers all three lookups and the
// close.
TEST_P(failed_catalog, answers_texts_unchanged_without_trying_again) {
  facet_script script = opening_as(-1);
  script.open_raises = GetParam();
  recorded_catalog catalog(script);
  set_catalog_name("zel_vhd");
  EXPECT_EQ(localize("Virtual Hard Disks"), "Virtual Hard Disks");
  EXPECT_EQ(localize("Virtual Hard Disks"), "Virtual Hard Disks");
  EXPECT_EQ(localize(""), "");
  close_catalog();
  EXPECT_EQ(catalog.calls, calls{"open(zel_vhd)"});
}

// The function names the cases, which would otherwise appear in test reports under their index.
INSTANTIATE_TEST_SUITE_P(ways_to_fail, failed_catalog, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "open_raises" : "open_answers_negative";
                         });

// The handle counts as closed even though close() raised. The second round therefore starts with a
// new open instead of going on with the old handle.
TEST(catalog, a_raising_close_is_ignored_and_the_catalog_opens_again_after_a_new_name) {
  facet_script script = opening_as(5);
  script.close_raises = true;
  recorded_catalog catalog(script);
  set_catalog_name("zel_vhd");
  localize("Virtual Hard Disk");
  EXPECT_NO_THROW(close_catalog());
  set_catalog_name("zel_vhd");
  localize("Virtual Hard Disk");
  EXPECT_EQ(catalog.calls, (calls{"open(zel_vhd)", "get(5, 0, 0, Virtual Hard Disk)", "close(5)",
                                  "open(zel_vhd)", "get(5, 0, 0, Virtual Hard Disk)"}));
}

// Setting a name opens nothing by itself; opening waits for the first lookup, so there is nothing
// to close here.
TEST(catalog, closing_before_any_lookup_calls_nothing) {
  recorded_catalog catalog;
  set_catalog_name("zel_vhd");
  close_catalog();
  close_catalog();
  EXPECT_TRUE(catalog.calls.empty());
}

// Handles 5 and 7 tell the two facets apart in the recorded calls. The lookup after install()
// still reads "get(5, ...)" and finds no translation; only the one after closing and naming reads
// "get(7, ...)" and finds it.
TEST(catalog, a_facet_installed_after_the_first_lookup_is_used_only_after_closing_and_naming) {
  recorded_catalog catalog(opening_as(5));
  set_catalog_name("zel_vhd");
  localize("Virtual Hard Disk");
  facet_script later = opening_as(7);
  later.translations["Virtual Hard Disk"] = "Virtuelle Festplatte";
  catalog.install(later);
  EXPECT_EQ(localize("Virtual Hard Disk"), "Virtual Hard Disk");
  close_catalog();
  set_catalog_name("zel_vhd");
  EXPECT_EQ(localize("Virtual Hard Disk"), "Virtuelle Festplatte");
  EXPECT_EQ(catalog.calls, (calls{"open(zel_vhd)", "get(5, 0, 0, Virtual Hard Disk)",
                                  "get(5, 0, 0, Virtual Hard Disk)", "close(5)", "open(zel_vhd)",
                                  "get(7, 0, 0, Virtual Hard Disk)"}));
}

// Since no lookup comes between the two names, "other" is replaced before anything is opened.
TEST(catalog, the_last_name_set_is_the_one_opened) {
  recorded_catalog catalog;
  set_catalog_name("other");
  set_catalog_name("zel_vhd");
  localize("Virtual Hard Disk");
  // front() on an empty vector is undefined, so the test must stop here if nothing was recorded.
  ASSERT_FALSE(catalog.calls.empty());
  EXPECT_EQ(catalog.calls.front(), "open(zel_vhd)");
}

// With an open catalog an empty text is still looked up, and an empty translation is not replaced
// by the original text. This differs from a failed catalog, where an empty text comes back without
// a get.
TEST(catalog, an_empty_text_and_an_empty_translation_are_answered_as_get_gives_them) {
  facet_script script = opening_as(5);
  script.translations[""] = "(untitled)";
  script.translations["Virtual Hard Disk"] = "";
  recorded_catalog catalog(script);
  set_catalog_name("zel_vhd");
  EXPECT_EQ(localize(""), "(untitled)");
  EXPECT_EQ(localize("Virtual Hard Disk"), "");
  EXPECT_EQ(catalog.calls,
            (calls{"open(zel_vhd)", "get(5, 0, 0, )", "get(5, 0, 0, Virtual Hard Disk)"}));
}

// One get raises and the next one answers. The list shows no second open between the two gets, and
// the final "close(5)" shows that the handle outlived the exception.
TEST(catalog, a_raising_get_reaches_the_caller_and_the_catalog_stays_open) {
  facet_script script = opening_as(5);
  script.raising_gets = 1;
  recorded_catalog catalog(script);
  set_catalog_name("zel_vhd");
  EXPECT_THROW(localize("Virtual Hard Disks"), std::runtime_error);
  EXPECT_EQ(localize("Virtual Hard Disks"), "Virtuelle Festplatten");
  close_catalog();
  EXPECT_EQ(catalog.calls, (calls{"open(zel_vhd)", "get(5, 0, 0, Virtual Hard Disks)",
                                  "get(5, 0, 0, Virtual Hard Disks)", "close(5)"}));
}

// Before a name is set, or after closing, there is no catalog to ask: the text comes
// back unchanged, no facet is taken, and a later name still opens the catalog.
TEST(catalog, without_a_name_texts_come_back_unchanged_and_no_facet_is_touched) {
  recorded_catalog catalog(opening_as(5));
  EXPECT_EQ(localize("Virtual Hard Disks"), "Virtual Hard Disks");
  set_catalog_name("zel_vhd");
  localize("Virtual Hard Disk");
  close_catalog();
  // Dropping the calls of the first session lets the checks below see only what happens after
  // closing.
  catalog.calls.clear();
  EXPECT_EQ(localize("Virtual Hard Disks"), "Virtual Hard Disks");
  EXPECT_TRUE(catalog.calls.empty());
  set_catalog_name("zel_vhd");
  EXPECT_EQ(localize("Virtual Hard Disks"), "Virtuelle Festplatten");
  EXPECT_EQ(catalog.calls, (calls{"open(zel_vhd)", "get(5, 0, 0, Virtual Hard Disks)"}));
}

// The standard library's own facet has no translation for the module's texts.
TEST(catalog, the_standard_facet_answers_texts_unchanged) {
  // The catalog state is shared by the whole process. Closing first makes the lookups below start
  // from the facet that is in the locale now, and not from one that an earlier test opened.
  close_catalog();
  set_catalog_name("zel_vhd");
  EXPECT_EQ(localize("Virtual Hard Disk"), "Virtual Hard Disk");
  EXPECT_EQ(localize("Virtual Hard Disks"), "Virtual Hard Disks");
  // Leaves no catalog open for the tests that run after this one.
  close_catalog();
}

}  // namespace
