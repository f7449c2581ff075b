/*
 * Checks how an uninstall receipt follows its candidate when the installer rolls it back and
 * installs it again under a new transaction id. The tests go from the parts to the whole: the
 * high-water document, the installer journals, the proof drawn from an archived and a current
 * journal, the chain of earlier transitions, and last the call that takes these from disk and
 * rewrites the receipt. The refusal tables mostly start from valid input, alter one thing and
 * compare the exact error text, so rewording a message breaks them. Tests that depend on owners,
 * modes and links build their tree inside a private host and are skipped where that is not
 * possible.
 */
#include "host/uninstall/retry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/records/files.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/uninstall/records.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"
#include "uninstall/installer_fixture.hpp"
#include "uninstall/private_host.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host {
namespace {

using namespace uninstall_testing;
using harbex::testing::canUsePrivateHost;
using harbex::testing::inPrivateHost;
using sys::Json;

// ---- the high-water file ---------------------------------------------------------------------

TEST(UninstallRetry, HighWaterRefusalsByMessage) {
  // The valid document binds sequence 12 to kBundle, which is also what the calls below ask for,
  // so a refusal comes from the change a case makes.
  const std::string good = R"({"schema":1,"highWater":12,"bindings":{"12":")" + kBundle + "\"}}";
  // Takes the bindings as raw text and not as a Json value, which lets a case write null, numbers
  // or a repeated key. The other fields come first and can be replaced through `rest`.
  const auto doc = [&](const std::string& bindings,
                       const std::string& rest = R"("schema":1,"highWater":12)") {
    return "{" + rest + R"(,"bindings":)" + bindings + "}";
  };
  // The object is left open on purpose: a case closes it with a brace or first adds another entry.
  // For example, bound + "}" holds sequence 12 alone, while bound + ",\"07\":..." adds a key with
  // a leading zero.
  const std::string bound = "{\"12\":\"" + kBundle + "\"";
  struct Group {
    std::string message;
    std::vector<std::pair<std::string, std::string>> cases;  // name, document
  };
  // The group decides which message a fault must give. Missing or null bindings make the whole
  // state malformed, but an empty object is well formed and fails later, as it does not bind
  // sequence 12. One bad key refuses the document even though the entry for 12 is right:
  // 18446744073709551616 is 2^64, one more than 64 bits can hold. For a repeated key the last
  // value counts, so a good first entry does not help. A high-water of 40 passes for sequence 12,
  // one of 11 does not.
  const std::vector<Group> groups = {
      {"ok",
       {{"the binding", good},
        {"a higher high-water", doc(bound + "}", R"("schema":1,"highWater":40)")},
        {"other bindings beside it", doc(bound + ",\"7\":\"" + std::string(64, 'D') + "\"}")},
        {"keys matched as Go does",
         R"({"Schema":1,"HIGHWATER":12,"Bindings":{"12":")" + kBundle + "\"}}"},
        {"trailing white space", good + "\n"}}},
      {"installer high-water state is unavailable or malformed",
       {{"an extra key", doc(bound + "}", R"("schema":1,"highWater":12,"owner":"x")")},
        {"a second value", good + "{}"},
        {"schema 2", doc(bound + "}", R"("schema":2,"highWater":12)")},
        {"no schema", doc(bound + "}", R"("highWater":12)")},
        {"below the sequence", doc(bound + "}", R"("schema":1,"highWater":11)")},
        {"no bindings", R"({"schema":1,"highWater":12})"},
        {"null bindings", doc("null")},
        {"bindings of numbers", doc("{\"12\":5}")},
        {"a negative high-water", doc(bound + "}", R"("schema":1,"highWater":-1)")}}},
      {"installer high-water binding is malformed",
       {{"a leading zero", doc(bound + ",\"07\":\"" + kBundle + "\"}")},
        {"zero", doc(bound + ",\"0\":\"" + kBundle + "\"}")},
        {"a sign", doc(bound + ",\"+7\":\"" + kBundle + "\"}")},
        {"beyond 64 bits", doc(bound + ",\"18446744073709551616\":\"" + kBundle + "\"}")},
        {"a short digest", doc(bound + ",\"7\":\"abc\"}")}}},
      {"installer high-water does not bind the retry artifact",
       {{"no binding for the sequence", doc("{\"11\":\"" + kBundle + "\"}")},
        {"another bundle", doc("{\"12\":\"" + std::string(64, 'e') + "\"}")},
        {"the same digest in upper case",
         doc("{\"12\":\"0123456789ABCDEF" + std::string(48, 'B') + "\"}")},
        {"empty bindings", doc("{}")},
        {"a repeated key, the last another bundle",
         doc(bound + ",\"12\":\"" + std::string(64, 'e') + "\"}")}}},
  };
  for (const Group& g : groups) {
    for (const auto& [name, bytes] : g.cases) {
      // outcome() turns the result into text, "ok" or the error message, so accepted and refused
      // documents share one comparison. The case name is printed when it fails.
      EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallHighWater(bytes, 12, kBundle)),
                g.message)
          << name;
    }
  }
  // The arguments are checked as well as the document. Sequence 0 has no entry in `good`, yet the
  // answer is the general message and not the one for a missing binding, so the argument is
  // refused before the lookup.
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallHighWater(good, 0, kBundle)),
            "installer high-water state is unavailable or malformed");
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallHighWater(good, 12, "short")),
            "installer high-water state is unavailable or malformed");
}

