/*
 * Exercises loading of the configuration and identity files, creation of a new identity, and the
 * atomic JSON writer against real files. Each test gets its own temporary directory from the
 * fixture, puts input there with write, calls the function and inspects the result, the exact
 * error text or the file's content, mode and inode. The umask and the identity path variable
 * belong to the whole process, so they are put back after use.
 */
#include "host/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sys/crypto.hpp"

namespace harbex::host {
namespace {

class ConfigFiles : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in the buffer it is given, so the pattern has to be a
  // modifiable string.
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "harbex-config-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    // A fixed umask makes the modes predictable whatever the caller's shell uses: a directory made
    // with 0777 ends as 0755.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Parent directories are made as needed and old content is cut off. The unnamed stream closes at
  // the end of the statement, so the data is in the file before the next call reads it.
  void write(const std::string& name, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << data;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Uses lstat, so a symbolic link would be described itself rather than its target. A failure is
  // recorded and a zeroed structure returned, since the fatal assertions cannot be used in a
  // function that returns a value.
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // Names in `dir` other than `keep`: a temporary left behind shows up here.
  std::vector<std::string> othersIn(const std::string& dir, const std::string& keep) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename() != keep) names.push_back(entry.path().filename());
    }
    return names;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(ConfigFiles, LoadKeepsTheKeyMapAndComputesTheDigest) {
  const std::string body =
      R"({"device_id":"d","device_token":"t","zeta":123456789012345678,"nested":{"b":1,"a":2.50},)"
      R"("device_name":7,"remote_capabilities":null,"allowed_directories":["/srv"]})";
  // The file starts with a UTF-8 byte order mark, which the loader has to skip before parsing.
  write("agent.json", "\xEF\xBB\xBF" + body);
  auto config = loadConfigPath(path("agent.json"));
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->EnrollmentSHA256, sys::SHA256Hex(body));  // the mark is not hashed
  EXPECT_EQ(config->DeviceName, "");                          // a number reads as empty
  EXPECT_FALSE(config->RemoteCapabilities.has_value());
  EXPECT_EQ(config->AllowedDirectories, std::vector<std::string>{"/srv"});
  EXPECT_EQ(config->Path, path("agent.json"));
  // Keys the loader has no field for survive in Raw, and the wrong-typed device_name keeps its 7
  // there. The last digits of zeta change because it passes through a double: at that size doubles
  // are 16 apart, and the nearest one to 123456789012345678 is 123456789012345680.
  EXPECT_EQ(sys::EncodeCompact(config->Raw),
            R"({"allowed_directories":["/srv"],"device_id":"d","device_name":7,)"
            R"("device_token":"t","nested":{"a":2.5,"b":1},"remote_capabilities":null,)"
            R"("zeta":123456789012345680})");

  const std::string digest(64, 'c');
  write("stored.json",
        R"({"device_id":"d","device_token":"t","enrollment_sha256":")" + digest + "\"}");
  auto stored = loadConfigPath(path("stored.json"));
  ASSERT_TRUE(stored) << stored.error().Message();
  // A digest stored in the file wins over one computed from its bytes.
  EXPECT_EQ(stored->EnrollmentSHA256, digest);

  auto missing = loadConfigPath(path("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().Message(),
            "open " + path("missing.json") + ": no such file or directory");
}

TEST_F(ConfigFiles, LoadIdentity) {
  write("id.json",
        "\xEF\xBB\xBF{\"schema\":\"x\",\"device_id\":\"d\",\"device_token\":\"t\",\"extra\":[1]}");
  auto identity = loadIdentity(path("id.json"));
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ(identity->DeviceID, "d");
  // An absent digest stays empty here, whereas loadConfigPath computes one.
  EXPECT_EQ(identity->EnrollmentSHA256, "");

  // A null document parses but has no fields, so it fails as incomplete. A number as the token is
  // a type error here, while the configuration loader reads a wrong-typed device_name as empty.
  const std::pair<const char*, const char*> failures[] = {
      {"null", "identity file is incomplete"},
      {R"({"device_id":"d"})", "identity file is incomplete"},
      {R"({"device_id":"d","device_token":5})",
       "json: cannot unmarshal number into Go struct field DeviceIdentity.device_token of type "
       "string"},
  };
  for (const auto& [content, want] : failures) {
    write("bad.json", content);
    auto got = loadIdentity(path("bad.json"));
    ASSERT_FALSE(got) << content;
    EXPECT_EQ(got.error().Message(), want) << content;
  }
}

