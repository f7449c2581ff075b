#include "host/policy/predecessor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "host/systemd/systemctl.hpp"
#include "support/service_fixture.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
using testing::ServiceTest;

// ---- the Environment value -------------------------------------------------------------------

TEST(ParseSystemdEnvironment, WordsQuotesAndEscapes) {
  struct Case {
    std::string value;
    // Numeric escapes name code points, which come out as UTF-8: \xff decodes to the two bytes c3
    // bf and not to a raw ff byte. Octal \101 is 65, the letter A. Escapes are also decoded inside
    // single quotes, unlike in a shell, so 'B=\$HOME' yields $HOME.
    policy::SystemdEnvironment want;
  } cases[] = {
      {R"(A="x y" B=z)", {{"A", "x y"}, {"B", "z"}}},
      {R"(A=x\sy)", {{"A", "x y"}}},
      {R"(A='say "hi"' B="it's")", {{"A", "say \"hi\""}, {"B", "it's"}}},
      {" \t\r\n ", {}},
      {"", {}},
      // Quoted stretches anywhere in a word; blanks inside them belong to it.
      {R"(A=a"b c"d'e f'g)", {{"A", "ab cde fg"}}},
      {R"("A=\a\b\f\n\r\t\v\\\"")", {{"A", "\a\b\f\n\r\t\v\\\""}}},
      {R"(A=\$\'\` 'B=\$HOME')", {{"A", "$'`"}, {"B", "$HOME"}}},
      {R"(A=\101\177 B=\x41\xff C=\u00e9\U0001F600)",
       {{"A", "A\x7f"}, {"B", "A\xc3\xbf"}, {"C", "\xc3\xa9\xf0\x9f\x98\x80"}}},
      {"A=b=c D= E=\xc3\xbc\xe4\xb8\xad", {{"A", "b=c"}, {"D", ""}, {"E", "\xc3\xbc\xe4\xb8\xad"}}},
      {"\n A=1\t\tB=2 \n", {{"A", "1"}, {"B", "2"}}},
  };
  for (const Case& c : cases) {
    auto got = policy::parseSystemdEnvironment(c.value);
    // Asserted before the dereference below, since a refused value holds no map to compare.
    ASSERT_TRUE(got) << c.value << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

TEST(ParseSystemdEnvironment, Refusals) {
  // This message covers faults of the value as a whole, here an embedded NUL byte and a length
  // above the limit. The other two concern a single escape or a single word.
  const std::string invalid = "systemd environment observation is invalid";
  const std::string escape = "unsupported systemd environment escape";
  const std::string assignment = "invalid systemd environment assignment";
  struct Case {
    // Held as a std::string because one case has a NUL in the middle, which a C string would cut
    // short. That case passes its length of 5 explicitly for the same reason.
    std::string value;
    // A repeated name is refused even when both values agree, as in A=1 B=2 A=1. Escapes must have
    // their full digit count and a usable result: \x4 lacks a digit, \18 is not octal, \400 is 256
    // and exceeds a byte, and surrogates, values above 10FFFF and NUL are refused in every
    // notation tried here.
    std::string error;
  } cases[] = {
      {"A=1 B=2 A=1", "ambiguous duplicate systemd environment assignment"},
      {"=x", assignment},
      {"A=1 novalue", assignment},
      {R"("A=x y)", "unterminated systemd environment quote"},
      {R"(A='x "y")", "unterminated systemd environment quote"},
      {R"(A=\x00)", escape},
      {R"(A=\000)", escape},
      {R"(A=\u0000)", escape},
      {R"(A=x\)", escape},
      {R"(A=\ud800)", escape},
      {R"(A=\U0000DFFF)", escape},
      {R"(A=\U00110000)", escape},
      {R"(A=\400)", escape},
      {R"(A=\18)", escape},
      {R"(A=\x4)", escape},
      {R"(A=\q)", escape},
      {std::string("A=x\0y", 5), invalid},
      {"A=" + std::string(policy::kSystemdEnvironmentMaxBytes - 1, 'x'), invalid},
  };
  for (const Case& c : cases) {
    auto got = policy::parseSystemdEnvironment(c.value);
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().Message(), c.error) << c.value;
  }
  // 128 KiB exactly is still read.
  auto longest = policy::parseSystemdEnvironment(
      "A=" + std::string(policy::kSystemdEnvironmentMaxBytes - 2, 'x'));
  // The name and equals sign take 2 bytes, so max - 2 filler bytes reach the limit exactly. The
  // refused case above uses max - 1 and is one byte over, which pins the boundary from both sides.
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->at("A").size(), policy::kSystemdEnvironmentMaxBytes - 2);
}

// ---- screening the predecessor unit ------------------------------------------------------

class ScreeningTest : public ::testing::Test {
 protected:
  // The enrollment variables of the unit are compared with this path. No file is needed behind it,
  // since the screening tests work on strings alone.
  void SetUp() override { config_.Path = "/etc/harbex/agent.json"; }
  // Runs the screening on properties given directly, so no systemctl call is involved. The
  // configuration is passed by pointer because the function also accepts a null one.
  sys::Result<policy::NativePolicyEnvironment> screen(systemd::UnitProperties props) {
    return policy::linuxNativePolicyEnvironment(&config_, props);
  }
  // The smallest property set that passes as long as the environment itself is acceptable. Tests
  // add a single further property to it, so a refusal can be traced to that property.
  static systemd::UnitProperties withEnvironment(const std::string& env) {
    return {{"LoadState", "loaded"}, {"Environment", env}};
  }
  config::AgentConfig config_;
};

