// A snapshot verifies against a read as large as the largest file ever snapshotted: a
// preservation journal above the 1 MiB of the channel's own files, snapshotted at its own
// bound, still verifies (the archive of an attempt depends on it), and a changed one does not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/preservation/state.hpp"
#include "host/records/files.hpp"
#include "support/temp_env_fixture.hpp"

namespace harbex::host {
namespace {

class SnapshotBound : public testing::TempEnvTest {
 protected:
  SnapshotBound() : TempEnvTest({}) {}
};

TEST_F(SnapshotBound, LargeJournalSnapshotVerifies) {
  ::chmod(dir_.c_str(), 0700);
  const std::string p = dir_ + "/preservation.json";
  const std::string bytes(preservation::kLinuxPolicyPreparationJournalMaxBytes, 'j');
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), 0600);
  auto read = records::readActivationFile(p, ::geteuid(), ::getegid(),
                                          preservation::kLinuxPolicyPreparationJournalMaxBytes);
  ASSERT_TRUE(read) << read.error().Message();
  const records::linuxPolicyActivationFile snapshot =
      records::activationFileSnapshot(p, read->bytes, read->info);
  auto verified = records::verifyActivationSnapshot(p, snapshot);
  EXPECT_TRUE(verified) << verified.error().Message();

  {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(1048576 + 5);
    f.put('x');
  }
  EXPECT_FALSE(records::verifyActivationSnapshot(p, snapshot));
}

}  // namespace
}  // namespace harbex::host