TEST_F(ConfigFiles, ANewIdentityIsStampedWithTheGivenClock) {
  // ensureIdentity takes no path argument; it finds the file through the environment variable. The
  // Secrets directory does not exist yet, so the real run has to make it.
  const std::string identity = path("Secrets/device-identity.json");
  ::setenv("HARBEX_IDENTITY_FILE", identity.c_str(), 1);
  AgentConfig config;
  config.DeviceID = "d";
  config.DeviceToken = "t";
  config.EnrollmentSHA256 = std::string(64, 'a');
  config.InstallProfile = "tallix";  // root-owned, which the test's own user may keep
  // 1772600767 seconds is 2026-03-04 05:06:07 UTC, and 123400000 nanoseconds is .1234 once
  // trailing zeros are dropped.
  const sys::TimePoint created =
      sys::TimePoint(std::chrono::seconds(1772600767)) + std::chrono::nanoseconds(123400000);
  int readings = 0;
  sys::Clock clock = sys::Clock::Real();
  clock.now = [&] {
    ++readings;
    return created;
  };

  // The returned flag is true when an identity is missing and would be or was created, and false
  // when one already exists.
  EXPECT_EQ(ensureIdentity(config, true, clock).value(), true);  // a dry run only tells
  EXPECT_FALSE(std::filesystem::exists(identity));
  EXPECT_EQ(ensureIdentity(config, false, clock).value(), true);
  auto written = loadIdentity(identity);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->CreatedUTC, "2026-03-04T05:06:07.1234Z");
  // An identity that exists keeps its stamp: the clock is not even read.
  EXPECT_EQ(ensureIdentity(config, false, clock).value(), false);
  EXPECT_EQ(loadIdentity(identity)->CreatedUTC, "2026-03-04T05:06:07.1234Z");
  // Three calls give one reading: neither the dry run nor the call that finds the file asks for
  // the time.
  EXPECT_EQ(readings, 1);
  ::unsetenv("HARBEX_IDENTITY_FILE");
}

TEST_F(ConfigFiles, AtomicWriteReplacesInOneRenameAndEndsPrivate) {
  const std::string target = path("state/agent-host-state.json");
  sys::Json value = sys::Json::object();
  // "b" is set before "a" to show that the writer keeps insertion order instead of sorting.
  value["b"] = "<x>";
  value["a"] = 1;
  ASSERT_TRUE(atomicWriteJSON(target, value, 0600, false));
  EXPECT_EQ(read(target), "{\n  \"b\": \"\\u003cx\\u003e\",\n  \"a\": 1\n}\n");
  EXPECT_EQ(statOf(target).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(path("state")).st_mode & 07777, 0755u);

  // A second write replaces the file (a new inode: one rename, not an in-place rewrite), and a
  // caller's wider mode still ends private.
  ino_t first = statOf(target).st_ino;
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(atomicWriteJSON(target, sys::Json::array(), 0644, false));
  EXPECT_EQ(read(target), "[]\n");
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number.
  EXPECT_NE(statOf(target).st_ino, first);
  EXPECT_EQ(statOf(target).st_mode & 07777, 0600u);
  EXPECT_TRUE(othersIn(path("state"), "agent-host-state.json").empty());

  // The private directory flag creates and repairs the directory as 0700.
  const std::string secret = path("Secrets/id.json");
  std::filesystem::create_directories(path("Secrets"));
  // The directory already exists with a wider mode, so the 0700 below can only come from the write
  // tightening it.
  ASSERT_EQ(::chmod(path("Secrets").c_str(), 0755), 0);
  ASSERT_TRUE(atomicWriteJSON(secret, value, 0600, true));
  EXPECT_EQ(statOf(path("Secrets")).st_mode & 07777, 0700u);
}

TEST_F(ConfigFiles, AtomicWriteFailureLeavesTargetAndNoTemporary) {
  // The target is a non-empty directory: the rename fails after the temporary was written.
  const std::string target = path("d/target");
  // The inner directory keeps the target non-empty, and its survival shows that the failed write
  // removed nothing.
  std::filesystem::create_directories(target + "/inner");
  auto failed = atomicWriteJSON(target, sys::Json::object(), 0600, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::filesystem::is_directory(target + "/inner"));
  EXPECT_TRUE(othersIn(path("d"), "target").empty());

  // The directory cannot be made.
  write("file", "x");
  // The parent "file" is a regular file, so no directory can be made there, and its content must
  // stay as it was.
  EXPECT_FALSE(atomicWriteJSON(path("file/x.json"), sys::Json::object(), 0600, false));
  EXPECT_EQ(read(path("file")), "x");
}

}  // namespace
}  // namespace harbex::host