TEST_F(ScreeningTest, SettingsThatHideTheEnvironmentOrChangeTheView) {
  const std::string env = "HARBEX_NATIVE_CONFIG=/etc/harbex/policy.json";
  for (const char* name :
       {"EnvironmentFiles", "PassEnvironment", "UnsetEnvironment", "PAMName", "RootDirectory",
        "RootImage", "BindPaths", "BindReadOnlyPaths", "TemporaryFileSystem"}) {
    // Rebuilt for each name, so that a setting left over from the previous round cannot cause the
    // refusal.
    systemd::UnitProperties props = withEnvironment(env);
    props[name] = " \t ";  // blank counts as unset
    EXPECT_TRUE(screen(props)) << name;
    // Anything besides blanks is enough for a refusal; what the setting says is not interpreted.
    // The message must carry the property's name so an operator can see which setting stands in
    // the way.
    props[name] = " x ";
    EXPECT_EQ(screen(props).error().Message(),
              fmt::format("native policy preservation unavailable: predecessor {} needs verified "
                          "runtime readback",
                          name));
  }
  struct Case {
    const char* value;
    // These values are matched exactly, without trimming or case folding: an empty value, no and
    // false pass, while No and a no with a leading blank are refused. An unrecognised word such as
    // read-only therefore counts as a changed view. This differs from the settings above, where
    // blanks alone count as unset.
    bool ok;
  } booleans[] = {{"", true},    {"no", true},   {"false", true},     {"yes", false},
                  {"No", false}, {" no", false}, {"read-only", false}};
  for (const char* name : {"PrivateTmp", "ProtectHome"}) {
    for (const Case& c : booleans) {
      systemd::UnitProperties props = withEnvironment(env);
      props[name] = c.value;
      auto got = screen(props);
      EXPECT_EQ(bool(got), c.ok) << name << "=" << c.value;
      if (!c.ok) {
        EXPECT_EQ(got.error().Message(),
                  fmt::format("native policy preservation unavailable: predecessor {} changes the "
                              "filesystem view",
                              name));
      }
    }
  }
  // The screening comes before the environment is read.
  systemd::UnitProperties both = withEnvironment("\"unterminated");
  // Both faults are present at once, so the message reveals which check ran first.
  both["PrivateTmp"] = "yes";
  EXPECT_NE(screen(both).error().Message().find("PrivateTmp"), std::string::npos);
  // With the setting gone, the same text fails for its own reason, which shows that the
  // environment really was faulty in the case before.
  EXPECT_EQ(screen(withEnvironment("\"unterminated")).error().Message(),
            "unterminated systemd environment quote");
}

TEST_F(ScreeningTest, ExplicitPathAndCarriedEnvironment) {
  // Reported both when no native config variable is present and when its value is not a clean
  // absolute path. A doubled slash, a dot-dot step, a trailing slash or a control character is
  // refused, not tidied up.
  const std::string no_path =
      "native policy preservation unavailable: explicit predecessor config path or OS-verified "
      "runtime observation required; HOME/enrollment defaults are not observations";
  // Enrollment paths are compared more loosely than the policy path: /etc/harbex/./agent.json and
  // /etc//harbex/agent.json both match the configured /etc/harbex/agent.json. A relative or empty
  // value is still a mismatch, so setting the variable to nothing is not the same as leaving it
  // out.
  const std::string enrollment =
      "predecessor service enrollment path does not match this installation";
  struct Case {
    // Raw unit text, so quoting applies before any rule does. Where two native config variables
    // are given they must be equal to the byte: '/p.json ' with its blank inside the quotes
    // conflicts with /p.json.
    std::string env;
    std::string error;  // empty: accepted with `path` and `carried`
    std::string path = "";
    // Entries are expected byte for byte, including inner blanks and empty values.
    // KWEN_ALLOWED_FILES_JSON= [] keeps the blanks around its brackets although the array is
    // parsed for validation.
    std::vector<std::string> carried = {};
  } cases[] = {
      // The table's order, whatever the unit's; names outside it are never carried.
      {"OTHER=1 KWEN_BLOCKED_COMMANDS_JSON=[] TOVREL_NATIVE_CONFIG=/p.json "
       "HARBEX_NATIVE_CONFIG=/p.json HOME=/root",
       "",
       "/p.json",
       {"HARBEX_NATIVE_CONFIG=/p.json", "TOVREL_NATIVE_CONFIG=/p.json",
        "KWEN_BLOCKED_COMMANDS_JSON=[]"}},
      {"TOVREL_NATIVE_CONFIG=/t.json", "", "/t.json", {"TOVREL_NATIVE_CONFIG=/t.json"}},
      {"HARBEX_NATIVE_CONFIG=/ ", "", "/", {"HARBEX_NATIVE_CONFIG=/"}},
      {"HARBEX_NATIVE_CONFIG=/p.json HARBEX_CONFIG=/etc/harbex/./agent.json "
       "TOVREL_CONFIG=/etc//harbex/agent.json",
       "",
       "/p.json",
       {"HARBEX_NATIVE_CONFIG=/p.json"}},
      {"HARBEX_NATIVE_CONFIG=/p.json 'KWEN_ALLOWED_DIRECTORIES_JSON=[\"/srv/a b\", \"\"]' "
       "'KWEN_ALLOWED_FILES_JSON= [] ' HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE= "
       "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=/run/s.sock",
       "",
       "/p.json",
       {"HARBEX_NATIVE_CONFIG=/p.json", "KWEN_ALLOWED_DIRECTORIES_JSON=[\"/srv/a b\", \"\"]",
        "KWEN_ALLOWED_FILES_JSON= [] ", "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=",
        "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=/run/s.sock"}},
      {"HARBEX_NATIVE_CONFIG=/p.json TOVREL_NATIVE_CONFIG=/q.json",
       "conflicting explicit native config paths"},
      {"HARBEX_NATIVE_CONFIG=/p.json 'TOVREL_NATIVE_CONFIG=/p.json '",
       "conflicting explicit native config paths"},
      {"HOME=/root", no_path},
      {"HARBEX_NATIVE_CONFIG=", no_path},
      {"HARBEX_NATIVE_CONFIG=p.json", no_path},
      {"HARBEX_NATIVE_CONFIG=/etc/../p.json", no_path},
      {"HARBEX_NATIVE_CONFIG=//etc/p.json", no_path},
      {"HARBEX_NATIVE_CONFIG=/etc/p.json/", no_path},
      {"\"HARBEX_NATIVE_CONFIG=/etc/p\\n.json\"", no_path},
      {"HARBEX_NATIVE_CONFIG=/p.json HARBEX_CONFIG=/etc/harbex/other.json", enrollment},
      {"HARBEX_NATIVE_CONFIG=/p.json TOVREL_CONFIG=etc/harbex/agent.json", enrollment},
      {"HARBEX_NATIVE_CONFIG=/p.json HARBEX_CONFIG=", enrollment},
      {"HARBEX_NATIVE_CONFIG=/p.json KWEN_ALLOWED_FILES_JSON=",
       "invalid explicit predecessor policy array: KWEN_ALLOWED_FILES_JSON"},
      {"HARBEX_NATIVE_CONFIG=/p.json KWEN_ALLOWED_FILES_JSON=null",
       "invalid explicit predecessor policy array: KWEN_ALLOWED_FILES_JSON"},
      {"HARBEX_NATIVE_CONFIG=/p.json KWEN_ALLOWED_DIRECTORIES_JSON=[1]",
       "invalid explicit predecessor policy array: KWEN_ALLOWED_DIRECTORIES_JSON"},
      {"HARBEX_NATIVE_CONFIG=/p.json HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=run/c.json",
       "invalid explicit native control/readback path"},
      {"HARBEX_NATIVE_CONFIG=/p.json \"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=/run/\\rs\"",
       "invalid explicit native control/readback path"},
  };
  for (const Case& c : cases) {
    auto got = screen(withEnvironment(c.env));
    // An empty error text marks an accepted case, so path and carried are compared in this branch
    // alone. For refusals the whole message is compared, which also settles which rule fired when
    // several could.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.env << ": " << got.error().Message();
      EXPECT_EQ(got->path, c.path) << c.env;
      EXPECT_EQ(got->environment, c.carried) << c.env;
    } else {
      ASSERT_FALSE(got) << c.env;
      EXPECT_EQ(got.error().Message(), c.error) << c.env;
    }
  }
  // Without a configuration no enrollment path matches.
  EXPECT_EQ(policy::linuxNativePolicyEnvironment(
                nullptr, withEnvironment("HARBEX_NATIVE_CONFIG=/p HARBEX_CONFIG=/etc/a.json"))
                .error()
                .Message(),
            enrollment);
}