// Base for the tests that set owners, modes and links on real files. Skipping in SetUp keeps the
// test body from running, so a body may assume that a private host can be made.
class UninstallRetryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canUsePrivateHost()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

// The content stays valid in each case that writes the file, so a refusal can come only from the
// owner, group, mode or links of the file or from the directory that holds it.
TEST_F(UninstallRetryFiles, HighWaterFileProtection) {
  const std::string good = R"({"schema":1,"highWater":12,"bindings":{"12":")" + kBundle + "\"}}";
  struct Case {
    std::string name;
    std::function<void()> craft;
    std::string want;
  };
  // Faults of the file itself share this one text, whether it is missing, linked or has the wrong
  // mode. Faults of the directory above have their own, so the two checks can be told apart.
  const std::string unsafe = "installer high-water file is unavailable or unsafe";
  const std::string file = "/tmp/rt/.install-high-water.json";
  // The mode has to be exactly 0644: 0640 and 0600 are refused although they grant less. The owner
  // and the group both have to be root's.
  const std::vector<Case> cases = {
      {"root's 0644", [&] { put(file, good, 0644); }, "ok"},
      {"missing", [] {}, unsafe},
      {"mode 0640", [&] { put(file, good, 0640); }, unsafe},
      {"mode 0600", [&] { put(file, good, 0600); }, unsafe},
      {"group 5", [&] { put(file, good, 0644, 0, 5); }, unsafe},
      {"another owner", [&] { put(file, good, 0644, 65534, 0); }, unsafe},
      {"a link to a good file",
       [&] {
         // The target is a root-owned 0644 file with valid content, which leaves the symbolic link
         // as the one reason for refusal.
         put("/tmp/elsewhere.json", good, 0644);
         (void)::symlink("/tmp/elsewhere.json", file.c_str());
       },
       unsafe},
      {"two links",
       [&] {
         // A second name raises the link count to two. Owner, mode and content stay right, so this
         // shows that the count is looked at too.
         put(file, good, 0644);
         (void)::link(file.c_str(), "/tmp/rt/second");
       },
       unsafe},
      {"a group-writable root",
       [&] {
         // The file is still a good one. What changes is the directory, from 0755 to 0775, since
         // whoever may write there could replace the file whatever its own mode is.
         put(file, good, 0644);
         ::chmod("/tmp/rt", 0775);
       },
       "installer high-water parent is not root protected"},
      {"a root of another owner",
       [&] {
         put(file, good, 0644);
         (void)::chown("/tmp/rt", 65534, 0);
       },
       "installer high-water parent is not root protected"},
      {"a root reached through a link",
       [&] {
         // The good file is put behind the link. The directory made before the case has to be
         // removed first, because symlink() does not replace a name that exists.
         put("/tmp/real/.install-high-water.json", good, 0644);
         std::filesystem::remove_all("/tmp/rt");
         (void)::symlink("/tmp/real", "/tmp/rt");
       },
       "installer high-water parent is not root protected"},
  };
  for (const Case& c : cases) {
    // A private host is entered anew for each case, so the links, owners and modes one case leaves
    // do not reach the next. It hands back strings, which is why the comparison is made outside on
    // a vector.
    const std::vector<std::string> got = inPrivateHost([&] {
      // The directory has to exist with a good mode before craft() runs, as the last cases change
      // or replace it.
      mkdirMode("/tmp/rt", 0755);
      c.craft();
      return std::vector<std::string>{
          outcome(uninstall::readLinuxPolicyUninstallHighWaterOfRoot("/tmp/rt", 12, kBundle))};
    });
    EXPECT_EQ(got, std::vector<std::string>{c.want}) << c.name;
  }
}

// ---- installer journals ----------------------------------------------------------------------

