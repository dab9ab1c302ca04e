// A property that every input must keep. A broken one aborts with a message, so that
// libFuzzer reports it like a crash and keeps the input that broke it.
#ifndef ZEL_FUZZ_FUZZ_CHECK_HPP
#define ZEL_FUZZ_FUZZ_CHECK_HPP

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "zel_vhd fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz

#endif  // ZEL_FUZZ_FUZZ_CHECK_HPP