// ---- the policy bytes --------------------------------------------------------------------

TEST(NativePolicyBytes, StringArraysAndPolicyObjects) {
  // The two messages separate a wrong container from wrong contents. Text that does not parse, has
  // trailing words or is null gets the first, while a proper array holding a number, null or a
  // nested array gets the second.
  const std::string array = "native policy field must be a string array";
  const std::string strings = "native policy field must contain strings";
  struct Case {
    std::string json;
    std::string error;
  } arrays[] = {
      {"[]", ""},
      {R"([""])", ""},
      {" \n[\"a\", \"b\"] ", ""},
      {"", array},
      {"  ", array},
      {"null", array},
      {R"({"a":1})", array},
      {R"(["a"] x)", array},
      {"[", array},
      {"[\"\xff\"]", array},
      {"[1]", strings},
      {R"(["a",null])", strings},
      {R"([["a"]])", strings},
  };
  for (const Case& c : arrays) {
    // Blanks around the array are accepted, but an empty or blank text is not taken as an empty
    // array; only [] says that.
    auto got = policy::validateNativePolicyStringArray(c.json);
    EXPECT_EQ(got ? "" : got.error().Message(), c.error) << c.json;
  }
  // One message serves for everything that fails before the fields are looked at: another JSON
  // type, a second value after the object, or bytes that are not valid UTF-8 inside a string.
  const std::string object = "native policy must be a valid UTF-8 JSON object";
  // allowedDirectories must be present under exactly that spelling, while the other two lists may
  // be missing but must be valid when given. Unknown fields are let through. In the case with two
  // faulty lists the message is the one for allowedFiles, so that list is checked before
  // blockedCommands.
  Case policies[] = {
      {R"({"allowedDirectories":[]})", ""},
      {R"({"allowedDirectories":["/srv"],"allowedFiles":[],"blockedCommands":["rm"],"x":1})", ""},
      {R"({"allowedDirectories":1,"allowedDirectories":["/a"]})", ""},  // the later one counts
      {R"({"allowedDirectories":[],"fileAccessPolicy":{"schema":"anything"}})", ""},
      {"null", object},
      {"[]", object},
      {R"({"allowedDirectories":[]} {})", object},
      {"{\"allowedDirectories\":[\"\xc3\"]}", object},
      {"{}", "native policy lacks explicit allowedDirectories"},
      {R"({"AllowedDirectories":[]})", "native policy lacks explicit allowedDirectories"},
      {R"({"allowedDirectories":null})", array},
      {R"({"allowedDirectories":[],"allowedFiles":[1],"blockedCommands":null})", strings},
      {R"({"allowedDirectories":[],"blockedCommands":"rm"})", array},
  };
  for (const Case& c : policies) {
    auto got = policy::validateExplicitNativePolicyBytes(c.json);
    EXPECT_EQ(got ? "" : got.error().Message(), c.error) << c.json;
  }
}

// ---- link-free bounded reads ---------------------------------------------------------------

const std::string kPolicy = R"({"allowedDirectories":["/srv/data"]})";

class PolicyFileTest : public ServiceTest {
 protected:
  // The hook is global to the process and may refer to locals of the finished test. It is cleared
  // before the base class takes the directory down, also when an assertion ended the test early.
  void TearDown() override {
    sys::fs::testing::SetHook(nullptr);
    ServiceTest::TearDown();
  }
  // Builds the full message around a cause. Called with an empty cause it gives the common prefix,
  // for failures whose ending depends on the operating system.
  std::string cannotRead(const std::string& cause) {
    return "native policy preservation unavailable: explicit file cannot be read safely: " + cause;
  }
};

