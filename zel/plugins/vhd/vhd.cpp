// The module's entry points; see zel/module.hpp for the calling order.
#include <exception>
#include <new>

#include "zel/plugins/vhd/catalog.hpp"
#include "zel/plugins/vhd/entry_points.hpp"
#include "zel/plugins/vhd/item_enum_impl.hpp"
#include "zel/plugins/vhd/log_sink_scope.hpp"

// Memory for the image enumerator. The module owns `info` from the call on, so if
// the memory cannot be had, info is destroyed before the failure goes on.
static void* image_enumerator_memory(zel::open_info* info) {
  try {
    return ::operator new(sizeof(item_enum_impl));
  } catch (...) {
    if (info != nullptr) info->destroy();
    throw;
  }
}

// Examines the host's streams; null on failure, with one log line to `sink` that
// names this file and the line of the handler below, which must not move. `info` is
// ours from the call on, whatever the result.
zel::enumerator<zel::item>* ZEL_STDCALL open(zel::open_info* info, zel::log_sink* sink) {
  log_sink_scope scope(sink);
  try {
    void* memory = image_enumerator_memory(info);
    try {
      return new (memory) item_enum_impl(info, sink);
    } catch (...) {
      ::operator delete(memory);
      throw;
    }
  } catch (const std::exception& error) {
    log_exception(__FILE__, __LINE__ - 1, error.what());  // the line of the handler
  }
  return nullptr;
}

bool load() {
  // The catalog is opened by the first lookup, not here.
  set_catalog_name("zel_vhd");
  return true;
}

const char* id() { return "{801FCFA1-62B5-4ecd-B547-57573617478B}"; }

void unload() { close_catalog(); }

#if defined(_WIN32)
#include <windows.h>

// The module keeps no per-thread state, so it asks not to hear of threads at all.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
#endif