// A journal as the installer writes it for `id` in `status`, with one existing and one absent
// baseline file.
TEST(UninstallRetry, InstallerJournalRefusalsByMessage) {
  // The id in the file name and the directory two levels up are those the journal is written for.
  // The backup paths in the baseline are checked against this place.
  const std::string archived = std::string(kRoot) + "/.install-history/" + kFirst + ".json";
  using Change = std::function<void(Json&)>;
  struct Group {
    std::string message;
    std::vector<std::pair<std::string, Change>> cases;
  };
  // Makes a change that sets one key of baseline file `i`. File 0 is the one that exists and file
  // 1 the absent one, so the index also picks which set of rules is tested.
  const auto file = [](size_t i, const char* key, Json value) {
    return [=](Json& j) { j["baseline"]["files"][i][key] = value; };
  };
  // Makes a change that sets the journal's status and adds a recovery receipt to go with it. The
  // defaults, pid 77 and "owner_exited", are valid, so a case names just the part it is about.
  const auto recovery = [](const char* status, const char* prior, long long pid = 77,
                           const char* absence = "owner_exited") {
    return [=](Json& j) {
      j["status"] = status;
      j["recovery"] = Json::object();
      j["recovery"]["ownerAbsence"] = absence;
      j["recovery"]["ownerPid"] = pid;
      j["recovery"]["priorStatus"] = prior;
    };
  };
  // Recovery allows few pairs: rolled_back after pending or rolled_back, and committed after
  // committed, with a pid above zero. For baseline modes 4096 is the first value refused, as 07777
  // is 4095. An absent file may carry a null mode or an empty digest, but a mode or uid of 0
  // written out is refused: what matters is that a value is present, not that it is zero. Backup
  // paths end in the file's own index, so file 0 with a backup ending in /1 fails.
  const std::vector<Group> groups = {
      {"ok",
       {{"as written", [](Json&) {}},
        {"no prior link written out", [](Json& j) { j.erase("priorCurrent"); }},
        {"a prior link", [](Json& j) { j["priorCurrent"] = "releases/11-0123456789abcdef"; }},
        {"upper-case digests", [](Json& j) { j["helperSha256"] = std::string(64, 'C'); }},
        {"a rolled-back recovery of a pending run", recovery("rolled_back", "pending")},
        {"a rolled-back recovery of a rolled-back run", recovery("rolled_back", "rolled_back")},
        {"a committed recovery of a committed run",
         recovery("committed", "committed", 5, "pid_reused")},
        {"an absent file's null mode", file(1, "mode", nullptr)},
        {"an absent file's empty digest", file(1, "sha256", "")}}},
      {"installer transaction journal is not a strict root-protected record",
       {{"an unknown key", [](Json& j) { j["owner"] = "x"; }},
        {"an unknown baseline key", [](Json& j) { j["baseline"]["note"] = 1; }},
        {"an unknown file key", file(0, "size", 10)},
        {"an unknown recovery key",
         [&](Json& j) {
           // A valid receipt is put in first, so the added key is the one thing wrong. The key
           // sits inside the nested object, which shows that strict decoding goes down to that
           // level.
           recovery("rolled_back", "pending")(j);
           j["recovery"]["host"] = "x";
         }},
        {"a text sequence", [](Json& j) { j["sequence"] = "12"; }},
        {"a text mode", file(0, "mode", "0644")}}},
      {"installer transaction journal binding is invalid",
       {{"schema 2", [](Json& j) { j["schema"] = 2; }},
        {"an upper-case id",
         [](Json& j) { j["transactionId"] = "12345678-1234-4234-8234-123456789ABC"; }},
        {"sequence 0", [](Json& j) { j["sequence"] = 0; }},
        {"a short archive digest", [](Json& j) { j["archiveSha256"] = "0123"; }},
        {"a helper digest that is no hexadecimal",
         [](Json& j) { j["helperSha256"] = std::string(64, 'z'); }},
        {"no slot", [](Json& j) { j["slot"] = ""; }},
        {"no lock", [](Json& j) { j.erase("lock"); }},
        {"no baseline", [](Json& j) { j.erase("baseline"); }},
        {"a null baseline", [](Json& j) { j["baseline"] = nullptr; }},
        {"baseline schema 2", [](Json& j) { j["baseline"]["schema"] = 2; }},
        {"no baseline files", [](Json& j) { j["baseline"]["files"] = Json::array(); }}}},
      {"installer transaction recovery receipt is invalid",
       {{"committed after pending", recovery("committed", "pending")},
        {"rolled back after committed", recovery("rolled_back", "committed")},
        {"an activated recovery", recovery("activated", "pending")},
        {"a pending recovery", recovery("pending", "pending")},
        {"no owner pid", recovery("rolled_back", "pending", 0)},
        {"an unknown absence", recovery("rolled_back", "pending", 7, "vanished")},
        {"an unknown prior status", recovery("rolled_back", "activated")}}},
      {"installer transaction baseline is malformed",
       {{"no exists", [](Json& j) { j["baseline"]["files"][0].erase("exists"); }},
        {"an empty path", file(1, "path", "")},
        {"a relative path", file(1, "path", "etc/harbex/agent.json")},
        {"an unclean path", file(1, "path", "/etc//harbex/agent.json")},
        {"a path twice", file(1, "path", "/etc/systemd/system/harbex-agent.service")}}},
      {"installer transaction baseline file binding is invalid",
       {{"no digest", [](Json& j) { j["baseline"]["files"][0].erase("sha256"); }},
        {"a mode beyond 07777", file(0, "mode", 4096)},
        {"no mode", [](Json& j) { j["baseline"]["files"][0].erase("mode"); }},
        {"a negative uid", file(0, "uid", -1)},
        {"no gid", [](Json& j) { j["baseline"]["files"][0].erase("gid"); }},
        {"a backup of another index",
         file(0, "backup", std::string(kRoot) + "/.install-backups/" + kFirst + "/1")},
        {"a backup in another root",
         file(0, "backup", std::string("/srv/.install-backups/") + kFirst + "/0")}}},
      {"absent installer baseline file has unexpected metadata",
       {{"mode 0 written out", file(1, "mode", 0)},
        {"uid 0 written out", file(1, "uid", 0)},
        {"a digest", file(1, "sha256", std::string(64, '1'))},
        {"a backup", file(1, "backup", "/opt/harbex/.install-backups/x/1")}}},
  };
  for (const Group& g : groups) {
    for (const auto& [name, change] : g.cases) {
      // Built anew for each case, since the changes edit the document in place and would otherwise
      // add up.
      Json j = journal(kFirst, "rolled_back");
      change(j);
      auto read = uninstall::validateLinuxPolicyUninstallTransactionJournal(archived,
                                                                            sys::EncodeCompact(j));
      EXPECT_EQ(outcome(read), g.message) << name;
    }
  }
  // The backups of the current journal lie in its own directory, of an archived copy two levels
  // up: the same bytes bind only where they were written.
  const std::string bytes = sys::EncodeCompact(journal(kFirst, "activated"));
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallTransactionJournal(
                "/opt/harbex/.install-transaction.json", bytes)),
            "ok");
  // From this path the root would be /opt/harbex/releases, so the backups listed under
  // /opt/harbex/.install-backups no longer match, although not a byte of the journal has changed.
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallTransactionJournal(
                "/opt/harbex/releases/.install-transaction.json", bytes)),
            "installer transaction baseline file binding is invalid");
  auto decoded = uninstall::validateLinuxPolicyUninstallTransactionJournal(
      archived, sys::EncodeCompact([] {
        // The journal check lets an empty prior link through and keeps it apart from a missing
        // one. It is the rollback proof that refuses it, and it can do so only if the decoder
        // keeps the difference.
        Json j = journal(kFirst, "rolled_back");
        j["priorCurrent"] = "";
        return j;
      }()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->PriorCurrent, std::optional<std::string>(""));  // an empty text is present
}

