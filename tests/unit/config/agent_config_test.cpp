#include "host/config/agent_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "host/config/capabilities.hpp"
#include "host/config/security.hpp"
#include "support/planted_links.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/text.hpp"

namespace harbex::host {
namespace {

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "harbex-config-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << data;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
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

  // Points the identity at `identity_path` and gives a configuration whose identity stays
  // root-owned (which the test's own user may keep).
  static config::AgentConfig identityAt(const std::string& identity_path) {
    ::setenv("HARBEX_IDENTITY_FILE", identity_path.c_str(), 1);
    config::AgentConfig config;
    config.DeviceID = "d";
    config.DeviceToken = "t";
    config.InstallProfile = "tallix";
    return config;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(ConfigFiles, LoadKeepsTheKeyMapAndComputesTheDigest) {
  const std::string body =
      R"({"device_id":"d","device_token":"t","zeta":123456789012345678,"nested":{"b":1,"a":2.50},)"
      R"("device_name":7,"remote_capabilities":null,"allowed_directories":["/srv"]})";
  write("agent.json", "\xEF\xBB\xBF" + body);
  auto config = config::loadConfigPath(path("agent.json"));
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->EnrollmentSHA256, sys::SHA256Hex(body));  // the mark is not hashed
  EXPECT_EQ(config->DeviceName, "");                          // a number reads as empty
  EXPECT_FALSE(config->RemoteCapabilities.has_value());
  EXPECT_EQ(config->AllowedDirectories, std::vector<std::string>{"/srv"});
  EXPECT_EQ(config->Path, path("agent.json"));
  EXPECT_EQ(sys::EncodeCompact(config->Raw),
            R"({"allowed_directories":["/srv"],"device_id":"d","device_name":7,)"
            R"("device_token":"t","nested":{"a":2.5,"b":1},"remote_capabilities":null,)"
            R"("zeta":123456789012345680})");

  const std::string digest(64, 'c');
  write("stored.json",
        R"({"device_id":"d","device_token":"t","enrollment_sha256":")" + digest + "\"}");
  auto stored = config::loadConfigPath(path("stored.json"));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->EnrollmentSHA256, digest);

  auto missing = config::loadConfigPath(path("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().Message(),
            "open " + path("missing.json") + ": no such file or directory");
}

TEST_F(ConfigFiles, LoadIdentity) {
  write("id.json",
        "\xEF\xBB\xBF{\"schema\":\"x\",\"device_id\":\"d\",\"device_token\":\"t\",\"extra\":[1]}");
  auto identity = config::loadIdentity(path("id.json"));
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ(identity->DeviceID, "d");
  EXPECT_EQ(identity->EnrollmentSHA256, "");

  const std::pair<const char*, const char*> failures[] = {
      {"null", "identity file is incomplete"},
      {R"({"device_id":"d"})", "identity file is incomplete"},
      {R"({"device_id":"d","device_token":5})",
       "json: cannot unmarshal number into Go struct field DeviceIdentity.device_token of type "
       "string"},
  };
  for (const auto& [content, want] : failures) {
    write("bad.json", content);
    auto got = config::loadIdentity(path("bad.json"));
    ASSERT_FALSE(got) << content;
    EXPECT_EQ(got.error().Message(), want) << content;
  }
}

// What a service user who owns the identity's directory can put at the identity's name. None
// may hang the read, exhaust memory or show up in the refusal.
TEST_F(ConfigFiles, LoadIdentityRefusesWhatIsNotASmallSingleLinkFileOfItsOwn) {
  const std::string id = path("Secrets/device-identity.json");
  write("root-only", "TOPSECRET-first-bytes");
  write("Secrets/.keep", "");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string want;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(id.c_str(), 0600), 0); },
       "identity file " + id + " is not a single-link regular file"},
      {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", id); },
       "refusing lifecycle path through symlink: " + id},
      {"link to a root-only file", [&] { std::filesystem::create_symlink(path("root-only"), id); },
       "refusing lifecycle path through symlink: " + id},
      {"hard link to a root-only file",
       [&] { ASSERT_EQ(::link(path("root-only").c_str(), id.c_str()), 0); },
       "identity file " + id + " is not a single-link regular file"},
      {"sparse giant",
       [&] {
         write("Secrets/device-identity.json", "");
         ASSERT_EQ(::truncate(id.c_str(), 64LL << 30), 0);
       },
       "identity file " + id + " is larger than 1048576 bytes"},
      {"not JSON", [&] { write("Secrets/device-identity.json", "TOPSECRET"); },
       "identity file " + id + " is not a JSON object"},
  };
  ::alarm(20);  // a read that blocks fails the run instead of hanging it
  for (const Case& c : cases) {
    std::filesystem::remove(id);
    c.plant();
    auto got = config::loadIdentity(id);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  ::alarm(0);
}

