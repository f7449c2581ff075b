// Build-time settings of the agent.
#pragma once

#include <string_view>

namespace harbex::host::config {

// The enrollment origin used when --base-url is not given (a CMake cache setting).
inline constexpr std::string_view kDefaultEnrollmentOrigin = HARBEX_DEFAULT_ENROLLMENT_ORIGIN;

}  // namespace harbex::host::config