TEST_F(UninstallRetryFiles, InstallerJournalMustBeRootProtected) {
  // Written for /tmp/rt so that the backup paths agree with the directory the journal is read
  // from. With the default root the binding check would refuse it whatever the file's protection.
  const std::string bytes = sys::EncodeCompact(journal(kFirst, "activated", "/tmp/rt"));
  const std::string p = "/tmp/rt/.install-transaction.json";
  struct Case {
    std::string name;
    std::function<void()> craft;
    bool ok;
  };
  // Unlike the high-water file, a journal may be 0600 or 0644, but group write, another owner or
  // another group is refused. The oversized case adds 256000 spaces after the document. White
  // space there is legal JSON, so it is the size that is refused.
  const std::vector<Case> cases = {
      {"root's 0600", [&] { put(p, bytes, 0600); }, true},
      {"root's 0644", [&] { put(p, bytes, 0644); }, true},
      {"group writable", [&] { put(p, bytes, 0664); }, false},
      {"another owner", [&] { put(p, bytes, 0600, 65534, 65534); }, false},
      {"another group", [&] { put(p, bytes, 0600, 0, 5); }, false},
      {"a link",
       [&] {
         // The target alone would pass, being root's 0600 with the right bytes, so the refusal is
         // for the link.
         put("/tmp/j.json", bytes, 0600);
         (void)::symlink("/tmp/j.json", p.c_str());
       },
       false},
      {"missing", [] {}, false},
      {"too large", [&] { put(p, bytes + std::string(256000, ' '), 0600); }, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = inPrivateHost([&] {
      mkdirMode("/tmp/rt", 0755);
      c.craft();
      // The directory is opened first and the journal is then read by its base name within it. An
      // error in opening the directory is returned as the result, so it shows up in the comparison
      // and is not mistaken for a refusal of the file.
      auto dir = records::openActivationEntryParent(p);
      if (!dir) return std::vector<std::string>{dir.error().Message()};
      auto read = uninstall::readLinuxPolicyUninstallTransactionJournal(*dir, sys::path::Base(p));
      return std::vector<std::string>{read && read->bytes == bytes ? "ok" : outcome(read)};
    });
    EXPECT_EQ(got, std::vector<std::string>{c.ok ? "ok"
                                                 : "installer transaction journal is not a strict "
                                                   "root-protected record"})
        << c.name;
  }
}

// ---- the rollback proof ----------------------------------------------------------------------

release::LinuxInstallerStrictJournal decoded(const Json& j) {
  // Uses the strict decoder alone, without the path and binding checks, to get typed journals for
  // the proof. EXPECT_TRUE is needed here because the ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  release::LinuxInstallerStrictJournal out;
  EXPECT_TRUE(uninstall::decodeLinuxPolicyUninstallJSON(sys::EncodeCompact(j), out));
  return out;
}

// A receipt bound to the first transaction of the candidate the journals install.
uninstall::linuxPolicyUninstallPreservation boundReceipt() {
  // The values agree with those in step() and in the journals, so a proof over them holds until a
  // test changes one. The helper lies inside the slot and the sequence 12 is the one in the slot's
  // name; the history check compares both.
  uninstall::linuxPolicyUninstallPreservation r;
  r.Schema = std::string(uninstall::kLinuxPolicySchema);
  r.Phase = "uninstalled";
  r.TransactionID = kLifecycle;
  r.CandidateHostSHA256 = kHost;
  r.CandidateBundleSHA256 = kBundle;
  r.CandidateTransactionID = kFirst;
  r.CandidateTransactionRoot = kRoot;
  r.CandidateTransactionHelper = kSlot + "/harbex-install-transaction.py";
  r.CandidateRuntimePath = "/opt/harbex/agent/releases/aaaa/harbex-agent";
  r.CandidateReleaseSequence = 12;
  return r;
}

// Builds the transition expected when `from` was rolled back and `to` took its place. PriorCurrent
// stays unset, as in the default journals, and the journal digest is the one Proof passes in, so a
// result can be compared whole.
uninstall::linuxPolicyUninstallRollbackTransition step(const std::string& from,
                                                       const std::string& to) {
  uninstall::linuxPolicyUninstallRollbackTransition t;
  t.PreviousTransactionID = from;
  t.TransactionID = to;
  t.ArchivedJournalSHA256 = std::string(64, 'd');
  t.HostSHA256 = kHost;
  t.BundleSHA256 = kBundle;
  t.HelperSHA256 = kHelper;
  t.Slot = kSlot;
  t.Sequence = 12;
  return t;
}

// The proof is worked out from values in memory and touches no files, so it runs without root. It
// either returns the transition to be recorded or refuses.
TEST(UninstallRetry, RollbackProof) {
  // Holds a complete set of arguments that agree with each other. A case changes one of them, or
  // several together where a lone change would trip an earlier comparison.
  struct Proof {
    uninstall::linuxPolicyUninstallPreservation receipt = boundReceipt();
    std::string archived_sha256 = std::string(64, 'd');
    std::string host = kHost;
    std::string bundle = kBundle;
    std::string helper = kHelper;
    uninstall::linuxPolicyRollbackProofInput input{decoded(journal(kFirst, "rolled_back")),
                                                   decoded(journal(kSecond, "activated")), kSlot,
                                                   kLock, kSlot};
    // Passes the receipt by address, and here it is never null. The null receipt is therefore
    // tried in a call of its own at the end.
    sys::Result<uninstall::linuxPolicyUninstallRollbackTransition> run() const {
      return uninstall::validateLinuxPolicyUninstallRollbackProof(&receipt, archived_sha256, host,
                                                                  bundle, helper, input);
    }
  };
  const Proof base;
  auto first = base.run();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, step(kFirst, kSecond));

  const std::string refused = "archived rollback does not authorize this exact candidate retry";
  const std::string conflicts = "candidate retry transition conflicts with retained history";
  // A null argument leaves that journal's prior link as it is, which is how a link in the archive
  // alone is made. An empty string is set as a value and is refused.
  const auto prior = [](const char* a, const char* c) {
    return [=](Proof& p) {
      if (a) p.input.Archived.PriorCurrent = a;
      if (c) p.input.Current.PriorCurrent = c;
    };
  };
  struct Case {
    std::string name;
    std::function<void(Proof&)> change;
    std::string want;
  };
  // A prior link has to be the same in both journals and be a relative path below releases/.
  // "releases/../current" starts in the right way but resolves to "current", so a test of the
  // prefix alone would wrongly take it.
  const std::vector<Case> cases = {
      {"a prior link in both",
       prior("releases/11-0123456789abcdef", "releases/11-0123456789abcdef"), "ok"},
      {"a verified receipt", [](Proof& p) { p.receipt.Phase = "verified"; }, refused},
      {"an unbound receipt", [](Proof& p) { p.receipt.CandidateTransactionID = ""; }, refused},
      {"a committed archive", [](Proof& p) { p.input.Archived.Status = "committed"; }, refused},
      {"an archive of another transaction",
       [](Proof& p) { p.input.Archived.TransactionID = kThird; }, refused},
      {"a pending retry", [](Proof& p) { p.input.Current.Status = "pending"; }, refused},
      {"the same transaction again", [](Proof& p) { p.input.Current.TransactionID = kFirst; },
       refused},
      {"a retry id that is no id", [](Proof& p) { p.input.Current.TransactionID = "retry"; },
       refused},
      {"another sequence", [](Proof& p) { p.input.Current.Sequence = 13; }, refused},
      {"another archive", [](Proof& p) { p.input.Current.ArchiveSHA256 = std::string(64, 'e'); },
       refused},
      {"another helper", [](Proof& p) { p.helper = std::string(64, 'e'); }, refused},
      {"another slot", [](Proof& p) { p.input.Archived.Slot = "/opt/harbex/releases/x"; }, refused},
      {"another lock", [](Proof& p) { p.input.Current.Lock = "/opt/harbex/lock"; }, refused},
      {"a short journal digest", [](Proof& p) { p.archived_sha256 = "dd"; }, refused},
      {"another host", [](Proof& p) { p.host = std::string(64, 'e'); }, refused},
      {"another bundle given", [](Proof& p) { p.bundle = std::string(64, 'e'); }, refused},
      {"a prior link only in the archive", prior("releases/11-0123456789abcdef", nullptr), refused},
      {"prior links that differ",
       prior("releases/11-0123456789abcdef", "releases/10-0123456789abcdef"), refused},
      {"an absolute prior link",
       prior("/opt/harbex/releases/11-0123456789abcdef",
             "/opt/harbex/releases/11-0123456789abcdef"),
       refused},
      {"the releases directory itself", prior("releases", "releases"), refused},
      {"an empty prior link", prior("", ""), refused},
      {"a prior link out of the releases", prior("releases/../current", "releases/../current"),
       refused},
      {"current resolving elsewhere",
       [](Proof& p) { p.input.ResolvedCurrent = "/opt/harbex/releases/x"; }, refused},
      {"a lock outside its root",
       [](Proof& p) {
         // The given path and both journals are changed together. They still agree with each
         // other, so it is the lock's path itself that is refused and not a difference between
         // them.
         p.input.LockPath = p.input.Archived.Lock = p.input.Current.Lock = "/opt/harbex/x.lock";
       },
       refused},
      {"a slot of another name",
       [](Proof& p) {
         // The slot is changed in all four inputs so that they agree. The name keeps the sequence
         // 12 but ends in "x" and not in the first sixteen characters of the bundle digest.
         p.input.SlotPath = p.input.ResolvedCurrent = p.input.Archived.Slot = p.input.Current.Slot =
             "/opt/harbex/releases/12-x";
       },
       refused},
      {"a second retry after the first",
       [](Proof& p) {
         // After one recorded retry everything moves on by one id: the kept transition ends at
         // kSecond, the receipt names kSecond, the archive is kSecond's and the new journal is
         // kThird's.
         p.receipt.RollbackTransitions = {step(kFirst, kSecond)};
         p.receipt.CandidateTransactionID = kSecond;
         p.input.Archived.TransactionID = kSecond;
         p.input.Current.TransactionID = kThird;
       },
       "ok"},
      {"a retry that skips the kept history",
       [](Proof& p) { p.receipt.RollbackTransitions = {step(kThird, kFourth)}; }, conflicts},
      {"a retry of another helper than the kept one",
       [](Proof& p) {
         // The ids form a proper chain here, but the kept transition has another helper digest
         // than the new one. A retry may change the transaction, not the artifacts.
         auto kept = step(kFirst, kSecond);
         kept.HelperSHA256 = std::string(64, 'e');
         p.receipt.RollbackTransitions = {kept};
         p.receipt.CandidateTransactionID = kSecond;
         p.input.Archived.TransactionID = kSecond;
         p.input.Current.TransactionID = kThird;
       },
       conflicts},
      {"a fifth retry",
       [](Proof& p) {
         // Four kept transitions are the limit. The ids go on correctly from kFifth to a sixth, so
         // nothing but the count stands in the way, and the limit has its own message.
         p.receipt.RollbackTransitions = {step(kFirst, kSecond), step(kSecond, kThird),
                                          step(kThird, kFourth), step(kFourth, kFifth)};
         p.receipt.CandidateTransactionID = kFifth;
         p.input.Archived.TransactionID = kFifth;
         p.input.Current.TransactionID = "eeeeeeee-ffff-4000-8111-222222222222";
       },
       "candidate retry history reached its bounded reconciliation limit"},
      {"a fifth retry off the chain",
       [](Proof& p) {
         // The same four transitions, but the receipt and the archive still name kFirst while the
         // history ends at kFifth. The conflict is reported and not the limit, so the chain is
         // compared before the count.
         p.receipt.RollbackTransitions = {step(kFirst, kSecond), step(kSecond, kThird),
                                          step(kThird, kFourth), step(kFourth, kFifth)};
       },
       conflicts},
  };
  for (const Case& c : cases) {
    Proof p;
    c.change(p);
    EXPECT_EQ(outcome(p.run()), c.want) << c.name;
  }
  // A missing receipt is an ordinary refusal with the usual text. The function must test the
  // pointer before it reads a field.
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallRollbackProof(
                nullptr, base.archived_sha256, kHost, kBundle, kHelper, base.input)),
            refused);
}