// The identity's directory belongs to the Standard service user, who can put a link at any
// component of the path; ensureIdentity must refuse before it changes or writes anything.
TEST_F(ConfigFiles, EnsureIdentityNeverActsThroughALink) {
  const std::string id = path("state/Secrets/device-identity.json");
  config::AgentConfig config = identityAt(id);
  const std::string stored = R"({"schema":1,"device_id":"d","device_token":"t"})";
  for (bool present : {true, false}) {
    testing::forEachComponentAsLink(
        dir_, present ? "state/Secrets/device-identity.json" : "state/Secrets",
        [&] {
          write("state/Secrets/.keep", "");
          std::filesystem::remove(path("state/Secrets/.keep"));
          if (present) write("state/Secrets/device-identity.json", stored);
          for (const char* d : {"state", "state/Secrets"}) ::chmod(path(d).c_str(), 0750);
          if (present) ::chmod(id.c_str(), 0640);
        },
        [&](const std::string& link, const std::string& decoy) {
          const testing::Mark before = testing::markOf(decoy);
          auto refused = config::ensureIdentity(config, false, sys::Clock::Real());
          ASSERT_FALSE(refused);
          EXPECT_EQ(refused.error().Message(), "refusing lifecycle path through symlink: " + link);
          EXPECT_TRUE(testing::markOf(decoy) == before);
          if (!present) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(decoy)) {
              EXPECT_TRUE(e.is_directory()) << e.path() << " written behind the link";
            }
          }
        });
  }

  // "Secrets" exchanged for a link right after it was opened: the identity is written, moded
  // and handed over inside the directory that was judged, and nothing lands behind the link.
  std::filesystem::remove_all(path("state"));
  write("state/elsewhere/.keep", "");
  std::filesystem::create_directories(path("state/Secrets"));
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point != sys::fs::testing::Point::kOpened || p != path("state/Secrets")) return;
    std::filesystem::rename(path("state/Secrets"), path("state/judged"));
    std::filesystem::create_directory_symlink(path("state/elsewhere"), path("state/Secrets"));
  });
  auto created = config::ensureIdentity(config, false, sys::Clock::Real());
  sys::fs::testing::SetHook(nullptr);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(statOf(path("state/judged/device-identity.json")).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(path("state/judged")).st_mode & 07777, 0700u);
  EXPECT_EQ(othersIn(path("state/elsewhere"), ".keep"), std::vector<std::string>{});
  ::unsetenv("HARBEX_IDENTITY_FILE");
}

TEST_F(ConfigFiles, AConfigurationIsReadWithinItsBound) {
  write("agent.json", R"({"device_id":"d","device_token":"t"})");
  ASSERT_EQ(::truncate(path("agent.json").c_str(), 64LL << 30), 0);  // 64 GiB, sparse
  auto giant = config::loadConfigPath(path("agent.json"));
  ASSERT_FALSE(giant);
  EXPECT_EQ(giant.error().Message(),
            "config " + path("agent.json") + " is larger than 4194304 bytes");
  // Exactly at the bound still loads (as far as its content allows).
  std::string padded = R"({"device_id":"d","device_token":"t","pad":")";
  padded += std::string((4 << 20) - padded.size() - 2, 'x') + "\"}";
  write("agent.json", padded);
  ASSERT_EQ(std::filesystem::file_size(path("agent.json")), 4u << 20);
  EXPECT_TRUE(config::loadConfigPath(path("agent.json")));
}

