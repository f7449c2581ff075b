/*
 * Checks how the activation journal is written, updated and read back as a JSON file below a
 * temporary directory. The tests start from one pending record and compare either the raw file
 * text or the ToJson() form of what the reader returns, so key order, spacing and dropped keys
 * count as behaviour. Later tests feed the reader altered documents through put() and compare the
 * exact error text. The last one runs as root and changes the owner, mode or links of a good file
 * before reading it.
 */
#include "host/lifecycle/activation_journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_env_fixture.hpp"
#include "sys/fs.hpp"

namespace harbex::host {
namespace {

// Builds a pending record whose target path contains the same 64-character digest as its sha256
// field. CompletedAt, Failure and RuntimeTransaction stay unset, so a test that needs them adds
// them itself. The schema number is not set here either, yet it appears as 1 in the written text.
lifecycle::HostActivationJournal pendingJournal() {
  lifecycle::HostActivationJournal j;
  j.Status = std::string(lifecycle::activation_status::kPending);
  j.DeviceID = "dev-1";
  std::string sha(64, 'a');
  j.Target = {7, "1.2.3", sha, "/opt/harbex/agent/releases/" + sha + "/harbex-agent",
              "2026-01-01T00:00:00Z"};
  j.PreviousPath = "/opt/harbex/agent/releases/old/harbex-agent";
  j.PreparedAt = "2026-01-01T00:00:01Z";
  return j;
}

// Nothing in this class creates the state directory up front; it appears through put() or through
// the journal write itself.
class ActivationJournalTest : public testing::TempEnvTest {
 protected:
  ActivationJournalTest() : TempEnvTest({}) {}
  std::string path() const { return dir_ + "/state/agent-host-activation.json"; }
  // The stream is a temporary, so the text is flushed and the file closed before chmod runs. The
  // explicit chmod is needed because the mode of a newly created file depends on the umask. A
  // failed ASSERT leaves just this helper, not the calling test.
  void put(const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(dir_ + "/state");
    std::ofstream(path()) << text;
    ASSERT_EQ(::chmod(path().c_str(), mode), 0);
  }
  // Returns the raw bytes instead of a parsed document, which lets tests see key order,
  // indentation and absent keys.
  std::string text() const { return sys::fs::ReadFile(path()).value(); }
};

// Compares the whole file because a parsed comparison would miss a change in order or layout. The
// empty completion time, failure and last transaction member must leave no key behind.
TEST_F(ActivationJournalTest, FirstWriteIsTheWholePendingRecordInKeyOrder) {
  lifecycle::HostActivationJournal j = pendingJournal();
  j.RuntimeTransaction =
      release::LinuxRuntimeTransaction{"/opt/harbex", "/opt/harbex/h.py", "id-1", 7, ""};
  ASSERT_TRUE(lifecycle::writeActivationJournal(path(), j));
  std::string sha(64, 'a');
  EXPECT_EQ(text(),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"status\": \"pending\",\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"target\": {\n"
            "    \"sequence\": 7,\n"
            "    \"version\": \"1.2.3\",\n"
            "    \"sha256\": \"" +
                sha +
                "\",\n"
                "    \"path\": \"/opt/harbex/agent/releases/" +
                sha +
                "/harbex-agent\",\n"
                "    \"admitted_at\": \"2026-01-01T00:00:00Z\"\n"
                "  },\n"
                "  \"previous_path\": \"/opt/harbex/agent/releases/old/harbex-agent\",\n"
                "  \"prepared_at\": \"2026-01-01T00:00:01Z\",\n"
                "  \"runtime_transaction\": {\n"
                "    \"root\": \"/opt/harbex\",\n"
                "    \"helper\": \"/opt/harbex/h.py\",\n"
                "    \"transaction_id\": \"id-1\",\n"
                "    \"sequence\": 7\n"
                "  }\n"
                "}\n");
  EXPECT_EQ(sys::fs::Stat(path())->Perm(), 0600u);
  // The write had to create this directory itself, so its mode is part of the result.
  EXPECT_EQ(sys::fs::Stat(dir_ + "/state")->Perm(), 0755u);
  // A single entry shows that the write leaves no temporary file next to the journal.
  EXPECT_EQ(sys::fs::ReadDirNames(dir_ + "/state").value(),
            std::vector<std::string>{"agent-host-activation.json"});
}

// Follows one journal through a pending write, a read, a failed rollback and a completed rollback.
// Comparisons go through ToJson(), which covers the fields together.
TEST_F(ActivationJournalTest, LaterWritesChangeOnlyStatusCompletionAndFailure) {
  const lifecycle::HostActivationJournal want = pendingJournal();
  const release::LinuxRuntimeTransaction transaction{"/opt/harbex", "/opt/harbex/h.py", "id-1", 0,
                                                     ""};
  auto prepared = sys::ParseRFC3339("2026-01-01T00:00:01Z").value();
  lifecycle::HostActivationJournal first =
      lifecycle::writePendingActivationJournal(path(), want.DeviceID, want.Target,
                                               want.PreviousPath, transaction, prepared)
          .value();
  lifecycle::HostActivationJournal read = lifecycle::readActivationJournal(path()).value();
  EXPECT_EQ(read.ToJson(), first.ToJson());
  EXPECT_EQ(read.Status, "pending");
  EXPECT_EQ(read.PreparedAt, "2026-01-01T00:00:01Z");
  EXPECT_TRUE(read.CompletedAt.empty() && read.Failure.empty());

  // The half second must survive formatting: 06.5 comes back as 06.5, neither cut to 06 nor padded
  // with zeros.
  auto at = sys::ParseRFC3339("2026-02-03T04:05:06.5Z").value();
  ASSERT_TRUE(lifecycle::recordActivationJournalStatus(
      path(), read, lifecycle::activation_status::kRollbackFailed, "activation=x register=<nil>",
      at));
  // The expectation is built from the original input and not from the record just read, so a field
  // altered by the status update would show up as a difference.
  lifecycle::HostActivationJournal expected = want;
  expected.RuntimeTransaction = transaction;
  expected.Status = "rollback_failed";
  expected.CompletedAt = "2026-02-03T04:05:06.5Z";
  expected.Failure = "activation=x register=<nil>";
  EXPECT_EQ(lifecycle::readActivationJournal(path())->ToJson(), expected.ToJson());
  EXPECT_EQ(read.ToJson(), expected.ToJson());  // the caller holds what was written

  // A status without a failure drops the key again.
  ASSERT_TRUE(lifecycle::recordActivationJournalStatus(
      path(), read, lifecycle::activation_status::kRolledBack, "", at));
  EXPECT_EQ(text().find("\"failure\""), std::string::npos);
}

// The reader tolerates a key it does not know, but the record has no place to hold it, so writing
// the record back removes it from the file.
TEST_F(ActivationJournalTest, UnknownKeysAreReadAndLostAtTheNextWrite) {
  sys::Json doc = pendingJournal().ToJson();
  doc["extra"] = "kept?";
  put(sys::EncodeIndent(doc));
  lifecycle::HostActivationJournal j = lifecycle::readActivationJournal(path()).value();
  EXPECT_EQ(j.Status, "pending");
  EXPECT_FALSE(j.RuntimeTransaction.has_value());
  ASSERT_TRUE(lifecycle::writeActivationJournal(path(), j));
  EXPECT_EQ(text().find("extra"), std::string::npos);
}

TEST_F(ActivationJournalTest, MalformedAndUnreadableRecords) {
  // Changes one top-level key of a valid document. A discarded value means "erase the key"; it can
  // serve as that signal because it never stands for real JSON content, whereas null does.
  auto with = [](const char* key, sys::Json value) {
    sys::Json doc = pendingJournal().ToJson();
    if (value.is_discarded()) {
      doc.erase(key);
    } else {
      doc[key] = value;
    }
    return sys::EncodeIndent(doc);
  };
  // The digest sits one level down, out of reach of with(), so this document is edited by hand.
  sys::Json no_digest = pendingJournal().ToJson();
  no_digest["target"].erase("sha256");
  // Two kinds of failure are kept apart. A document that decodes but has a missing, empty or
  // unsupported value gets the general "malformed" message, while broken JSON or a value of the
  // wrong type keeps the decoder's own message.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"schema 2", with("schema", 2), "activation journal is malformed"},
      {"no schema", with("schema", sys::Json(sys::Json::value_t::discarded)),
       "activation journal is malformed"},
      {"empty previous path", with("previous_path", ""), "activation journal is malformed"},
      {"no device", with("device_id", sys::Json(sys::Json::value_t::discarded)),
       "activation journal is malformed"},
      {"no target digest", sys::EncodeIndent(no_digest), "activation journal is malformed"},
      {"null", "null", "activation journal is malformed"},
      {"not JSON", "{", "unexpected end of JSON input"},
      {"a target of the wrong kind", with("target", "x"),
       "json: cannot unmarshal string into Go struct field HostActivationJournal.target of type "
       "host.HostReleaseRecord"},
      // A field of a nested record is named by its path from the top, as Go names it.
      {"a transaction field of the wrong kind",
       with("runtime_transaction", sys::Json{{"root", "/opt/harbex"}, {"sequence", "7"}}),
       "json: cannot unmarshal string into Go struct field "
       "LinuxRuntimeTransaction.runtime_transaction.sequence of type uint64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto j = lifecycle::readActivationJournal(path());
    // Must stop the test on an unexpected success, since the next line needs an error to look at.
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().Message(), c.error);
  }
  // An absent journal has to be recognisable as such through IsNotExist(), so that a caller can
  // tell "no journal" from a journal it cannot read.
  std::filesystem::remove(path());
  auto absent = lifecycle::readActivationJournal(path());
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().IsNotExist()) << absent.error().Message();
}