// A policy of exactly `size` bytes.
std::string policyOfSize(size_t size) {
  // The padding sits in a field the validation ignores, so size is the one thing that varies. The
  // head has 32 characters and the tail 2, so size must be at least 34; below that the unsigned
  // subtraction would wrap to a huge count.
  std::string head = R"({"allowedDirectories":[],"pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(PolicyFileTest, OnlyARegularSingleLinkedBoundedFileIsRead) {
  const std::string bounded = "native policy must be a bounded regular non-linked file";
  std::string policy = writeFile("real/policy.json", kPolicy);
  // Two links are set up because they are met at different points: one stands in the middle of the
  // path, the other is its last component. A check of the final name alone would let the first one
  // through.
  stdfs::create_directory_symlink(dir_ + "/real", dir_ + "/middle");
  stdfs::create_symlink(policy, dir_ + "/real/last.json");
  ASSERT_EQ(::mkfifo((dir_ + "/real/fifo").c_str(), 0644), 0);
  writeFile("real/linked.json", kPolicy);
  // Both names now lead to one inode with a link count of 2. The content is a valid policy, so a
  // refusal can only come from the count.
  stdfs::create_hard_link(dir_ + "/real/linked.json", dir_ + "/real/second-link.json");
  writeFile("real/max.json", policyOfSize(policy::kNativePolicyMaxBytes));
  // One byte above the limit and otherwise as valid as max.json, so the pair fixes the limit as
  // inclusive.
  writeFile("real/over.json", policyOfSize(policy::kNativePolicyMaxBytes + 1));
  stdfs::create_directory(dir_ + "/real/dir");

  auto read = policy::readNativePolicySnapshot(policy);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->bytes, kPolicy);
  struct stat st {};
  ASSERT_EQ(::stat(policy.c_str(), &st), 0);
  // The snapshot must describe the very file that was read, since later comparisons rest on its
  // inode and not on the path alone.
  EXPECT_EQ(read->info.ino, st.st_ino);
  EXPECT_EQ(policy::readNativePolicySnapshot(dir_ + "/real/max.json").value().bytes.size(),
            policy::kNativePolicyMaxBytes);

  for (const std::string& link : {dir_ + "/middle/policy.json", dir_ + "/real/last.json"}) {
    auto refused = policy::readNativePolicySnapshot(link);
    ASSERT_FALSE(refused) << link;
    EXPECT_TRUE(refused.error().Message().starts_with(cannotRead(""))) << refused.error().Message();
    // Either form of refusal is accepted: the system's ELOOP or the file layer's own symlink
    // error. The test only insists that the link itself was the cause and not, say, a missing
    // file.
    EXPECT_TRUE(refused.error().Is(ELOOP) || refused.error().Is(sys::fs::kTrustSymlink))
        << refused.error().Message();
  }
  // A FIFO is opened without blocking and refused by its type.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(policy::readNativePolicySnapshot(dir_ + "/real/fifo").error().Message(), bounded);
  // A blocking open of a FIFO with no writer would hang here forever. The bound is generous so
  // that a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  for (const char* name : {"second-link.json", "over.json", "dir"}) {
    EXPECT_EQ(policy::readNativePolicySnapshot(dir_ + "/real/" + name).error().Message(), bounded)
        << name;
  }
  auto missing = policy::readNativePolicySnapshot(dir_ + "/real/missing.json");
  // The not-exist property has to survive the added prefix, so that callers can still tell absence
  // from other failures.
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_TRUE(missing.error().Message().starts_with(cannotRead(""))) << missing.error().Message();
  // These are rejected by their spelling, even though two of them would lead to the valid policy
  // file. The root directory is absolute but names no file, so it is refused here while the
  // environment screening accepts it as a path.
  for (const std::string& p : {std::string("relative.json"), dir_ + "/real/../real/policy.json",
                               dir_ + "//real/policy.json", std::string("/")}) {
    EXPECT_EQ(policy::readNativePolicySnapshot(p).error().Message(),
              cannotRead("native policy path must be an absolute canonical file"))
        << p;
  }
  // The file is fine and its content is not. The message then comes through without the
  // cannot-be-read prefix, because the read itself succeeded.
  writeFile("real/invalid.json", "{}");
  EXPECT_EQ(policy::readNativePolicySnapshot(dir_ + "/real/invalid.json").error().Message(),
            "native policy lacks explicit allowedDirectories");
}

TEST_F(PolicyFileTest, OwnerAndModeOfThePolicyAreNotJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  std::string policy = writeFile("policy.json", kPolicy, 0666);
  // Gives the file to another user on top of its world-writable mode, the two things that the unit
  // file check further down refuses.
  ASSERT_EQ(::chown(policy.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(policy::readNativePolicySnapshot(policy));
}

TEST_F(PolicyFileTest, AFileThatChangesDuringTheReadIsRefused) {
  std::string policy = writeFile("policy.json", kPolicy);
  // Not a policy at all. The unit reader returns bytes without parsing them, so the same changes
  // can be tried on both readers.
  std::string unit = writeFile("unit.service", "[Service]\nExecStart=/opt/harbex/x run\n");
  // Between the read and the second status: grow the file, or swap another one in.
  std::vector<std::function<void(const std::string&)>> changes = {
      [](const std::string& p) { std::ofstream(p, std::ios::app) << " "; },
      [](const std::string& p) {
        // The temporary output stream is destroyed at the end of this statement, so the copy is
        // flushed and closed before the rename. The rename leaves equal bytes under a new inode, a
        // change that comparing content would miss.
        std::ofstream(p + ".new") << std::ifstream(p).rdbuf();
        stdfs::rename(p + ".new", p);
      },
  };
  for (const auto& change : changes) {
    // The hook is given the path being read, so one installed change serves the policy and the
    // unit alike. It uses plain streams instead of the hooked file layer, so it does not trigger
    // itself.
    sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
      if (point == sys::fs::testing::Point::kRead) change(p);
    });
    EXPECT_EQ(policy::readNativePolicySnapshot(policy).error().Message(),
              "native policy changed while reading");
    // For other users the unit would already be refused for its owner, and the change would never
    // be noticed.
    if (::geteuid() == 0) {
      EXPECT_EQ(policy::readProtectedNativePolicyUnit(unit).error().Message(),
                "predecessor service unit changed while reading");
    }
    // The hook holds a reference to this round's loop variable, so it must not outlive the
    // iteration.
    sys::fs::testing::SetHook(nullptr);
  }
}

