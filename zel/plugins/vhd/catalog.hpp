// Lookup of the module's user-visible texts in a message catalog that the host may
// provide through the std::messages<char> facet of the process-wide locale.
//
// The catalog is opened by the first lookup after set_catalog_name() and stays open,
// through the facet taken at that moment, until close_catalog(). A catalog that fails
// to open is not tried again before close_catalog(). No guard: the host calls the
// module from one thread at a time.
#ifndef ZEL_PLUGINS_VHD_CATALOG_HPP
#define ZEL_PLUGINS_VHD_CATALOG_HPP

#include <string>

// Names the catalog that the next first lookup opens. `name` must outlive its use.
void set_catalog_name(const char* name);

// Returns the catalog's translation of `text` (set 0, message 0, `text` as the
// default), or a copy of `text` when no catalog name is set or the catalog could not
// be opened. A failure to take the facet or inside the facet's get() is raised.
std::string localize(const char* text);

// Closes an open catalog (ignoring a standard exception from the facet), forgets the
// facet and the name. Called while the process exits (unload() from a static object's
// destructor), it forgets the catalog without closing it: the C++ library's own state
// that the facet's close() needs may already be gone.
void close_catalog();

#endif  // ZEL_PLUGINS_VHD_CATALOG_HPP
