// A message facet of the test's own in the process-wide locale, recording every call
// that the module's catalog lookup makes on it, so that call sequences can be asserted
// exactly. (The standard library's own facet opens a gettext catalog and records
// nothing.)
#ifndef ZEL_TESTS_UNIT_RECORDED_CATALOG_HPP
#define ZEL_TESTS_UNIT_RECORDED_CATALOG_HPP

#include <locale>
#include <map>
#include <string>
#include <vector>

namespace test {

// How one facet answers.
struct facet_script {
  std::messages_base::catalog open_answer = 5;
  bool open_raises = false;   // open() raises std::runtime_error("catalog open failed")
  int raising_gets = 0;       // the first this many get() calls raise "catalog get failed"
  bool close_raises = false;  // close() raises std::runtime_error("catalog close failed")
  // Texts that get() translates; every other default comes back unchanged.
  std::map<std::string, std::string> translations;
};

// Installs a recording facet in the process-wide locale for its lifetime. The calls
// of every facet it installed land in `calls`, as "open(NAME)", "get(CATALOG, SET,
// MESSAGE, DEFAULT)" and "close(CATALOG)".
//
// The module's catalog state is forgotten (close_catalog) when the object is made,
// so that each test starts with no name and no facet, and again before it goes, while
// `calls` can still receive a close; then the previous process-wide locale returns.
class recorded_catalog {
 public:
  explicit recorded_catalog(const facet_script& script = {});
  ~recorded_catalog();
  recorded_catalog(const recorded_catalog&) = delete;
  recorded_catalog& operator=(const recorded_catalog&) = delete;

  // Makes a new facet with `script` the process-wide one, as a host might at any time.
  void install(const facet_script& script);

  std::vector<std::string> calls;

 private:
  std::locale previous;
};

}  // namespace test

#endif  // ZEL_TESTS_UNIT_RECORDED_CATALOG_HPP