TEST_F(PolicyFileTest, TheUnitFileMustBeRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "unit files are judged for root ownership";
  const std::string unprotected = "predecessor service unit is not protected and lifecycle-owned";
  const std::string text = "[Service]\nExecStart=/opt/harbex/x run\n";
  std::string good = writeFile("good.service", text);
  auto read = policy::readProtectedNativePolicyUnit(good);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->bytes, text);  // not judged as a policy
  // Each file in this group breaks a single rule. Mode 0664 adds write access for the group only
  // and 0646 for others only, so neither bit can hide behind the other.
  writeFile("group.service", text, 0664);
  writeFile("other.service", text, 0646);
  std::string foreign = writeFile("foreign.service", text);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 0), 0);
  writeFile("linked.service", text);
  stdfs::create_hard_link(dir_ + "/linked.service", dir_ + "/linked-twice.service");
  // The content does not matter, because the size alone is refused. Units share the size limit of
  // policies.
  writeFile("big.service", std::string(policy::kNativePolicyMaxBytes + 1, '#'));
  for (const char* name :
       {"group.service", "other.service", "foreign.service", "linked.service", "big.service"}) {
    EXPECT_EQ(policy::readProtectedNativePolicyUnit(dir_ + "/" + name).error().Message(),
              unprotected)
        << name;
  }
  // The group is not judged.
  std::string grouped = writeFile("grouped.service", text);
  ASSERT_EQ(::chown(grouped.c_str(), 0, 65534), 0);
  EXPECT_TRUE(policy::readProtectedNativePolicyUnit(grouped));
  // A missing unit reads as "does not exist", unwrapped.
  auto missing = policy::readProtectedNativePolicyUnit(dir_ + "/no-such-dir/harbex-agent.service");
  ASSERT_FALSE(missing);
  // The capture has to tell an absent unit from an unreadable one, so the original error must
  // remain recognisable. Here even the parent directory is missing.
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_FALSE(missing.error().Message().starts_with("native policy")) << missing.error().Message();
}

// ---- capture, verify and the preflight, against the stand-in systemctl -------------------

