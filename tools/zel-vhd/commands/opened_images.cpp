/*
 * Opens the images named on a command line as one set and finds disks in it, by the user's number
 * or by the disk object. A refusal of the images becomes a tool_error whose exit code tells a
 * failed read from images that cannot be served. Numbers given by users count from 1, with 0 for
 * none given, while indexes into disks() count from 0; the conversions between the two are made
 * here.
 */
#include "commands/opened_images.hpp"

#include <cstdio>
#include <memory>

#include "command_line/module_path.hpp"
#include "command_line/text.hpp"
#include "command_line/tool_error.hpp"
#include "command_line/web_options.hpp"
#include "host/error.hpp"
#include "host/session/named_sources.hpp"

namespace {

zel_host::opened_set open_set(const std::string& module_path,
                              const std::vector<std::string>& images, zel_host::image_rule rule) {
  auto module = std::make_shared<const zel_host::loaded_module>(
      module_path.empty() ? default_module_path() : module_path);
  try {
    return zel_host::opened_set(std::move(module), zel_host::named_sources(images, web_options()),
                                rule);
  } catch (const zel_host::images_refused& refused) {
    // Checked first because a failed read has its own exit code, and its message goes out without
    // the module's log.
    if (refused.read_failed()) throw tool_error(exit_code::read_failed, refused.what());
    // The module's own words first, then the tool's sentence.
    for (const std::string& line : refused.module_log()) std::fputs(line.c_str(), stderr);
    throw tool_error(exit_code::no_image, refused.what());
  }
}

}  // namespace

opened_images::opened_images(const std::string& module_path, const std::vector<std::string>& images,
                             zel_host::image_rule rule)
    : set(open_set(module_path, images, rule)) {}

zel::rwb& opened_images::chosen(std::size_t number) const {
  const std::size_t count = disks().size();
  if (number == 0) {
    if (count == 1) return *disks().front();
    throw tool_error(exit_code::bad_input, "the images hold " + std::to_string(count) +
                                               " disks; choose one with --disk 1 to --disk " +
                                               std::to_string(count));
  }
  // With two disks, 2 passes and gives index 1 below, while 3 is refused.
  if (number > count) {
    throw tool_error(exit_code::bad_input, "there is no disk " + std::to_string(number) +
                                               "; the images hold " + std::to_string(count) +
                                               (count == 1 ? " disk" : " disks"));
  }
  return *disks()[number - 1];
}

zel_host::owned<zel::rwb> opened_images::chosen_again(std::size_t number) const {
  chosen(number);  // the same checks of the number
  // 0 has passed the check only if there is a single disk, so index 0 is that disk.
  return set.disk_again(number == 0 ? 0 : number - 1);
}

std::size_t opened_images::index_of(const zel::rwb& disk) const {
  // Compares addresses and stops at the last index without comparing it, so `disk` must be one of
  // disks(); any other would get the last index.
  std::size_t index = 0;
  while (index + 1 < disks().size() && disks()[index].get() != &disk) ++index;
  return index;
}

std::string opened_images::disk_name(const zel::rwb& disk) const {
  for (std::size_t index = 0; index < disks().size(); ++index) {
    if (disks()[index].get() == &disk) {
      const char* origin = disks()[index]->origin();
      return "disk " + std::to_string(index + 1) +
             (origin != nullptr ? " (" + quoted(origin) + ")" : std::string());
    }
  }
  // No address matched: a message still gets a usable name.
  return "the disk";
}