// Which owner root believes for which profile. The Standard lookup stands in for the user
// database: "svc" is uid 1000 with primary group 1001, any other name is unknown.
TEST(RootConfigOwner, APrivilegedFileIsRootsAloneAndAStandardOneRootsOrItsUsers) {
  const std::string missing = "lookup Standard Linux config owner: unknown";
  auto lookup = [&](const config::AgentConfig& config) -> sys::Result<config::StandardOwner> {
    if (sys::TrimSpace(config.ExecutionUser) == "svc") return config::StandardOwner{1000, 1001};
    return sys::Failf("{}", missing);
  };
  config::AgentConfig privileged;
  privileged.InstallProfile = "tallix";
  config::AgentConfig authority;
  authority.AuthorityProfile = " Linux_Root_Full_Send ";
  config::AgentConfig standard;
  standard.ExecutionUser = " svc ";
  config::AgentConfig moved = standard;  // "execution_user" changed to another account
  moved.ExecutionUser = "other";
  config::AgentConfig rootless = standard;
  rootless.ExecutionUser = "";

  const std::string at = "refusing config /etc/harbex/agent.json owned by ";
  const std::string privileged_rule =
      ": a privileged configuration must be owned by root and not writable by group or others";
  const std::string standard_rule =
      ": a Standard configuration belongs to root or to its execution user \"svc\" (uid 1000 gid "
      "1001)";
  struct Case {
    const char* name;
    const config::AgentConfig* config;
    config::ConfigFileOwner file;
    std::string error;  // empty: accepted
  } cases[] = {
      {"privileged, root 0600", &privileged, {0, 0, 0100600}, ""},
      {"privileged, root 0644, other group", &privileged, {0, 5, 0100644}, ""},
      {"privileged, group-writable",
       &privileged,
       {0, 0, 0100660},
       at + "uid 0 gid 0 mode 0660" + privileged_rule},
      {"privileged, world-writable",
       &authority,
       {0, 0, 0100602},
       at + "uid 0 gid 0 mode 0602" + privileged_rule},
      {"privileged, handed to the service user",
       &privileged,
       {1000, 1001, 0100600},
       at + "uid 1000 gid 1001 mode 0600" + privileged_rule},
      {"privileged by authority, handed to the service user",
       &authority,
       {1000, 1001, 0100600},
       at + "uid 1000 gid 1001 mode 0600" + privileged_rule},
      {"Standard, root-owned", &standard, {0, 0, 0100600}, ""},
      {"Standard, root-owned, writable by others", &standard, {0, 0, 0100666}, ""},
      {"Standard, root-owned, unknown user", &moved, {0, 0, 0100600}, ""},
      {"Standard, its execution user", &standard, {1000, 1001, 0100600}, ""},
      {"Standard, its execution user, any mode", &standard, {1000, 1001, 0100664}, ""},
      {"Standard, the user's uid with another group",
       &standard,
       {1000, 0, 0100600},
       at + "uid 1000 gid 0" + standard_rule},
      {"Standard, another account",
       &standard,
       {1002, 1001, 0100600},
       at + "uid 1002 gid 1001" + standard_rule},
      {"Standard moved to an unknown account",
       &moved,
       {1000, 1001, 0100600},
       at + "uid 1000 gid 1001: " + missing},
      {"Standard without an execution user",
       &rootless,
       {1000, 1001, 0100600},
       at + "uid 1000 gid 1001: " + missing},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto status = config::judgeRootConfigOwner(*c.config, "/etc/harbex/agent.json", c.file, [&] {
      ++asked;
      return lookup(*c.config);
    });
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().Message();
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().Message(), c.error) << c.name;
    }
    // The user database is asked only about a Standard file that root does not own.
    EXPECT_EQ(asked, !config::isPrivilegedProfile(*c.config) && c.file.uid != 0 ? 1 : 0) << c.name;
  }
}

