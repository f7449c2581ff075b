/*
 * Runs the terminal archive against real files and checks both the reported outcome and what is
 * left on disk. Each test writes sources, snapshots them and passes the snapshots on; the archiver
 * copies them into a new directory under the history, writes a record, removes the sources and
 * marks completion last. Because the snapshots are taken first, a test can change the disk before
 * the call, or during it through the file hook. That hook is shared state and must be cleared
 * before its captured locals go away.
 */
#include "host/preservation/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/records/files.hpp"
#include "preservation/preservation_test_support.hpp"
#include "support/temp_env_fixture.hpp"
#include "sys/fs.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_preservation;

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TerminalArchive : public testing::TempEnvTest {
 protected:
  TerminalArchive() : TempEnvTest({}) {}
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the archive is root's";
    TempEnvTest::SetUp();
    history_ = dir_ + "/private/history";
    // The umask affects the mode of new directories, so both levels are then set to exactly 0700;
    // a history with mode 0755 is refused.
    stdfs::create_directories(history_);
    ::chmod((dir_ + "/private").c_str(), 0700);
    ::chmod(history_.c_str(), 0700);
  }
  void TearDown() override {
    // Runs even after a failed ASSERT has left the test early, so a hook holding references to
    // that test's locals cannot fire later.
    sys::fs::testing::SetHook(nullptr);
    TempEnvTest::TearDown();
  }
  std::string source(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    const std::string p = dir_ + "/private/" + name;
    writeFile(p, bytes, mode);
    return p;
  }
  // Captures bytes and metadata as they are now; later edits on disk do not reach the returned
  // value, and the changed-source tests depend on that.
  records::linuxPolicyActivationFile snapshot(const std::string& p) {
    auto read = records::readActivationFile(p, 0, 0, 4194304);
    EXPECT_TRUE(read) << read.error().Message();
    return records::activationFileSnapshot(p, read->bytes, read->info);
  }

  std::string history_;
};

