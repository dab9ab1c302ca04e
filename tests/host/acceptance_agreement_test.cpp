// The module decides which files it accepts; the host's look (left_out_reason) says in
// words why it left one out. The two are separate texts of one set of rules, so here
// they are held together on every image there is to hand: the hostile and damaged
// images of the module's own tests, the builder's part of the conformance corpus, and
// images that qemu-img writes (VHD images of every kind it makes, some cut short or
// padded, and files of other formats). On each, the module leaves the file out exactly
// when the host's look finds a reason, and a file left out is named with that reason,
// never with the words for a file that passes every check the host knows of.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/io/file_stream.hpp"
#include "host/session/left_out_reason.hpp"
#include "host/session/loaded_module.hpp"
#include "host/session/opened_set.hpp"
#include "hostile_image_table.hpp"
#include "scratch_dir.hpp"

namespace tool_test {
namespace {

// Opens `path` with the module as every host does, and with the host's look; both must
// tell the same story. `what` names the image in a failure.
void expect_agreement(const std::shared_ptr<const zel_host::loaded_module>& module,
                      const std::string& path, const std::string& what) {
  SCOPED_TRACE(what);
  const std::optional<std::string> reason =
      zel_host::left_out_reason(*zel_host::file_stream::open(path));
  try {
    const zel_host::opened_set set(module, zel_host::file_sources({path}),
                                   zel_host::image_rule::report_what_is_found);
    EXPECT_EQ(set.disks().size(), 1u);
    EXPECT_FALSE(reason) << "the module accepts the file, and the host's look says: " << *reason;
  } catch (const zel_host::images_refused& refused) {
    ASSERT_EQ(refused.images().size(), 1u);
    const zel_host::left_out_image& image = refused.images().front();
    ASSERT_FALSE(image.failure) << image.reason;
    ASSERT_TRUE(reason) << "the module leaves the file out, and the host's look finds nothing";
    EXPECT_EQ(image.reason, *reason);
  }
}

TEST(acceptance_agreement, on_the_hostile_images) {
  const auto module = std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE);
  const scratch_dir files;
  for (const test::hostile_case& hostile : test::hostile_cases()) {
    expect_agreement(module, files.write("image.vhd", hostile.image()), hostile.name);
  }
}

TEST(acceptance_agreement, on_the_builder_corpus) {
  const auto module = std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE);
  const scratch_dir corpus;
  const std::string command =
      std::string(MAKE_BUILDER_CORPUS) + " '" + corpus.directory() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream manifest(corpus.path("manifest.tsv"));
  std::size_t images = 0;
  for (std::string line; std::getline(manifest, line); ++images) {
    const std::string name = line.substr(0, line.find('\t'));
    expect_agreement(module, corpus.path(name + ".vhd"), name);
  }
  EXPECT_GT(images, 0u) << "the manifest names no image";
}

// An image that qemu-img makes: the arguments of `qemu-img create` or `qemu-img convert`
// with {out} for the file written and {raw} for a 6 MiB raw disk that holds data, then a
// change to the file written, if any.
struct qemu_image {
  const char* name;
  std::string arguments;
  std::function<void(const std::string& path)> change = nullptr;
};

void cut_to_half(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  ASSERT_EQ(::truncate(path.c_str(), file.tellg() / 2), 0) << path;
}

void append_a_sector(const std::string& path) {
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(512, '\x5a');
}

const std::vector<qemu_image> qemu_images = {
    {"dynamic", "create -f vpc -o subformat=dynamic {out} 13M"},
    {"dynamic_force_size", "create -f vpc -o subformat=dynamic,force_size=on {out} 13M"},
    {"dynamic_of_one_sector", "create -f vpc -o subformat=dynamic {out} 512"},
    {"fixed", "create -f vpc -o subformat=fixed {out} 13M"},
    {"fixed_force_size", "create -f vpc -o subformat=fixed,force_size=on {out} 13M"},
    {"fixed_of_one_sector", "create -f vpc -o subformat=fixed {out} 512"},
    {"dynamic_with_data", "convert -f raw -O vpc -o subformat=dynamic {raw} {out}"},
    {"fixed_with_data", "convert -f raw -O vpc -o subformat=fixed,force_size=on {raw} {out}"},
    {"dynamic_cut_to_half", "convert -f raw -O vpc -o subformat=dynamic {raw} {out}", cut_to_half},
    {"fixed_cut_to_half", "convert -f raw -O vpc -o subformat=fixed {raw} {out}", cut_to_half},
    {"dynamic_with_a_sector_after_its_footer",
     "convert -f raw -O vpc -o subformat=dynamic {raw} {out}", append_a_sector},
    {"fixed_with_a_sector_after_its_footer", "convert -f raw -O vpc -o subformat=fixed {raw} {out}",
     append_a_sector},
    {"raw", "convert -f raw -O raw {raw} {out}"},
    {"vhdx", "create -f vhdx {out} 4M"},
    {"qcow2", "create -f qcow2 {out} 4M"},
    {"qed", "create -f qed {out} 4M"},
    {"vmdk", "create -f vmdk {out} 4M"},
    {"vdi", "create -f vdi {out} 4M"},
};

std::string replaced(std::string text, const std::string& mark, const std::string& value) {
  for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

TEST(acceptance_agreement, on_images_that_qemu_img_writes) {
  const auto module = std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE);
  const scratch_dir files;
  // 6 MiB whose every 512-byte sector starts with a byte that is not zero.
  std::vector<std::uint8_t> disk(6 << 20, 0);
  for (std::size_t sector = 0; sector < disk.size() / 512; ++sector) {
    disk[sector * 512] = static_cast<std::uint8_t>(sector % 255 + 1);
  }
  const std::string raw = files.write("disk.raw", disk);
  for (const qemu_image& image : qemu_images) {
    const std::string out = files.path(std::string(image.name) + ".img");
    const std::string command =
        "qemu-img " +
        replaced(replaced(image.arguments, "{out}", "'" + out + "'"), "{raw}", "'" + raw + "'") +
        " > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (scripts/test installs qemu-utils)";
    if (image.change) image.change(out);
    expect_agreement(module, out, image.name);
  }
}

}  // namespace
}  // namespace tool_test