// As root, the loader judges the file it read: a privileged profile in a file handed to the
// service user is refused, the same file as a Standard configuration of that user loads.
TEST_F(ConfigFiles, RootJudgesTheOwnerOfTheFileItRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  auto nobody = sys::fs::LookupUser("nobody");
  ASSERT_TRUE(nobody);
  const uid_t uid = static_cast<uid_t>(std::stoul(nobody->uid));
  const gid_t gid = static_cast<gid_t>(std::stoul(nobody->gid));
  write("agent.json", R"({"device_id":"d","device_token":"t","install_profile":"tallix"})");
  ASSERT_EQ(::chown(path("agent.json").c_str(), uid, gid), 0);
  auto refused = config::loadConfigPath(path("agent.json"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(fmt::format(
      "refusing config {} owned by uid {} gid {} mode 0644", path("agent.json"), uid, gid)))
      << refused.error().Message();

  write("agent.json", R"({"device_id":"d","device_token":"t","execution_user":"nobody"})");
  auto loaded = config::loadConfigPath(path("agent.json"));
  EXPECT_TRUE(loaded) << loaded.error().Message();
}

TEST_F(ConfigFiles, ANewIdentityIsStampedWithTheGivenClock) {
  const std::string identity = path("Secrets/device-identity.json");
  config::AgentConfig config = identityAt(identity);
  config.EnrollmentSHA256 = std::string(64, 'a');
  const sys::TimePoint created =
      sys::TimePoint(std::chrono::seconds(1772600767)) + std::chrono::nanoseconds(123400000);
  int readings = 0;
  sys::Clock clock = sys::Clock::Real();
  clock.now = [&] {
    ++readings;
    return created;
  };

  EXPECT_EQ(config::ensureIdentity(config, true, clock).value(), true);  // a dry run only tells
  EXPECT_FALSE(std::filesystem::exists(identity));
  EXPECT_EQ(config::ensureIdentity(config, false, clock).value(), true);
  auto written = config::loadIdentity(identity);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->CreatedUTC, "2026-03-04T05:06:07.1234Z");
  // An identity that exists keeps its stamp: the clock is not even read.
  EXPECT_EQ(config::ensureIdentity(config, false, clock).value(), false);
  EXPECT_EQ(config::loadIdentity(identity)->CreatedUTC, "2026-03-04T05:06:07.1234Z");
  EXPECT_EQ(readings, 1);
  ::unsetenv("HARBEX_IDENTITY_FILE");
}

TEST_F(ConfigFiles, AtomicWriteReplacesInOneRenameAndEndsPrivate) {
  const std::string target = path("state/agent-host-state.json");
  sys::Json value = sys::Json::object();
  value["b"] = "<x>";
  value["a"] = 1;
  ASSERT_TRUE(config::atomicWriteJSON(target, value));
  EXPECT_EQ(read(target), "{\n  \"b\": \"\\u003cx\\u003e\",\n  \"a\": 1\n}\n");
  EXPECT_EQ(statOf(target).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(path("state")).st_mode & 07777, 0755u);

  // A second write replaces the file (a new inode: one rename, not an in-place rewrite) with the
  // mode the caller names, set before any data.
  ino_t first = statOf(target).st_ino;
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(config::atomicWriteJSON(target, sys::Json::array(), {.mode = 0644}));
  EXPECT_EQ(read(target), "[]\n");
  EXPECT_NE(statOf(target).st_ino, first);
  EXPECT_EQ(statOf(target).st_mode & 07777, 0644u);
  EXPECT_TRUE(othersIn(path("state"), "agent-host-state.json").empty());

  // The private directory flag creates and repairs the directory as 0700.
  const std::string secret = path("Secrets/id.json");
  std::filesystem::create_directories(path("Secrets"));
  ASSERT_EQ(::chmod(path("Secrets").c_str(), 0755), 0);
  ASSERT_TRUE(config::atomicWriteJSON(secret, value, {.private_directory = true}));
  EXPECT_EQ(statOf(path("Secrets")).st_mode & 07777, 0700u);
}

