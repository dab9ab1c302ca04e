/*
 * Words the refusal of a disk too large to serve; a size equal to the limit still passes.
 */
#include "servable_size.hpp"

#include "host/quoted.hpp"

std::string unservable_size(const std::string& name, std::uint64_t size) {
  if (size <= largest_servable_size) return {};
  return zel_host::quoted(name) + " is left out: its disk of " + std::to_string(size) +
         " bytes is more than nbdkit serves, " + std::to_string(largest_servable_size) +
         " bytes at most";
}