// The stand-in systemctl of the command-line tests over a unit directory of this test's own; a
// predecessor unit that names an explicit policy and carries part of its environment.
class CaptureTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The skip leaves SetUp before any variable is set and the test body does not run, but
    // GoogleTest still calls TearDown.
    if (::geteuid() != 0) GTEST_SKIP() << "the unit file must be owned by root";
    std::string support = HARBEX_TEST_SUPPORT_DIR;
    ::setenv("HARBEX_SYSTEMCTL", (support + "/fake_systemctl.py").c_str(), 1);
    ::setenv("HARBEX_FAKE_SYSTEMCTL_STATE", (dir_ + "/systemctl").c_str(), 1);
    ::setenv("HARBEX_SYSTEMD_UNIT_DIR", (dir_ + "/units").c_str(), 1);
    ::setenv("HARBEX_SYSTEMD_RUNTIME_UNIT_DIR", (dir_ + "/run-units").c_str(), 1);
    config_.Path = dir_ + "/agent.json";
    config_.DeviceID = "device-1";
    // The policy and configuration paths must be set before writeUnit below, because
    // predecessorEnvironment puts both into the unit text.
    policy_ = writeFile("policy.json", kPolicy);
    unit_ = dir_ + "/units/harbex-agent.service";
    writeUnit(predecessorEnvironment());
  }
  void TearDown() override {
    ::unsetenv("HARBEX_FAKE_SYSTEMCTL_STATE");
    ::unsetenv("HARBEX_SYSTEMD_RUNTIME_UNIT_DIR");
    ServiceTest::TearDown();
  }
  // Yields two Environment lines, as a unit may spread its variables. The JSON quotes are escaped
  // because the whole assignment stands in double quotes, and the blank in /srv/a b checks that
  // quoting survives. Any extra text joins the second line and may hold further assignments.
  std::string predecessorEnvironment(const std::string& extra = "") {
    return "Environment=\"HARBEX_CONFIG=" + config_.Path + "\" \"HARBEX_NATIVE_CONFIG=" + policy_ +
           "\"\nEnvironment=\"KWEN_ALLOWED_DIRECTORIES_JSON=[\\\"/srv/a b\\\"]\" OTHER=1 " + extra +
           "\n";
  }
  // Replaces the whole unit file. The environment text comes last within the Service section, so a
  // caller can append other settings to it, as the PrivateTmp case does.
  void writeUnit(const std::string& environment,
                 const std::string& exe = "/opt/harbex/agent/releases/abc/harbex-agent") {
    writeFile("units/harbex-agent.service", "[Service]\nExecStart=" + exe + " run\n" + environment);
  }
  // What a capture of the default unit must carry. HARBEX_CONFIG and OTHER are left out: the first
  // is only compared with the configuration, and the second is not on the carried list.
  std::vector<std::string> carried() const {
    return {"HARBEX_NATIVE_CONFIG=" + policy_, "KWEN_ALLOWED_DIRECTORIES_JSON=[\"/srv/a b\"]"};
  }
  // The stand-in's calls so far, one argv (as JSON text) per entry.
  std::vector<std::string> calls() {
    std::ifstream in(dir_ + "/systemctl/calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Runs `command` (a shell line) right after the next call of `verb`.
  void after(const std::string& verb, const std::string& command) {
    std::string hooks = dir_ + "/systemctl/hooks.json";
    stdfs::create_directories(dir_ + "/systemctl");
    sys::Json list = sys::Json::array();
    list.push_back({{"verb", verb},
                    {"argv", {"/bin/sh", "-c", command}},
                    {"n", 1},
                    {"when", "after"},
                    {"base", 0}});
    std::ofstream(hooks) << sys::EncodeCompact(list);
  }
  // A copy under a new inode, renamed over `p`.
  static std::string replaceWithCopy(const std::string& p) {
    // The -p option keeps mode, owner and modification time, so the new inode is the difference to
    // be detected. The command is unquoted shell text, so the path must not contain blanks.
    return "cp -p " + p + " " + p + ".new && mv " + p + ".new " + p;
  }
  config::AgentConfig config_;
  std::string policy_, unit_;
};

TEST_F(CaptureTest, TakesThePolicyTheUnitNames) {
  auto got = policy::captureLinuxNativePolicyPreservation(&config_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->environment, carried());
  EXPECT_EQ(got->path, policy_);
  EXPECT_EQ(got->bytes, kPolicy);
  EXPECT_EQ(got->hash, sys::SHA256Raw(kPolicy));
  struct stat st {};
  ASSERT_EQ(::stat(policy_.c_str(), &st), 0);
  EXPECT_EQ(got->info.ino, st.st_ino);
  // Nothing has changed since the capture, so all three checks must pass. Without this baseline a
  // refusal in the later tests would prove little.
  EXPECT_TRUE(got->verify());
  EXPECT_TRUE(got->verifyService(config_));
  EXPECT_TRUE(got->requirePredecessor(true));
}

TEST_F(CaptureTest, NoUnitAnywhereIsAHostWithoutPredecessor) {
  stdfs::remove(unit_);
  auto got = policy::captureLinuxNativePolicyPreservation(&config_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Empty());
  EXPECT_TRUE(got->environment.empty());
  EXPECT_TRUE(got->verify());
  EXPECT_TRUE(got->verifyService(config_));
  // The same empty capture is judged by what the caller knows: with an existing enrollment a
  // missing predecessor is an error, on a fresh host it is not.
  EXPECT_EQ(got->requirePredecessor(true).error().Message(),
            "native policy preservation unavailable: existing enrollment without a verified "
            "predecessor policy requires reconciliation");
  EXPECT_TRUE(got->requirePredecessor(false));
  // The list is read after all the checks above, so the single entry also shows that an empty
  // capture asks systemctl nothing more when it is verified. The one question asked is whether the
  // unit is loaded at all, since a missing file in the unit directory does not settle that.
  EXPECT_EQ(calls(),
            std::vector<std::string>{
                R"(["show", "harbex-agent.service", "--no-pager", "--property=LoadState"])"});
}

TEST_F(CaptureTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    // Applied to a freshly restored valid setup, so each case differs from a working one in a
    // single respect.
    std::function<void()> arrange;
    std::string error;
    bool shows_properties;  // whether the 14-property show was reached
  } cases[] = {
      {"loaded from another directory",
       [&] {
         // The unit is still known to systemctl but no longer lies in the owned directory. This
         // must not pass for a host without a predecessor, which is the other situation where the
         // owned file is missing.
         stdfs::create_directories(dir_ + "/run-units");
         stdfs::rename(unit_, dir_ + "/run-units/harbex-agent.service");
       },
       "predecessor service registration is unavailable or outside the owned unit path", false},
      {"unit file not protected", [&] { ::chmod(unit_.c_str(), 0664); },
       "predecessor service unit is not protected and lifecycle-owned", false},
      {"executable outside the lifecycle",
       [&] { writeUnit(predecessorEnvironment(), "/usr/bin/agent"); },
       "predecessor service executable is not lifecycle-owned", false},
      {"no ExecStart", [&] { writeFile("units/harbex-agent.service", "[Service]\n"); },
       "predecessor service executable is not lifecycle-owned", false},
      {"fragment elsewhere",
       [&] {
         writeFile("systemctl/unit-harbex-agent.service.json",
                   R"({"pinned":{"FragmentPath":"/usr/lib/systemd/system/harbex-agent.service"}})");
       },
       "predecessor service environment is unavailable or belongs to another unit", true},
      {"not loaded",
       [&] {
         writeFile("systemctl/unit-harbex-agent.service.json",
                   R"({"pinned":{"LoadState":"bad-setting"}})");
       },
       "predecessor service environment is unavailable or belongs to another unit", true},
      {"screened setting", [&] { writeUnit(predecessorEnvironment() + "PrivateTmp=yes\n"); },
       "native policy preservation unavailable: predecessor PrivateTmp changes the filesystem "
       "view",
       true},
      {"no explicit policy",
       [&] { writeUnit("Environment=\"HARBEX_CONFIG=" + config_.Path + "\" HOME=/root\n"); },
       "native policy preservation unavailable: explicit predecessor config path or OS-verified "
       "runtime observation required; HOME/enrollment defaults are not observations",
       true},
      {"policy file missing", [&] { stdfs::remove(policy_); },
       "native policy preservation unavailable: explicit file cannot be read safely: ", true},
      {"unit rewritten between the reads", [&] { after("show", replaceWithCopy(unit_)); },
       "predecessor service changed during policy capture", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears pinned properties, hooks and the call log together. The log then holds the calls of
    // this case alone, which the check at the end depends on.
    stdfs::remove_all(dir_ + "/systemctl");
    stdfs::remove_all(dir_ + "/run-units");
    // Puts back what earlier cases moved, rewrote or deleted. The chmod that follows undoes the
    // 0664 mode left by the unprotected case.
    writeUnit(predecessorEnvironment());
    ::chmod(unit_.c_str(), 0644);
    writeFile("policy.json", kPolicy);
    c.arrange();
    auto got = policy::captureLinuxNativePolicyPreservation(&config_);
    ASSERT_FALSE(got);
    // Compared as a prefix because the missing policy file adds a cause from the operating system
    // at the end.
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    bool shown = false;
    for (const std::string& call : calls()) {
      // ProtectHome is asked for only in the full property query; the short load-state query does
      // not mention it. Finding it in any logged call shows how far the capture got.
      shown = shown || call.find("--property=ProtectHome") != std::string::npos;
    }
    // Faults visible in the unit file itself must be refused before its properties are requested.
    // The remaining cases need those properties, so the query has to appear in them.
    EXPECT_EQ(shown, c.shows_properties);
  }
}

TEST_F(CaptureTest, ThePrivilegedUnitForAPrivilegedConfiguration) {
  // The install profile selects the unit name. Only the file name is changed, so the content keeps
  // matching the same configuration path.
  config_.InstallProfile = "tallix";
  stdfs::rename(unit_, dir_ + "/units/harbex-tallix.service");
  auto got = policy::captureLinuxNativePolicyPreservation(&config_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, policy_);
  // With a null configuration the standard unit name is used. That unit was renamed away, so the
  // result is an empty capture and not the privileged policy.
  EXPECT_TRUE(
      policy::captureLinuxNativePolicyPreservation(nullptr).value().Empty());  // Standard name
}

TEST_F(CaptureTest, VerifyAndVerifyServiceAfterTheCapture) {
  const std::string cas =
      "native policy preservation CAS conflict; no stale policy will be restored";
  const std::string changed = "predecessor native policy environment changed during upgrade";
  struct Case {
    const char* name;
    std::function<void()> change;
    // Expected from the policy file alone. Changes to the unit leave this empty, because verify
    // does not look at the environment.
    std::string verify;          // "" for success
    // Expected from the wider check, which covers the policy file as well: wherever verify fails,
    // the same message appears here.
    std::string verify_service;  // "" for success
  } cases[] = {
      {"nothing", [] {}, "", ""},
      {"a new modification time only",
       [&] {
         // The first entry sets the access time to now, the second sets the modification time to
         // 12345 seconds after the epoch. Timestamps are not part of the comparison, so touching
         // the file is no conflict.
         struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, policy_.c_str(), times, 0), 0);
       },
       "", ""},
      {"identical bytes under a new inode",
       [&] { ASSERT_EQ(std::system(replaceWithCopy(policy_).c_str()), 0); }, cas, cas},
      {"another mode", [&] { ::chmod(policy_.c_str(), 0600); }, cas, cas},
      {"other bytes in place",
       [&] {
         // Opening for both reading and writing keeps the file from being truncated. The new text
         // is as long as the old one, data against dato, so inode, mode and size all stay equal
         // and only the bytes differ.
         std::ofstream(policy_, std::ios::in | std::ios::out)
             << R"({"allowedDirectories":["/srv/dato"]})";
       },
       cas, cas},
      {"a carried entry gained",
       [&] { writeUnit(predecessorEnvironment("KWEN_BLOCKED_COMMANDS_JSON=[]")); }, "", changed},
      {"a carried entry changed",
       [&] {
         // Single quotes are used here, so the JSON quotes need no escaping. OTHER is dropped as
         // well, which does not matter because it is not carried.
         writeUnit("Environment=\"HARBEX_CONFIG=" + config_.Path + "\" \"HARBEX_NATIVE_CONFIG=" +
                   policy_ + "\" 'KWEN_ALLOWED_DIRECTORIES_JSON=[\"/srv\"]'\n");
       },
       "", changed},
      {"a carried entry lost",
       [&] {
         writeUnit("Environment=\"HARBEX_CONFIG=" + config_.Path +
                   "\" \"HARBEX_NATIVE_CONFIG=" + policy_ + "\"\n");
       },
       "", changed},
      {"a variable outside the carried list",
       [&] { writeUnit(predecessorEnvironment("OTHER2=x")); }, "", ""},
      {"the policy is no longer valid", [&] { std::ofstream(policy_, std::ios::trunc) << "{}"; },
       "native policy lacks explicit allowedDirectories",
       "native policy lacks explicit allowedDirectories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeUnit(predecessorEnvironment());
    // Removing the file first gives a new one with the default mode, so the 0600 of an earlier
    // case does not carry over.
    stdfs::remove(policy_);
    writeFile("policy.json", kPolicy);
    // Taken before the change in every round; taken afterwards it would record the changed state
    // and nothing would differ.
    auto captured = policy::captureLinuxNativePolicyPreservation(&config_);
    ASSERT_TRUE(captured) << captured.error().Message();
    c.change();
    auto verified = captured->verify();
    EXPECT_EQ(verified ? "" : verified.error().Message(), c.verify);
    auto service = captured->verifyService(config_);
    EXPECT_EQ(service ? "" : service.error().Message(), c.verify_service);
  }
}