// The state root of a Standard installation may belong to the service user: as root, only a
// file that the service user could not have planted is believed.
TEST_F(ActivationJournalTest, RootReadsOnlyARootOnlyFile) {
  // Changing the owner of a file needs root, and the rule under test concerns a root reader.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string good = sys::EncodeIndent(pendingJournal().ToJson());
  // Owner, mode and link count share this one message; a symbolic link fails earlier, at the open,
  // and has its own.
  const std::string refusal =
      "refusing root-only state file " + path() +
      " that is not a single-link regular file owned by root without group or other write "
      "permission";
  // The arrange step runs after a good file has been put in place, so the content is valid in each
  // case and the refusal comes from the file's attributes.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"owned by the service user", [&] { ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0); },
       refusal},
      {"group writable", [&] { ASSERT_EQ(::chmod(path().c_str(), 0620), 0); }, refusal},
      {"a second link", [&] { ASSERT_EQ(::link(path().c_str(), (dir_ + "/x").c_str()), 0); },
       refusal},
      {"a link to a root file",
       [&] {
         // The real file keeps its content, owner and mode under another name. The refusal is
         // therefore due to the link alone.
         std::filesystem::rename(path(), dir_ + "/real.json");
         std::filesystem::create_symlink(dir_ + "/real.json", path());
       },
       "refusing root-only state file " + path() +
           " that cannot be opened without following links: open " + path() +
           ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are removed first. A leftover x would make link() fail, and writing to an
    // existing path would reuse the inode whose owner an earlier case changed.
    std::filesystem::remove(dir_ + "/x");
    std::filesystem::remove(path());
    put(good);
    c.arrange();
    auto j = lifecycle::readActivationJournal(path());
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace harbex::host
