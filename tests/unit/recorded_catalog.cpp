/*
 * Swaps the messages facet of the process-wide locale for one that writes down each call before it
 * answers or raises, so a raising call is on record too. Each install starts from the locale saved
 * at construction, so a new facet replaces the last one instead of stacking on it, and all of them
 * append to one shared list in call order.
 */
#include "recorded_catalog.hpp"

#include <stdexcept>

#include "zel/plugins/vhd/catalog.hpp"

namespace test {
namespace {

class recording_messages final : public std::messages<char> {
 public:
  recording_messages(const facet_script& script, std::vector<std::string>& calls)
      : script(script), calls(calls), raising_gets(script.raising_gets) {}

 protected:
  catalog do_open(const std::string& name, const std::locale&) const override {
    calls.push_back("open(" + name + ")");
    if (script.open_raises) throw std::runtime_error("catalog open failed");
    return script.open_answer;
  }

  std::string do_get(catalog handle, int set, int message, const std::string& text) const override {
    calls.push_back("get(" + std::to_string(handle) + ", " + std::to_string(set) + ", " +
                    std::to_string(message) + ", " + text + ")");
    if (raising_gets > 0) {
      --raising_gets;
      throw std::runtime_error("catalog get failed");
    }
    const auto found = script.translations.find(text);
    return found == script.translations.end() ? text : found->second;
  }

  void do_close(catalog handle) const override {
    calls.push_back("close(" + std::to_string(handle) + ")");
    if (script.close_raises) throw std::runtime_error("catalog close failed");
  }

 private:
  // A copy, since the caller's script may be a temporary such as the constructor's default
  // argument.
  const facet_script script;
  std::vector<std::string>& calls;
  mutable int raising_gets;
};

}  // namespace

recorded_catalog::recorded_catalog(const facet_script& script) : previous(std::locale()) {
  // Comes before install(), so a close left over from earlier use cannot land in this object's
  // `calls`.
  close_catalog();
  install(script);
}

recorded_catalog::~recorded_catalog() {
  close_catalog();
  std::locale::global(previous);
}

void recorded_catalog::install(const facet_script& script) {
  std::locale::global(std::locale(previous, new recording_messages(script, calls)));
}

}  // namespace test
