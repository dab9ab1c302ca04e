// A host shaped like a plug-in manager that keeps its modules in static storage: the
// module is loaded in main(), used, and left for exit() to unload with the other static
// objects, after the C++ library may already have torn down state of its own.
//
//   static_module_host MODULE IMAGE
//
// Prints the disk item's name and each disk's size through buffered standard output,
// which exit() flushes only after the static objects are gone; a crash on the way loses
// it. Exit status 0 when the item was found, 1 otherwise.
#include <cstdio>
#include <memory>
#include <string>

#include "host/session/loaded_module.hpp"
#include "host/session/opened_set.hpp"

namespace {

// Constructed before main(), so destroyed after everything made during main(),
// function-local statics of the C++ library included.
std::shared_ptr<const zel_host::loaded_module> module;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: static_module_host MODULE IMAGE\n");
    return 2;
  }
  module = std::make_shared<const zel_host::loaded_module>(argv[1]);
  try {
    // The item's name comes through the process-wide locale's message facet.
    const zel_host::opened_set set(module, zel_host::file_sources({argv[2]}),
                                   zel_host::image_rule::serve_every_image);
    std::printf("%s\n", set.item_name().c_str());
    for (const auto& disk : set.disks()) {
      std::printf("%llu\n", static_cast<unsigned long long>(disk->size()));
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "static_module_host: %s\n", failure.what());
    return 1;
  }
  return 0;  // exit() destroys `module`: unload(), then dlclose()
}