// ---- the retry history -----------------------------------------------------------------------

TEST(UninstallRetry, HistoryChain) {
  // Six ids make five transitions, one more than the limit, so the refusal for length can be tried
  // with a chain that is otherwise sound.
  const std::vector<std::string> ids = {kFirst,  kSecond, kThird,
                                        kFourth, kFifth,  "eeeeeeee-ffff-4000-8111-222222222222"};
  // A receipt that followed its candidate through `n` retries.
  const auto chained = [&](size_t n) {
    // Links neighbouring ids and leaves the receipt at the last one. For n = 3 that gives kFirst
    // to kSecond, kSecond to kThird and kThird to kFourth, with kFourth as the candidate; n = 0
    // leaves the history empty.
    uninstall::linuxPolicyUninstallPreservation r = boundReceipt();
    for (size_t i = 0; i < n; ++i) r.RollbackTransitions.push_back(step(ids[i], ids[i + 1]));
    r.CandidateTransactionID = ids[n];
    return r;
  };
  // From no retry up to the limit of four, a sound chain passes. An empty history is valid, as a
  // receipt has none before its first retry.
  for (size_t n = 0; n <= 4; ++n) {
    auto r = chained(n);
    EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallRollbackHistory(&r)), "ok") << n;
  }
  using Change = std::function<void(uninstall::linuxPolicyUninstallPreservation&)>;
  struct Group {
    std::string message;
    std::vector<std::pair<std::string, Change>> cases;
  };
  // Changes the middle one of three transitions. It then differs from its neighbours, which is
  // what the rules on links and on unchanged artifacts look for.
  const auto second =
      [](std::function<void(uninstall::linuxPolicyUninstallRollbackTransition&)> change) {
        return [=](uninstall::linuxPolicyUninstallPreservation& r) {
          change(r.RollbackTransitions[1]);
        };
      };
  // Makes the same change in each transition, three of them here in spite of the name. They go on
  // agreeing with each other, so the rule for the value itself has to refuse it and not the rule
  // against changes along the chain.
  const auto both =
      [](std::function<void(uninstall::linuxPolicyUninstallRollbackTransition&)> change) {
        return [=](uninstall::linuxPolicyUninstallPreservation& r) {
          for (auto& t : r.RollbackTransitions) change(t);
        };
      };
  const std::vector<Group> groups = {
      {"candidate retry history is invalid or exceeds its bound",
       {{"five transitions",
         [&](auto& r) {
           // Two more transitions on top of three make five. The receipt is moved to the last id
           // as well, so the chain has no break and the count alone is wrong.
           r.RollbackTransitions.push_back(step(ids[3], ids[4]));
           r.RollbackTransitions.push_back(step(ids[4], ids[5]));
           r.CandidateTransactionID = ids[5];
         }}}},
      {"candidate retry history chain is malformed",
       {{"a transition to itself",
         second([](auto& t) { t.TransactionID = t.PreviousTransactionID; })},
        {"an upper-case id",
         second([](auto& t) { t.TransactionID = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"; })},
        {"a short journal digest", second([](auto& t) { t.ArchivedJournalSHA256 = "d"; })},
        {"sequence 0", both([](auto& t) { t.Sequence = 0; })},
        {"no slot", both([](auto& t) { t.Slot = ""; })},
        {"a broken link", second([&](auto& t) { t.PreviousTransactionID = kFifth; })},
        {"a transaction seen before",
         [&](auto& r) {
           // The third transition is changed to follow on from the repeated id. The links
           // therefore hold, kFirst to kSecond, kSecond to kFirst, kFirst to kFourth, and the
           // refusal is for kFirst coming up twice.
           r.RollbackTransitions[1].TransactionID = kFirst;
           r.RollbackTransitions[2].PreviousTransactionID = kFirst;
         }}}},
      {"candidate retry history slot is not canonical",
       {{"a slot of another sequence",
         both([](auto& t) { t.Slot = "/opt/harbex/releases/13-0123456789abcdef"; })},
        {"a relative slot",
         both([](auto& t) { t.Slot = "opt/harbex/releases/12-0123456789abcdef"; })},
        {"an unclean slot",
         both([](auto& t) { t.Slot = "/opt/harbex/releases//12-0123456789abcdef"; })}}},
      {"candidate retry history predecessor path is invalid",
       {{"an absolute prior link",
         both([](auto& t) { t.PriorCurrent = "/opt/harbex/releases/11-x"; })},
        {"the releases directory", both([](auto& t) { t.PriorCurrent = "releases"; })},
        {"out of the releases", both([](auto& t) { t.PriorCurrent = "releases/../../x"; })}}},
      {"candidate retry history changed immutable artifact binding",
       {{"another helper", second([](auto& t) { t.HelperSHA256 = std::string(64, 'e'); })},
        {"a prior link only later", second([](auto& t) { t.PriorCurrent = "releases/11-x"; })}}},
      {"candidate retry history does not end at the current transaction",
       {{"a receipt bound elsewhere", [&](auto& r) { r.CandidateTransactionID = kFifth; }}}},
      {"candidate retry history does not bind the retained candidate",
       {{"another candidate host", [](auto& r) { r.CandidateHostSHA256 = std::string(64, 'e'); }},
        {"another candidate root", [](auto& r) { r.CandidateTransactionRoot = "/opt/tovrel"; }},
        {"a helper outside the slot",
         [](auto& r) {
           r.CandidateTransactionHelper = "/opt/harbex/harbex-install-transaction.py";
         }},
        {"a helper of another name",
         [](auto& r) { r.CandidateTransactionHelper = kSlot + "/helper.py"; }}}},
  };
  for (const Group& g : groups) {
    for (const auto& [name, change] : g.cases) {
      auto r = chained(3);
      change(r);
      EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallRollbackHistory(&r)), g.message)
          << name;
    }
  }
  // The counterpart of the case with a prior link only later: a prior link is allowed if the
  // transitions all carry the same one.
  auto with_prior = chained(2);
  for (auto& t : with_prior.RollbackTransitions) t.PriorCurrent = "releases/11-0123456789abcdef";
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallRollbackHistory(&with_prior)), "ok");
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallRollbackHistory(nullptr)),
            "candidate retry history is invalid or exceeds its bound");
}