TEST_F(CaptureTest, PreflightDocuments) {
  ::setenv("HARBEX_CONFIG",
           writeFile("agent.json", R"({"device_id":"device-1","device_token":"t"})", 0600).c_str(),
           1);
  // The same hash is expected before and after, since a preserved policy is not altered. The
  // configuration written above lies at the path the unit names, so the enrollment check passes.
  std::string hash = sys::SHA256Hex(kPolicy);
  auto doc = policy::LinuxNativePolicyPreflight(true);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(sys::EncodeIndent(*doc),
            "{\n  \"after_hash\": \"" + hash + "\",\n  \"before_hash\": \"" + hash +
                "\",\n  \"config_path\": \"" + policy_ +
                "\",\n  \"device_id\": \"device-1\",\n"
                "  \"fingerprint_status\": \"not_evaluated_by_upgrader\",\n"
                "  \"schema\": 1,\n"
                "  \"scope_fingerprint\": null,\n"
                "  \"status\": \"preserve_explicit\"\n}\n");

  stdfs::remove(unit_);
  // False says that there is no existing enrollment, which makes the missing unit acceptable. The
  // document keeps the same keys, with null hashes and an empty path.
  doc = policy::LinuxNativePolicyPreflight(false);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(sys::EncodeIndent(*doc),
            "{\n  \"after_hash\": null,\n  \"before_hash\": null,\n  \"config_path\": \"\",\n"
            "  \"device_id\": \"device-1\",\n"
            "  \"fingerprint_status\": \"not_evaluated_by_upgrader\",\n  \"schema\": 1,\n"
            "  \"scope_fingerprint\": null,\n  \"status\": \"fresh_no_predecessor\"\n}\n");
  EXPECT_EQ(policy::LinuxNativePolicyPreflight(true).error().Message(),
            "native policy preservation unavailable: existing enrollment without a verified "
            "predecessor policy requires reconciliation");

  // A pending uninstall lifecycle stands in for the missing unit; its own errors pass through.
  auto pending = [](const config::AgentConfig& config)
      -> sys::Result<std::optional<policy::linuxNativePolicyPendingReceipt>> {
    // The b and c fillers make the two hash fields distinguishable in the output. The b value
    // appears as both before and after hash, the c value as the scope fingerprint.
    return policy::linuxNativePolicyPendingReceipt{config.DeviceID, "/etc/harbex/policy.json",
                                                   std::string(64, 'b'), std::string(64, 'c'),
                                                   "epoch-1"};
  };
  doc = policy::LinuxNativePolicyPreflight(true, pending);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(sys::EncodeIndent(*doc),
            "{\n  \"after_hash\": \"" + std::string(64, 'b') + "\",\n  \"before_hash\": \"" +
                std::string(64, 'b') +
                "\",\n  \"config_path\": \"/etc/harbex/policy.json\",\n"
                "  \"device_epoch\": \"epoch-1\",\n  \"device_id\": \"device-1\",\n"
                "  \"schema\": 1,\n  \"scope_fingerprint\": \"" +
                std::string(64, 'c') + "\",\n  \"status\": \"preserve_uninstalled_receipt\"\n}\n");
  // Without an enrollment the receipt is not used, even though one is on offer. The key checked
  // here belongs to the ordinary document and is absent from the receipt form above.
  EXPECT_TRUE(
      policy::LinuxNativePolicyPreflight(false, pending).value().contains("fingerprint_status"));
  auto broken = [](const config::AgentConfig&)
      -> sys::Result<std::optional<policy::linuxNativePolicyPendingReceipt>> {
    return sys::Failf("uninstall preservation receipt is not root protected");
  };
  // A receipt that cannot be accepted must stop the preflight with its own reason, not be treated
  // as if there were none.
  EXPECT_EQ(policy::LinuxNativePolicyPreflight(true, broken).error().Message(),
            "uninstall preservation receipt is not root protected");
}

