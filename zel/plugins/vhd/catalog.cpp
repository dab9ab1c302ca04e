#include "zel/plugins/vhd/catalog.hpp"

#include <cstdlib>
#include <exception>
#include <locale>
#include <optional>

namespace {

struct catalog_state {
  const char* catalog_name = nullptr;
  // The facet is owned by `facet_locale`, a copy of the process-wide locale from
  // which it was taken, so it stays alive if the host installs another locale.
  const std::messages<char>* catalog_facet = nullptr;
  std::optional<std::locale> facet_locale;
  std::messages_base::catalog catalog_handle = 0;
};

catalog_state state;

// True once exit() has begun running the process's exit handlers. A host may keep the
// module in static storage and let exit() call unload(); by then the C++ library may
// have destroyed the registry of open catalogs that its own facet's close() uses, and
// calling it would crash the process. A catalog still open at exit is forgotten instead:
// the process is ending, and nothing it held outlives it.
bool process_exiting = false;

void note_process_exit() { process_exiting = true; }

// Exit handlers run in the reverse order of their registration, so this one, registered
// after the facet's open() made whatever the facet needs to close, runs before that is
// torn down. Registered once per loaded copy of the module; a module unloaded from
// memory runs it as it goes, when nothing is left to close.
void watch_for_process_exit() {
  static bool watching = false;
  if (!watching) watching = std::atexit(note_process_exit) == 0;
}

// Takes the facet of the process-wide locale and opens the catalog through it.
void open_catalog() {
  const std::locale global;
  const auto& facet = std::use_facet<std::messages<char>>(global);
  state.facet_locale = global;
  state.catalog_facet = &facet;
  // Failed until open() answers, so that an exception of any kind leaves a state in
  // which later lookups return their texts unchanged.
  state.catalog_handle = -1;
  try {
    const std::string name(state.catalog_name);
    state.catalog_handle = facet.open(name, std::locale());
  } catch (const std::exception&) {
    state.catalog_handle = -1;
  }
  if (state.catalog_handle >= 0) watch_for_process_exit();
}

}  // namespace

void set_catalog_name(const char* name) { state.catalog_name = name; }

std::string localize(const char* text) {
  if (state.catalog_name == nullptr) return text;
  if (state.catalog_facet == nullptr) open_catalog();
  if (state.catalog_handle < 0) return text;
  return state.catalog_facet->get(state.catalog_handle, 0, 0, text);
}

void close_catalog() {
  if (state.catalog_facet != nullptr && state.catalog_handle >= 0 && !process_exiting) {
    try {
      state.catalog_facet->close(state.catalog_handle);
    } catch (const std::exception&) {
      // A catalog that cannot be closed is forgotten all the same.
    }
  }
  state.catalog_facet = nullptr;
  state.facet_locale.reset();
  state.catalog_name = nullptr;
}
