// Where the candidate startup hold of a Standard host lives, and a lease it can carry.
#pragma once

namespace harbex::host::uninstall_testing {

inline constexpr char kLease[] = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
inline constexpr char kMarker[] =
    "/var/lib/harbex-native-policy-preservation/standard/uninstall-hold.json";
inline constexpr char kSocket[] =
    "/run/harbex-native-policy-readback/standard/uninstall-readback.sock";
inline constexpr char kDropInDir[] = "/etc/systemd/system/harbex-agent.service.d";
inline constexpr char kDropIn[] =
    "/etc/systemd/system/harbex-agent.service.d/90-harbex-uninstall-policy-hold.conf";

}  // namespace harbex::host::uninstall_testing