// ---- the persistence of a proven retry -------------------------------------------------------

TEST_F(UninstallRetryFiles, PersistRecordsAProvenRetry) {
  const std::vector<std::string> got = inPrivateHost([] {
    // Has to be made inside the private host, because it lays out the install tree, the journals
    // and the receipt as files under /tmp/rt.
    RetryHost host;
    std::vector<std::string> out;
    // Works on a copy, as the call updates the receipt it is given. host.bound keeps the state
    // from before the retry.
    uninstall::linuxPolicyUninstallPreservation in_hand = host.bound;
    out.push_back(outcome(uninstall::persistLinuxPolicyUninstallRollbackRetry(
        host.config, host.dir(), in_hand, host.request())));
    out.push_back(in_hand.CandidateTransactionID);
    out.push_back(std::to_string(in_hand.RollbackTransitions.size()));
    // Keeps a failed call from reading past an empty history. The list then comes out shorter and
    // the comparison fails with the message in it.
    if (!in_hand.RollbackTransitions.empty()) {
      const auto& t = in_hand.RollbackTransitions[0];
      // The digest is taken over the archived file as it lies on disk, so the transition must
      // record the bytes that were read and not a fresh encoding of the journal.
      const std::string bytes = slurp(host.root + "/.install-history/" + kFirst + ".json");
      out.push_back(t.PreviousTransactionID + " " + t.TransactionID + " " + t.Slot);
      out.push_back(t.ArchivedJournalSHA256 == sys::SHA256Hex(bytes) ? "journal digest" : "other");
      out.push_back(t.HelperSHA256 == sys::SHA256Hex(host.helper) ? "helper digest" : "other");
    }
    // The file is read back and compared whole with the receipt in hand, so a call that updates
    // one and not the other is caught.
    auto on_disk = host.read(kLifecycle);
    out.push_back(on_disk && on_disk.receipt == in_hand ? "written" : "not written");
    // The same request again finds the receipt already rebound.
    out.push_back(outcome(uninstall::persistLinuxPolicyUninstallRollbackRetry(
        host.config, host.dir(), in_hand, host.request())));
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ok", kSecond, "1",
                     std::string(kFirst) + " " + kSecond + " /tmp/rt/releases/12-0123456789abcdef",
                     "journal digest", "helper digest", "written",
                     "candidate retry does not match the retained lifecycle binding"}));
}

