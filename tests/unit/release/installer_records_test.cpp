// The installer's journal as its three readers take it: each judges exactly the keys it reads.
#include "host/release/installer_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sys/json.hpp"
#include "sys/record.hpp"

namespace harbex::host {
namespace {

using sys::Json;

// Serves as the starting document for both tests. All three readings accept it, so a case can
// alter one value and pin a refusal on that value. Mode 384 is octal 0600 written in decimal, as 6
// * 64. The second baseline entry has only a path and "exists", which gives the tests an entry
// whose numbers are absent.
Json journal() {
  return sys::Decode(R"({
    "schema": 1, "status": "rolled_back", "sequence": 7,
    "archiveSha256": "0123456789abcdefcccccccccccccccccccccccccccccccccccccccccccccccc",
    "slot": "/opt/harbex/releases/7-0123456789abcdef",
    "transactionId": "3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b",
    "helperSha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
    "priorCurrent": "releases/6-fedcba9876543210",
    "lock": "/opt/harbex/.install-transaction.lock",
    "baseline": {"schema": 1, "files": [
      {"path": "/etc/harbex/agent.json", "exists": true, "mode": 384, "uid": 0, "gid": 0,
       "sha256": "abababababababababababababababababababababababababababababababab",
       "backup": "/opt/harbex/.install-backups/3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b/0"},
      {"path": "/etc/systemd/system/harbex-agent.service", "exists": false}]},
    "recovery": {"ownerAbsence": "owner_exited", "ownerPid": 4242, "priorStatus": "pending"}
  })")
      .value();
}

// Rows fill this by position, so the order proof, recovery, strict must stay as it is. The
// defaulted equality lets one expectation compare all three results.
struct Readings {
  bool proof, recovery, strict;  // whether each reading accepts the file
  bool operator==(const Readings&) const = default;
};

// Two readings take the decoded value, while the strict one takes text, so the document is encoded
// again first. Just acceptance is recorded here; the values read are compared in the second test.
Readings read(const Json& file) {
  return {sys::DecodeRecord<release::LinuxInstallerJournal>(file).has_value(),
          release::LinuxInstallerRecoveryJournal::FromJson(file).has_value(),
          sys::UnmarshalStrict<release::LinuxInstallerStrictJournal>(sys::EncodeCompact(file))
              .has_value()};
}

TEST(InstallerRecords, EachReadingJudgesExactlyTheKeysItReads) {
  // Fatal on purpose: if the unaltered journal were refused, a false in the table would say
  // nothing about the altered key.
  ASSERT_EQ(read(journal()), (Readings{true, true, true}));
  // The lambdas capture by copy because key and value are parameters that are gone once set
  // returns, while the table calls the lambda later.
  const auto set = [](std::string key, Json value) { return [=](Json& j) { j[key] = value; }; };
  // Alters the first baseline entry, the one whose file exists and which carries mode, uid and
  // gid.
  const auto file = [](std::string key, Json value) {
    return [=](Json& j) { j["baseline"]["files"][0][key] = value; };
  };
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    // Shows which readings look at the altered key. For a list under "lock" it is {true, false,
    // false}: the proof still accepts, so it does not judge that key. An unknown key gives {true,
    // true, false}, since the strict reading alone refuses it.
    Readings want;
  };
  // A list is of the wrong kind for every key; a reader that refuses it judged the key.
  const std::vector<Case> cases = {
      {"schema", set("schema", Json::array()), {false, true, false}},
      {"status", set("status", Json::array()), {false, false, false}},
      {"sequence", set("sequence", Json::array()), {false, false, false}},
      {"archiveSha256", set("archiveSha256", Json::array()), {false, false, false}},
      {"slot", set("slot", Json::array()), {false, false, false}},
      {"transactionId", set("transactionId", Json::array()), {false, false, false}},
      {"helperSha256", set("helperSha256", Json::array()), {false, true, false}},
      {"priorCurrent", set("priorCurrent", Json::array()), {false, false, false}},
      {"lock", set("lock", Json::array()), {true, false, false}},
      {"baseline", set("baseline", Json::array()), {true, false, false}},
      {"recovery", set("recovery", Json::array()), {true, true, false}},
      {"a key of no reader", set("other", 1), {true, true, false}},
      {"a recovery key of no reader",
       [](Json& j) { j["recovery"]["other"] = 1; },
       {true, true, false}},
      {"a baseline key of no reader",
       [](Json& j) { j["baseline"]["other"] = 1; },
       {true, true, false}},
      {"an entry key of no reader", file("other", 1), {true, true, false}},
      // The baseline's numbers: unsigned 32 bits to the recoveries, integers to the retry proof.
      {"a negative mode", file("mode", -1), {true, false, true}},
      {"a uid beyond 32 bits", file("uid", 4294967296LL), {true, false, true}},
      {"the largest gid of 32 bits", file("gid", 4294967295LL), {true, true, true}},
      {"a mode of another kind", file("mode", "0600"), {true, false, false}},
      {"a null priorCurrent", set("priorCurrent", nullptr), {true, true, true}},
      {"a null baseline", set("baseline", nullptr), {true, true, true}},
  };
  for (const Case& c : cases) {
    // A fresh journal for each row keeps changes from adding up.
    Json j = journal();
    c.change(j);
    const Readings got = read(j);
    // Non-fatal, so one wrong row does not hide the rows after it.
    EXPECT_EQ(got, c.want) << c.name << ": proof " << got.proof << " recovery " << got.recovery
                           << " strict " << got.strict;
  }
}

TEST(InstallerRecords, ReadingsTakeTheSameValuesUnderTheKeysTheyShare) {
  const Json j = journal();
  const release::LinuxInstallerJournal proof =
      sys::DecodeRecord<release::LinuxInstallerJournal>(j).value();
  const release::LinuxInstallerRecoveryJournal recovery =
      release::LinuxInstallerRecoveryJournal::FromJson(j).value();
  const release::LinuxInstallerStrictJournal strict =
      sys::UnmarshalStrict<release::LinuxInstallerStrictJournal>(sys::EncodeCompact(j)).value();
  using Binding = release::LinuxInstallerTransactionBinding;
  // The casts to a const base reference restrict the comparison to the fields of the shared base,
  // because the three full types differ.
  EXPECT_EQ(static_cast<const Binding&>(proof), static_cast<const Binding&>(recovery));
  EXPECT_EQ(static_cast<const Binding&>(proof), static_cast<const Binding&>(strict));
  EXPECT_EQ(proof.TransactionID, "3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b");
  EXPECT_EQ(recovery.PriorCurrent, strict.PriorCurrent);
  EXPECT_EQ(recovery.Lock, strict.Lock);
  // The sizes are asserted first because the lines below index entries 0 and 1.
  ASSERT_EQ(recovery.baselineFiles().size(), 2u);
  ASSERT_EQ(strict.baselineFiles().size(), 2u);
  // A 0 written out: the recoveries read 0, the retry proof a present 0.
  EXPECT_EQ(recovery.baselineFiles()[0].UID, 0u);
  EXPECT_EQ(strict.baselineFiles()[0].UID, std::optional<long long>(0));
  // The second entry has no uid in the journal, so the strict reading must keep absent apart from
  // the 0 of the first entry.
  EXPECT_EQ(strict.baselineFiles()[1].UID, std::nullopt);
  EXPECT_EQ(strict.Recovery->OwnerPID, 4242);
}

}  // namespace
}  // namespace harbex::host
