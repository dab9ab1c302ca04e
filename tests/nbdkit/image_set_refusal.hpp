// What the host library's opened_set says of a list of images that cannot all be served:
// the plugin must refuse to start with these very words, so that every host tells one
// story of why an image was left out.
#ifndef ZEL_TESTS_NBDKIT_IMAGE_SET_REFUSAL_HPP
#define ZEL_TESTS_NBDKIT_IMAGE_SET_REFUSAL_HPP

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/session/loaded_module.hpp"
#include "host/session/opened_set.hpp"

namespace nbd_test {

struct refusal {
  std::string message;                  // images_refused::what()
  bool read_failed = false;             // a read of an image failed
  std::vector<std::string> module_log;  // the module's lines, each ending with '\n'
};

// opened_set's refusal of `images` with the module of the build, under the rule of hosts
// that number their disks; a test failure when it serves them all.
inline refusal image_set_refusal(const std::vector<std::string>& images) {
  try {
    const zel_host::opened_set set(
        std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE),
        zel_host::file_sources(images), zel_host::image_rule::serve_every_image);
    ADD_FAILURE() << "opened_set serves every image";
  } catch (const zel_host::images_refused& refused) {
    return {refused.what(), refused.read_failed(), refused.module_log()};
  }
  return {};
}

}  // namespace nbd_test

#endif  // ZEL_TESTS_NBDKIT_IMAGE_SET_REFUSAL_HPP
