// The agent health file, the liveness report the device runtime writes while it runs (this system
// only reads it): the keys both of its readers take, declared once. The readiness wait of an
// activation or install reads it by path and also takes "schema"; the native-policy preparation
// reads it link-free and also takes "inflight" and "active_sessions". Each reading is a record of
// its own that embeds this part (sys::EmbedBase), so that neither judges a key only the other
// reads: a "schema" of the wrong kind must not stop the preparation, nor an "inflight" of the
// wrong kind the readiness wait. A mismatch is named by the reading's own record, as Go names a
// promoted field.
#pragma once

#include <optional>
#include <string>

#include "sys/record.hpp"

namespace harbex::host::release {

struct linuxAgentHealthReport {
  std::string DeviceID;
  long long PID = 0;
  std::string At;                 // RFC 3339, any zone
  std::optional<bool> Connected;  // null and absent both: unknown, which no reader accepts

  static constexpr auto Fields() {
    using R = linuxAgentHealthReport;
    return sys::Record<R>("linuxAgentHealthReport", "host.linuxAgentHealthReport",
                          sys::Field("device_id", &R::DeviceID), sys::Field("pid", &R::PID),
                          sys::Field("at", &R::At), sys::Field("connected", &R::Connected));
  }
};

}  // namespace harbex::host::release