// ---- against the real systemd ----------------------------------------------------------------

// Runs only inside the e2e suite's systemd (tests/e2e/test_native_policy.py): values written
// into a unit's Environment= lines as the unit writer escapes them must read back, through the
// real manager's `systemctl show`, as exactly the same variables.
TEST(RealSystemdEnvironment, WrittenValuesParseBackExactly) {
  if (std::getenv("HARBEX_E2E_SYSTEMD") == nullptr) GTEST_SKIP() << "runs inside the e2e systemd";
  // The values mix blanks, both kinds of quotes, text that looks like escapes, percent signs and
  // control characters, which the unit syntax treats specially. The long value is 60004 bytes, so
  // the whole environment stays under the parser's limit of 128 KiB.
  const policy::SystemdEnvironment written = {
      {"BLANKS", " two  words\tand a tab "},
      {"QUOTES", R"(it's "quoted" 'twice')"},
      {"BACKSLASHES", R"(C:\path\to\ \" \\ \x41 \n)"},
      {"DOLLAR", "$HOME ${PATH} $$ `id`"},
      {"PERCENT", "100% %n %% %%%"},
      {"UTF8", "\xc3\xbcn\xc3\xaf \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 \xc2\xa0\xe2\x80\xa8"},
      {"CONTROLS", "bell\a nl\n cr\r del\x7f esc\x1b"},
      {"SHELL", "a;b|c&d<e>f(g)h*i?j[k]l!m#n~o{p}q^r,s@t+u:v=w"},
      {"EMPTY", ""},
      {"JSON", R"(["/srv/a b","it's","say \"hi\"","back\\slash","$HOME","100%"])"},
      {"LONG", std::string(60000, 'x') + " end"},
  };
  std::string unit = "[Service]\nExecStart=/bin/sleep 1000\n";
  for (const auto& [name, value] : written) {
    // Name and value are escaped together as one word. The manager joins the separate lines into a
    // single property, so the parser must also find the borders between variables again.
    unit += "Environment=" + systemd::systemdEscapedValue(name + "=" + value) + "\n";
  }
  std::string path = "/etc/systemd/system/hx-test-env-roundtrip.service";
  // The temporary stream closes at the end of the statement, so the complete unit is on disk
  // before the manager is told to reload. The unit is never started; loading it is enough for its
  // properties to be shown.
  std::ofstream(path) << unit;
  ASSERT_TRUE(systemd::systemctlDo({"daemon-reload"}));
  auto props = systemd::systemctlProperties("hx-test-env-roundtrip.service", {"Environment"});
  // Removed before the answer is judged, so that a failed query or parse does not leave the unit
  // file behind.
  stdfs::remove(path);
  ASSERT_TRUE(props) << props.error().Message();
  auto parsed = policy::parseSystemdEnvironment(systemd::unitProperty(*props, "Environment"));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Comparing the whole maps also catches a value that was split into extra variables, which
  // looking up each name would miss.
  EXPECT_EQ(*parsed, written);
}

}  // namespace
}  // namespace harbex::host