// The writer of every private state file: nothing behind a link at any component of the
// directory (a link as the file itself is replaced, not written through), and a directory
// swapped for a link after it was opened still gets the file, the link's target nothing.
TEST_F(ConfigFiles, AtomicWriteNeverWritesThroughALink) {
  const std::string target = path("state/sub/agent-host-state.json");
  testing::forEachComponentAsLink(
      dir_, "state/sub/agent-host-state.json",
      [&] { write("state/sub/agent-host-state.json", "old"); },
      [&](const std::string& link, const std::string& decoy) {
        auto written = config::atomicWriteJSON(target, sys::Json::object());
        const std::string behind = link == target ? decoy : decoy + target.substr(link.size());
        EXPECT_EQ(read(behind), "old");
        if (link != target) {
          ASSERT_FALSE(written);
          EXPECT_EQ(written.error().Message(), "refusing lifecycle path through symlink: " + link);
        } else {
          EXPECT_TRUE(written) << written.error().Message();
        }
      });

  std::filesystem::remove_all(path("state"));
  write("state/sub/.keep", "");
  write("elsewhere/.keep", "");
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point != sys::fs::testing::Point::kOpened || p != path("state/sub")) return;
    std::filesystem::rename(path("state/sub"), path("state/judged"));
    std::filesystem::create_directory_symlink(path("elsewhere"), path("state/sub"));
  });
  auto written = config::atomicWriteJSON(target, sys::Json::array());
  sys::fs::testing::SetHook(nullptr);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(read(path("state/judged/agent-host-state.json")), "[]\n");
  EXPECT_EQ(othersIn(path("elsewhere"), ".keep"), std::vector<std::string>{});
}

// The mode (and owner) changes of a file the service user may control: never through a link
// at any component or a second hard link, and on the judged file when the name is swapped.
TEST_F(ConfigFiles, ModeChangesActOnlyOnTheJudgedFile) {
  const std::string file = path("etc/agent.json");
  testing::forEachComponentAsLink(
      dir_, "etc/agent.json",
      [&] {
        write("etc/agent.json", "{}");
        ::chmod(file.c_str(), 0644);
      },
      [&](const std::string& link, const std::string& decoy) {
        auto changed = config::setFileModeNoFollow(file, 0600);
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().Message(),
                  "open " + link + ": too many levels of symbolic links");
        const std::string behind = link == file ? decoy : decoy + "/agent.json";
        EXPECT_EQ(statOf(behind).st_mode & 07777, 0644u);
      });

  std::filesystem::remove_all(path("etc"));
  write("etc/agent.json", "{}");
  write("precious", "x");
  ::chmod(path("precious").c_str(), 0644);
  ASSERT_EQ(::link(path("precious").c_str(), path("etc/hard.json").c_str()), 0);
  EXPECT_EQ(config::setFileModeNoFollow(path("etc/hard.json"), 0600).error().Message(),
            "refusing owner change of " + path("etc/hard.json") + ": more than one link");
  EXPECT_EQ(statOf(path("precious")).st_mode & 07777, 0644u);

  ::chmod(file.c_str(), 0644);
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point != sys::fs::testing::Point::kOpened || p != file) return;
    std::filesystem::rename(file, path("etc/judged.json"));
    std::filesystem::create_symlink(path("precious"), file);
  });
  auto swapped = config::setFileModeNoFollow(file, 0600);
  sys::fs::testing::SetHook(nullptr);
  ASSERT_TRUE(swapped) << swapped.error().Message();
  EXPECT_EQ(statOf(path("etc/judged.json")).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(path("precious")).st_mode & 07777, 0644u);
}

TEST_F(ConfigFiles, AtomicWriteFailureLeavesTargetAndNoTemporary) {
  // The target is a non-empty directory: the rename fails after the temporary was written.
  const std::string target = path("d/target");
  std::filesystem::create_directories(target + "/inner");
  auto failed = config::atomicWriteJSON(target, sys::Json::object());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::filesystem::is_directory(target + "/inner"));
  EXPECT_TRUE(othersIn(path("d"), "target").empty());

  // The directory cannot be made.
  write("file", "x");
  EXPECT_FALSE(config::atomicWriteJSON(path("file/x.json"), sys::Json::object()));
  EXPECT_EQ(read(path("file")), "x");
}

}  // namespace
}  // namespace harbex::host