TEST_F(TerminalArchive, CopiesRecordsRemovesAndCompletes) {
  const auto outer =
      snapshot(source("preservation.json", "{\"Phase\":\"activation_recovered\"}\n"));
  const auto inner = snapshot(source("activation.json", "{\"Phase\":\"recovered\"}"));
  std::string archive;
  ASSERT_EQ(outcome(preservation::archiveLinuxPolicyTerminalFiles(
                sys::fs::PlanDirectories(), {outer, inner}, history_, 0, 0, archive)),
            "ok");

  const std::string name = stdfs::path(archive).filename().string();
  EXPECT_EQ(stdfs::path(archive).parent_path().string(), history_);
  ASSERT_TRUE(name.starts_with("activation-recovered-")) << name;
  EXPECT_TRUE(std::all_of(name.begin() + 21, name.end(), ::isdigit)) << name;
  // all_of is true for an empty range, so this makes sure at least one digit follows the
  // 21-character prefix.
  EXPECT_GT(name.size(), 21u);
  struct stat st {};
  ::lstat(archive.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(namesIn(archive), (std::vector<std::string>{"activation.json", "archive.json",
                                                        "completed", "preservation.json"}));
  EXPECT_EQ(slurp(archive + "/preservation.json"), outer.Data);
  EXPECT_EQ(slurp(archive + "/activation.json"), inner.Data);
  EXPECT_EQ(slurp(archive + "/completed"), "complete\n");
  // Compact, keys in sorted order, the files in archiving order in their snapshot form, one
  // line feed.
  auto file = [](const records::linuxPolicyActivationFile& f, const std::string& data64) {
    // Mode is decimal here: 384 is octal 0600. Doubled braces are fmt's escape for single ones.
    // Device and Inode come from the snapshot, so they identify the source, not its copy.
    return fmt::format(
        R"({{"Path":"{}","Present":true,"Data":"{}","SHA256":"{}","Mode":384,"UID":0,"GID":0,)"
        R"("Device":{},"Inode":{},"Links":1,"FileType":"regular"}})",
        f.Path, data64, f.SHA256, f.Device, f.Inode);
  };
  // The base64 carries the exact bytes: 33 bytes of outer give 44 characters and 21 of inner give
  // 28, with no padding. The phase still reads copies_durable after a full run; completion shows
  // only in the separate marker.
  EXPECT_EQ(
      slurp(archive + "/archive.json"),
      R"({"files":[)" + file(outer, "eyJQaGFzZSI6ImFjdGl2YXRpb25fcmVjb3ZlcmVkIn0K") + "," +
          file(inner, "eyJQaGFzZSI6InJlY292ZXJlZCJ9") +
          R"(],"phase":"copies_durable","schema":"harbex.native-policy-terminal-archive.v1"})" +
          "\n");
  for (const char* f : {"archive.json", "completed", "preservation.json", "activation.json"}) {
    ::lstat((archive + "/" + f).c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    EXPECT_EQ(st.st_uid, 0u) << f;
  }
  EXPECT_FALSE(stdfs::exists(outer.Path));
  EXPECT_FALSE(stdfs::exists(inner.Path));

  // A second archive of another attempt goes into a new directory beside it.
  const auto again = snapshot(source("preservation.json", "{}\n"));
  std::string second;
  ASSERT_EQ(outcome(preservation::archiveLinuxPolicyTerminalFiles(sys::fs::PlanDirectories(),
                                                                  {again}, history_, 0, 0, second)),
            "ok");
  EXPECT_NE(second, archive);
  EXPECT_EQ(namesIn(history_).size(), 2u);
}

TEST_F(TerminalArchive, RefusesWhatIsNotAPrivateClosedAttempt) {
  const std::string not_private = "terminal journal snapshot is not private";
  struct Row {
    std::string name;
    // A function, so the sources are written while their row runs and not when the table is built.
    std::function<std::vector<records::linuxPolicyActivationFile>()> files;
    std::string history;
    std::string expected;
    // False where the binding or the history itself is refused, since those checks come before the
    // directory is made; the source checks come after.
    bool archive_made;  // the archive directory exists (and stays incomplete)
    // Runs after the snapshots are taken and just before the archive call.
    std::function<void()> arrange = nullptr;
  };
  const std::vector<Row> rows = {
      {"no files", [] { return std::vector<records::linuxPolicyActivationFile>{}; }, history_,
       "terminal journal archive binding is empty", false},
      {"a relative history", [&] { return std::vector{snapshot(source("a.json", "a"))}; },
       "private/history", "terminal journal archive binding is empty", false},
      {"a history open to others", [&] { return std::vector{snapshot(source("a.json", "a"))}; },
       history_, "terminal archive parent is not private and owned", false,
       [&] { ::chmod(history_.c_str(), 0755); }},
      {"a history of another owner", [&] { return std::vector{snapshot(source("a.json", "a"))}; },
       history_, "terminal archive parent is not private and owned", false,
       [&] { ::chown(history_.c_str(), kNobody, kNobody); }},
      {"a history behind a link", [&] { return std::vector{snapshot(source("a.json", "a"))}; },
       dir_ + "/linked", "open " + dir_ + "/linked: too many levels of symbolic links", false,
       [&] { ::symlink(history_.c_str(), (dir_ + "/linked").c_str()); }},
      {"a source readable by others",
       [&] { return std::vector{snapshot(source("a.json", "a", 0644))}; }, history_, not_private,
       true},
      {"a source of another owner",
       [&] {
         auto s = snapshot(source("a.json", "a"));
         // Only the snapshot is altered and the file still belongs to root, so a foreign owner
         // recorded in the snapshot is enough for refusal.
         s.UID = kNobody;
         return std::vector{s};
       },
       history_, not_private, true},
      {"a source named like the record",
       [&] { return std::vector{snapshot(source("archive.json", "a"))}; }, history_, not_private,
       true},
      {"an absent source",
       [&] {
         records::linuxPolicyActivationFile absent;
         absent.Path = dir_ + "/private/a.json";
         return std::vector{absent};
       },
       history_, not_private, true},
      {"a source changed since its snapshot",
       [&] {
         auto s = snapshot(source("a.json", "a"));
         writeFile(s.Path, "b");
         return std::vector{s};
       },
       history_, "file identity changed", true},
  };
  for (const Row& row : rows) {
    std::error_code ec;
    // Starting from an empty history drops the mode, owner and leftover archive of the row before.
    stdfs::remove_all(history_, ec);
    stdfs::remove(dir_ + "/linked", ec);
    stdfs::create_directories(history_);
    ::chmod(history_.c_str(), 0700);
    const auto files = row.files();
    if (row.arrange) row.arrange();
    std::string archive;
    EXPECT_EQ(outcome(preservation::archiveLinuxPolicyTerminalFiles(
                  sys::fs::PlanDirectories(), files, row.history, 0, 0, archive)),
              row.expected)
        << row.name;
    EXPECT_EQ(!archive.empty(), row.archive_made) << row.name;
    if (!archive.empty()) {
      EXPECT_TRUE(stdfs::is_directory(archive)) << row.name;
      EXPECT_FALSE(stdfs::exists(archive + "/completed")) << row.name;
    }
    // Nothing is removed from its place by a refused archive.
    for (const auto& f : files) {
      if (f.Present) {
        EXPECT_TRUE(stdfs::exists(f.Path)) << row.name;
      }
    }
  }
}

// The sources go only after every copy and the record are durable, and each only while it still
// matches its snapshot: one changed between its copy and its removal stays where it is, and the
// archive is left without "completed".
TEST_F(TerminalArchive, ASourceChangedAfterItsCopyStopsTheRemoval) {
  const auto outer = snapshot(source("preservation.json", "outer\n"));
  const auto inner = snapshot(source("activation.json", "inner"));
  int opens = 0;
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    // The inner journal is opened twice for its copy (verify, read) and then for its removal.
    if (point == sys::fs::testing::Point::kOpened && p == inner.Path && ++opens == 3) {
      // Appending keeps the same inode, and the temporary stream closes at the end of the
      // statement, so the file grows from 5 to 12 bytes before the hook returns.
      std::ofstream(p, std::ios::app) << "changed";
    }
  });
  std::string archive;
  auto archived = preservation::archiveLinuxPolicyTerminalFiles(
      sys::fs::PlanDirectories(), {outer, inner}, history_, 0, 0, archive);
  sys::fs::testing::SetHook(nullptr);
  EXPECT_FALSE(archived);
  // The exact count pins the assumption above: with another number of opens, the edit would land
  // in a different step.
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(namesIn(archive),
            (std::vector<std::string>{"activation.json", "archive.json", "preservation.json"}));
  EXPECT_EQ(slurp(archive + "/activation.json"), "inner");
  // Removal follows the given order and is not rolled back: outer was already gone when inner was
  // found changed.
  EXPECT_FALSE(stdfs::exists(outer.Path));
  EXPECT_EQ(slurp(inner.Path), "innerchanged");
}

}  // namespace
}  // namespace harbex::host
