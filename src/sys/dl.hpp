// Libraries that the agent opens at first use (libcrypto, libcurl) instead of linking them, so
// that commands which never need them do not pay for loading them at every start.
#pragma once

#include <dlfcn.h>

namespace harbex::sys {

// Looks `name` up in `lib` and stores it as the function pointer `out`; false when absent.
template <typename F>
bool BindSymbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

}  // namespace harbex::sys
