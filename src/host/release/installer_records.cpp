/*
 * Decodes three installer records from JSON by handing each to the generic record decoder, which
 * works from the type's own Fields() table, and builds the path under which a baseline file's
 * backup is kept.
 */
#include "host/release/installer_records.hpp"

#include "sys/path.hpp"

namespace harbex::host::release {

sys::Result<LinuxInstallerRecoveryJournal> LinuxInstallerRecoveryJournal::FromJson(
    const sys::Json& value) {
  return sys::DecodeRecord<LinuxInstallerRecoveryJournal>(value);
}

sys::Result<LinuxInstallerLockOwner> LinuxInstallerLockOwner::FromJson(const sys::Json& value) {
  return sys::DecodeRecord<LinuxInstallerLockOwner>(value);
}

sys::Result<LinuxSlotMetadata> LinuxSlotMetadata::FromJson(const sys::Json& value) {
  return sys::DecodeRecord<LinuxSlotMetadata>(value);
}

std::string linuxInstallerBackupPath(std::string_view root, std::string_view transaction_id,
                                     size_t index) {
  // With root "/r", transaction "t1" and index 0 this gives "/r/.install-backups/t1/0".
  return sys::path::Join({root, kLinuxInstallBackupsName, transaction_id, std::to_string(index)});
}

}  // namespace harbex::host::release
