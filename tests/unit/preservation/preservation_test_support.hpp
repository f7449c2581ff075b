// What the preservation tests share: the outcome of a step as its message, and plain file
// reads and writes of a test's own files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/outcome.hpp"
#include "sys/error.hpp"

namespace harbex::host::testing_preservation {

inline constexpr uid_t kNobody = 65534;

// "ok", or the message of the failure.
inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `data` (making missing parents) and gives the file `mode`.
inline void writeFile(const std::string& p, std::string_view data, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  ::chmod(p.c_str(), mode);
}

}  // namespace harbex::host::testing_preservation
