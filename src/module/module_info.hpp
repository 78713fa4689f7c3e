// Facts about the extension module that native code may read.
#pragma once

#include <cctype>
#include <cstring>

namespace vorn {

inline constexpr const char* kModuleDoc = "vorn kernel";
inline constexpr const char* kModulePythonVersion = "3.13";

// True when the interpreter version string starts with "3.13" followed by a non-digit.
inline bool module_version_compatible(const char* version) {
  const std::size_t n = std::strlen(kModulePythonVersion);
  if (std::strncmp(version, kModulePythonVersion, n) != 0) return false;
  return !std::isdigit(static_cast<unsigned char>(version[n]));
}

}  // namespace vorn
