// A readback binding every field of which passes its rule, and the control document of its
// lease, for the tests of the report checks and of the collector.
#pragma once

#include <string>

#include "host/readback/collector.hpp"
#include "sys/crypto.hpp"

namespace harbex::testing {

// goodReport() and the control file tests use this lease too. Their "other lease" cases end in 1c
// where this one ends in 1b, so a new value must still differ from that text.
inline constexpr char kLeaseID[] = "0b5c1f5e-8d4a-4c1e-9f2b-6a7d8e9f0a1b";
inline constexpr char kIssuedAt[] = "2030-01-02T03:04:00.123Z";

// Writes the four keys in sorted order without white space. The text is hashed in validBinding(),
// so a change of even one byte here also changes ControlSHA256.
inline std::string controlDocument(const std::string& lease = kLeaseID,
                                   const std::string& reason = "owner_file_policy_recovery") {
  return R"({"issuedAt":")" + std::string(kIssuedAt) + R"(","leaseId":")" + lease +
         R"(","reason":")" + reason + R"(","schema":"harbex.native-file-policy-control.v1"})";
}

inline host::readback::linuxPolicyReadbackBinding validBinding() {
  host::readback::linuxPolicyReadbackBinding b;
  b.Service = "harbex-agent.service";
  b.UnitPath = "/etc/systemd/system/harbex-agent.service";
  b.UnitSHA256 = sys::SHA256Hex("unit");
  b.DropInPath = "/etc/systemd/system/harbex-agent.service.d/35-harbex-policy-readback.conf";
  b.DropInSHA256 = sys::SHA256Hex("drop-in");
  b.SocketPath = "/run/harbex-native-policy-readback/standard/readback.sock";
  b.ControlPath = "/var/lib/harbex-native-policy-preservation/standard/hold.json";
  // Covers the default lease and reason; a document made with other arguments does not have this
  // digest.
  b.ControlSHA256 = sys::SHA256Hex(controlDocument());
  b.DeviceID = "dev-1";
  b.LeaseID = kLeaseID;
  b.Reason = "owner_file_policy_recovery";
  b.HostPath = "/opt/harbex/agent/releases/abc/harbex-agent";
  b.HostSHA256 = sys::SHA256Hex("host");
  b.NodePath = "/opt/harbex/runtimes/node-v20.0.0-linux-x64/bin/node";
  b.NodeSHA256 = sys::SHA256Hex("node");
  b.ReleaseEntry = "/opt/harbex/releases/r1/dist/src/agent-cli.js";
  b.ReleaseSHA256 = sys::SHA256Hex("entry");
  b.EntryArg = "/opt/harbex/current/dist/src/agent-cli.js";
  b.CurrentLink = "/opt/harbex/current";
  // Relative to the link's own directory: /opt/harbex/current leads to /opt/harbex/releases/r1,
  // which turns EntryArg into ReleaseEntry. The three paths and the digest below must change
  // together.
  b.CurrentTarget = "releases/r1";
  b.CurrentTargetSHA256 = sys::SHA256Hex("releases/r1");
  b.MainPID = 4100;
  b.MainStart = "777";
  b.RuntimeUID = 65534;
  return b;
}

}  // namespace harbex::testing
