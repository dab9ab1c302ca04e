#include "zel/plugins/vhd/catalog.hpp"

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
  if (state.catalog_facet != nullptr && state.catalog_handle >= 0) {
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
