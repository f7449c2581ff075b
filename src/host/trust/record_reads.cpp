#include "host/trust/record_reads.hpp"

#include "sys/fs.hpp"

namespace harbex::host {

sys::Result<std::string> readUnitFileByPath(const std::string& path) {
  return sys::fs::ReadBounded(path, kMaxUnitFileBytes);
}

}  // namespace harbex::host
