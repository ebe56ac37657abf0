// The import-time check that the running interpreter is the release the
// extension was compiled against. CPython's ABI changes between minor
// releases, so "3.11.9+ (main, ...)" must be accepted for a 3.11 build while
// "3.1", "3.110" and "3.12.0" must not.
#pragma once

#include <cstring>

namespace velorin {

// True when `runtime` (Py_GetVersion()'s text) begins with `compiled`
// ("major.minor") and the next character is not a decimal digit.
inline bool interpreter_version_matches(const char* runtime, const char* compiled) {
  const std::size_t length = std::strlen(compiled);
  if (std::strncmp(runtime, compiled, length) != 0) {
    return false;
  }
  const char next = runtime[length];
  return !(next >= '0' && next <= '9');
}

}  // namespace velorin
