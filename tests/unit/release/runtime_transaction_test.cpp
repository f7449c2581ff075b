/*
 * Checks the naming and parsing rules around a runtime transaction: slot names, transaction ids,
 * the root derived from a path, and the JSON form of a transaction. The tests work on strings and
 * values and create no files. The root rule also depends on an environment variable, which belongs
 * to the whole process, so that test unsets it again when done.
 */
#include "host/release/runtime_transaction.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sys/json.hpp"

namespace harbex::host {
namespace {

// A slot is the sequence in decimal, a dash and the first 16 characters of the digest; the 48
// nines that pad it to 64 characters drop out.
TEST(RuntimeTransaction, SlotName) {
  EXPECT_EQ(release::fmtReleaseSlot(12, "0123456789abcdef" + std::string(48, '9')),
            "12-0123456789abcdef");
  EXPECT_EQ(release::fmtReleaseSlot(1, std::string(64, 'f')), "1-ffffffffffffffff");
}

TEST(RuntimeTransaction, InstallerTransactionIds) {
  // The third group must begin with 1 to 5, and the rows try 0 and 6 just outside; the fourth
  // group is tried at 7 and c, around 8, 9 and b. The row with the misplaced dash has the right
  // length of 36, so a length check alone would not refuse it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b", true},
      {"3f2a9c1e-5b7d-1e8f-8a1b-2c3d4e5f6a7b", true},
      {"3f2a9c1e-5b7d-5e8f-ba1b-2c3d4e5f6a7b", true},
      {"3F2A9C1E-5B7D-4E8F-9A1B-2C3D4E5F6A7B", false},   // upper case
      {"3f2a9c1e-5b7d-0e8f-9a1b-2c3d4e5f6a7b", false},   // version 0
      {"3f2a9c1e-5b7d-6e8f-9a1b-2c3d4e5f6a7b", false},   // version 6
      {"3f2a9c1e-5b7d-4e8f-7a1b-2c3d4e5f6a7b", false},   // variant 7
      {"3f2a9c1e-5b7d-4e8f-ca1b-2c3d4e5f6a7b", false},   // variant c
      {"3f2a9c1e5b7d-4e8f-9a1b-2c3d4e5f6a7b0", false},   // dash misplaced
      {"3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7", false},    // short
      {"3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7bb", false},  // long
      {"3f2a9c1g-5b7d-4e8f-9a1b-2c3d4e5f6a7b", false},   // not hexadecimal
      {"", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(release::linuxInstallerTransactionID(id), ok) << id;
}

TEST(RuntimeTransaction, RootRule) {
  struct Case {
    // Null means the variable is unset for the row.
    const char* override_root;
    std::string path;
    // Empty means that no root applies to the path.
    std::string root;
  };
  // The more specific "pro" root wins over its parent. A root must end at a path separator, so
  // "/opt/harbexx/x" has none, and the root itself without anything below it has none either.
  const std::vector<Case> cases = {
      {nullptr, "/opt/harbex/current/dist/src/agent-cli.js", "/opt/harbex"},
      {nullptr, "/opt/harbex/pro/current/dist/src/agent-cli.js", "/opt/harbex/pro"},
      {nullptr, "/opt/tovrel/pro/x", "/opt/tovrel/pro"},
      {nullptr, "/opt/tovrel/x", "/opt/tovrel"},
      {nullptr, "/opt/harbex", ""},
      {nullptr, "/opt/harbexx/x", ""},
      {nullptr, "/srv/rt/current/x", ""},
      {" /srv/rt/ ", "/srv/rt/current/x", "/srv/rt"},
      {"/srv/rt", "/opt/harbex/x", "/opt/harbex"},  // the override does not contain it
      {"/opt/harbex/pro/nested", "/opt/harbex/pro/nested/x", "/opt/harbex/pro/nested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Sets or unsets the variable on every row, so no row inherits the override of the one before.
    if (c.override_root) {
      ::setenv("HARBEX_RUNTIME_TRANSACTION_ROOT", c.override_root, 1);
    } else {
      ::unsetenv("HARBEX_RUNTIME_TRANSACTION_ROOT");
    }
    EXPECT_EQ(release::linuxRuntimeTransactionRoot(c.path), c.root);
  }
  ::unsetenv("HARBEX_RUNTIME_TRANSACTION_ROOT");
  // Profile ownership: a root one level below /opt/harbex/pro is not its own root.
  EXPECT_TRUE(release::linuxRuntimeTransactionRootProfileOwned("/opt/harbex"));
  EXPECT_TRUE(release::linuxRuntimeTransactionRootProfileOwned("/opt/harbex/pro"));
  EXPECT_FALSE(release::linuxRuntimeTransactionRootProfileOwned("/opt/harbex/pro/sub"));
  EXPECT_FALSE(release::linuxRuntimeTransactionRootProfileOwned("/opt/harbex/sub"));
  ::setenv("HARBEX_RUNTIME_TRANSACTION_ROOT", "/opt/harbex/sub", 1);
  // The same path was refused above; naming it in the override is what makes it its own root.
  EXPECT_TRUE(release::linuxRuntimeTransactionRootProfileOwned("/opt/harbex/sub"));
  ::unsetenv("HARBEX_RUNTIME_TRANSACTION_ROOT");
}

TEST(RuntimeTransaction, BindingKeysAreAFileFormat) {
  // Starts with sequence 0 and an empty digest, which must be left out of the JSON entirely. Once
  // set, both keys must appear, after the first three.
  release::LinuxRuntimeTransaction t{"/opt/harbex", "/opt/harbex/releases/7-0123456789abcdef/h.py",
                                     "3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b", 0, ""};
  EXPECT_EQ(sys::EncodeCompact(t.ToJson()),
            R"({"root":"/opt/harbex","helper":"/opt/harbex/releases/7-0123456789abcdef/h.py",)"
            R"("transaction_id":"3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b"})");
  t.Sequence = 7;
  t.ArchiveSHA256 = std::string(64, 'a');
  auto back = release::LinuxRuntimeTransaction::FromJson(t.ToJson());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Equality after the round trip shows that no field is lost, and the text below also fixes the
  // key names and their order.
  EXPECT_EQ(*back, t);
  EXPECT_EQ(sys::EncodeCompact(back->ToJson()),
            R"({"root":"/opt/harbex","helper":"/opt/harbex/releases/7-0123456789abcdef/h.py",)"
            R"("transaction_id":"3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b","sequence":7,)"
            R"("archive_sha256":")" +
                std::string(64, 'a') + R"("})");
}

}  // namespace
}  // namespace harbex::host