// Starts from a host on which the retry would succeed and spoils one thing before the call or,
// through a hook, in the middle of it. Besides the message, each case checks that the refused call
// left the receipt alone.
TEST_F(UninstallRetryFiles, PersistRefusals) {
  struct Case {
    std::string name;
    std::function<void(RetryHost&, uninstall::linuxPolicyCandidateRequest&)> craft;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another candidate host", [](auto&, auto& q) { q.Record.SHA256 = std::string(64, 'e'); },
       "candidate retry does not match the retained lifecycle binding"},
      {"a receipt edited before the run",
       [](RetryHost& h, auto&) {
         // Rewrites the file but not host.bound, so the receipt in hand and the one on disk differ
         // from the start. The first comparison has to stop the call.
         auto edited = h.bound;
         edited.ReinstallReportSHA256 = std::string(64, '1');
         h.store(edited);
       },
       "candidate retry local authority CAS failed"},
      {"a receipt edited during the run",
       [](RetryHost& h, auto&) {
         // Once the retry transaction's helper is opened, the receipt on disk is rewritten.
         sys::fs::testing::SetHook([h](sys::fs::testing::Point point, const std::string& p) {
           // Acts at one point only, when the retry's helper has been opened. By then the
           // comparison at the start has passed, so a second one just before the write has to find
           // the change.
           if (point != sys::fs::testing::Point::kOpened || p != h.helper_path) return;
           auto edited = h.bound;
           // A new capture time leaves the receipt's binding to the candidate as it was. The
           // refusal must come from comparing the receipts, not from a check of their bindings.
           edited.CapturedAt = "2026-03-04T05:06:08Z";
           h.store(edited);
         });
       },
       "lifecycle receipt changed before verified retry transition"},
      {"a history directory others may read",
       [](RetryHost& h, auto&) { ::chmod((h.root + "/.install-history").c_str(), 0755); },
       "prior rollback history directory is not root protected"},
      {"no history directory",
       [](RetryHost& h, auto&) { std::filesystem::remove_all(h.root + "/.install-history"); },
       "prior rollback history is unavailable"},
      {"an archived journal with an unknown key",
       [](RetryHost& h, auto&) {
         const std::string p = h.root + "/.install-history/" + kFirst + ".json";
         std::string bytes = slurp(p);
         // Position 1 is just behind the opening brace, so the text becomes {"note":1,... and
         // remains valid JSON. It is refused for the unknown key.
         bytes.insert(1, "\"note\":1,");
         put(p, bytes, 0600);
       },
       "installer transaction journal is not a strict root-protected record"},
      {"a retry still pending",
       [](RetryHost& h, auto&) {
         // Slot, lock and helper digest are set to the host's own values, since journal() fills in
         // its own constants. The status "pending" is then what keeps the retry from counting as
         // activated.
         Json j = journal(kSecond, "pending", h.root);
         j["slot"] = h.slot;
         j["lock"] = h.root + "/.install-transaction.lock";
         j["helperSha256"] = sys::SHA256Hex(h.helper);
         put(h.root + "/.install-transaction.json", sys::EncodeCompact(j), 0600);
       },
       "new retry transaction is not the exact activated candidate"},
      {"a request for another transaction than the journal's",
       [](auto&, auto& q) { q.TransactionID = kThird; },
       "new retry transaction is not the exact activated candidate"},
      {"a high-water file without the binding",
       [](RetryHost& h, auto&) {
         // Owner, mode and form are right, so the file is read and then refused for its content,
         // which shows that the high-water check is part of the whole run.
         put(h.root + "/.install-high-water.json", R"({"schema":1,"highWater":12,"bindings":{}})",
             0644);
       },
       "installer high-water does not bind the retry artifact"},
      {"current on another slot",
       [](RetryHost& h, auto&) {
         // The other slot really exists, so the link does not dangle but resolves to the wrong
         // release. The old link is removed first because symlink() does not replace it, and the
         // relative target is taken from the root.
         mkdirMode(h.root + "/releases/11-0123456789abcdef", 0755);
         ::unlink((h.root + "/current").c_str());
         (void)::symlink("releases/11-0123456789abcdef", (h.root + "/current").c_str());
       },
       "activated candidate current projection is inconsistent"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = inPrivateHost([&] {
      RetryHost host;
      uninstall::linuxPolicyCandidateRequest request = host.request();
      c.craft(host, request);
      // Read after craft(), so an edit made by the case itself belongs to the starting state and
      // is not counted as a write by the call.
      const std::string before = slurp(host.receiptPath(kLifecycle));
      uninstall::linuxPolicyUninstallPreservation in_hand = host.bound;
      const std::string result = outcome(uninstall::persistLinuxPolicyUninstallRollbackRetry(
          host.config, host.dir(), in_hand, request));
      // The hook stays set until it is cleared, so it is taken out before the receipt is read
      // back.
      sys::fs::testing::SetHook(nullptr);
      // The comparison below depends on the case's name: a name with "during" in it is let off the
      // check of the file, though not the check of the receipt in hand. Renaming that case, or
      // using the word in another, changes what is tested.
      const std::string after = slurp(host.receiptPath(kLifecycle));
      // A refusal writes nothing: the receipt in hand and the file stay as they were (the
      // edit during the run is the test's own).
      const bool kept =
          in_hand == host.bound && (after == before || c.name.find("during") != std::string::npos);
      return std::vector<std::string>{result, kept ? "kept" : "changed"};
    });
    EXPECT_EQ(got, (std::vector<std::string>{c.want, "kept"})) << c.name;
  }
}

}  // namespace
}  // namespace harbex::host
