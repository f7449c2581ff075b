// Proof that a started service is ready: the main unit runs the expected executable image, and
// the device runtime under it reports itself connected, for the expected device, from a live
// process, in a report no older than the start. The runtime writes the agent health file; this
// system only reads it.
#pragma once

#include <string>

#include "host/config/agent_config.hpp"
#include "host/release/agent_health.hpp"
#include "sys/error.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::lifecycle {

// What the readiness wait takes from the health file: the report's keys and "schema".
struct linuxAgentHealth : release::linuxAgentHealthReport {
  long long Schema = 0;

  static constexpr auto Fields() {
    using H = linuxAgentHealth;
    return sys::Record<H>("linuxAgentHealth", "host.linuxAgentHealth",
                          sys::Field("schema", &H::Schema),
                          sys::EmbedBase<release::linuxAgentHealthReport>());
  }
};

// A report is a few hundred bytes; the bound only keeps a hostile file from filling memory.
inline constexpr size_t kMaxAgentHealthBytes = 64 * 1024;

// Read by path (trust::boundedPathRule) without following a final link, within
// kMaxAgentHealthBytes: a link, a FIFO, a device or a larger file is a read error. Read and
// decoding errors unchanged; "schema" other than 1 or an empty "device_id" is "agent health file
// is malformed". pid, connected and at are not judged here.
sys::Result<linuxAgentHealth> readLinuxAgentHealth(const std::string& path);

// Equal byte for byte after lexical cleaning; links are not resolved.
bool linuxPathsEqual(const std::string& a, const std::string& b);

// One report judged against the wait's expectations: connected, for `device_id` exactly, a pid
// above 0 whose /proc directory exists, and an "at" (RFC 3339, any zone) no earlier than one
// second before `start`.
bool linuxAgentHealthReady(const linuxAgentHealth& health, const std::string& device_id,
                           sys::TimePoint start);

inline constexpr sys::Duration kAgentReadinessInterval = std::chrono::milliseconds(250);
inline constexpr sys::Duration kAgentReadinessLimit = std::chrono::seconds(45);

// Loads the configuration (its error is returned), then probes the main unit's running image
// and the health file every 250 ms until both prove readiness or `limit` has passed: "Harbex
// Linux agent did not meet image and broker-readiness checks before timeout". A failed probe of
// any kind only lets the wait go on. A limit of 0 fails without a probe. `clock` measures the
// deadline and waits between probes.
sys::Status waitAgentServiceReady(const std::string& target, const std::string& device_id,
                                  sys::TimePoint start, sys::Duration limit,
                                  const sys::Clock& clock = sys::Clock::Real());

}  // namespace harbex::host::lifecycle
