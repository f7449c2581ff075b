/*
 * Checks where the runtime attestation is looked for, what the writer publishes, and which files
 * and directories the writer and reader refuse. Environment variables steer both sides, so an
 * EnvScope sets them for a limited time and puts the old values back. The tests on real files
 * share a fixture that points the attestation root into a scratch directory and skips unless run
 * as root. Most of these write a good attestation first, then damage the file, a directory or a
 * name, and expect a fixed error message or an unchanged file.
 */
#include "host/release/runtime_attestation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/config/paths.hpp"
#include "support/planted_links.hpp"
#include "sys/fs.hpp"

namespace harbex::host {
namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, const char*>;

// Sets (or, with nullptr, unsets) environment variables for one scope.
class EnvScope {
 public:
  // Records each old value before changing it. The value is copied into a string because the
  // pointer from getenv may stop being valid once setenv or unsetenv runs.
  explicit EnvScope(Vars vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        ::setenv(name.c_str(), value, 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Restores what the constructor found. Scopes may nest, as some fixture tests do, provided that
  // the inner one ends first; otherwise the outer values would be overwritten by stale ones.
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable was not set before, which differs from being set to an
  // empty string: the first is unset again, the second is set again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Varies just the two profile strings. The path stays the same, so a "pro" result in the table
// cannot come from the configuration's location.
config::AgentConfig configWith(std::string install_profile, std::string authority_profile) {
  config::AgentConfig c;
  c.DeviceID = "device-1";
  c.DeviceToken = "token-1";
  c.InstallProfile = std::move(install_profile);
  c.AuthorityProfile = std::move(authority_profile);
  c.Path = "/etc/harbex/agent.json";
  return c;
}

// The reader's path as a table over profile x path variable x root override. Every privileged
// configuration here lives at /etc/harbex/agent.json: the reader must still find the "pro" file
// that the writer wrote for it.
TEST(RuntimeAttestationPath, ReaderFollowsTheWriterUnlessAPathVariableIsSet) {
  struct Profile {
    std::string name;
    std::optional<config::AgentConfig> config;
    // The subdirectory of the attestation root that the profile must select.
    std::string dir;
  };
  // An absent configuration counts as standard. The last row has blanks around the name and mixed
  // case, and must still select "pro".
  const std::vector<Profile> profiles = {
      {"no configuration", std::nullopt, "standard"},
      {"standard", configWith("", "standard_user"), "standard"},
      {"privileged install profile", configWith("TALLIX", ""), "pro"},
      {"privileged authority profile", configWith("", " Linux_Root_Full_Send "), "pro"},
  };
  // A null pointer leaves the variable unset, while a blank string sets it; the table expects both
  // to be passed over.
  struct Variables {
    std::string name;
    const char* harbex;
    const char* tovrel;
    std::string want;  // empty: the writer's path
  };
  // The expected paths have the surrounding white space removed, so "/srv/t/att.json\n" must give
  // "/srv/t/att.json".
  const std::vector<Variables> variables = {
      {"neither", nullptr, nullptr, ""},
      {"harbex", " /srv/a/att.json ", nullptr, "/srv/a/att.json"},
      {"tovrel", nullptr, "/srv/t/att.json\n", "/srv/t/att.json"},
      {"both: harbex wins", "/srv/a/att.json", "/srv/t/att.json", "/srv/a/att.json"},
      {"blank harbex falls through", "  ", "/srv/t/att.json", "/srv/t/att.json"},
      {"both blank", " ", "\t", ""},
  };
  struct Root {
    std::string name;
    const char* value;
    std::string root;
  };
  // The override is trimmed and normalized: " /srv/attest/../attest-root/ " loses its blanks, its
  // ".." step and its trailing slash, leaving "/srv/attest-root".
  const std::vector<Root> roots = {
      {"default root", nullptr, "/var/lib/harbex-runtime-attestation"},
      {"root override", " /srv/attest/../attest-root/ ", "/srv/attest-root"},
  };
  // Runs 4 profiles, 6 variable settings and 2 roots, 48 combinations in all.
  for (const auto& p : profiles) {
    for (const auto& v : variables) {
      for (const auto& r : roots) {
        SCOPED_TRACE(p.name + " / " + v.name + " / " + r.name);
        // Built inside the innermost loop, so each combination ends by restoring the environment
        // before the next one begins.
        EnvScope env({{"HARBEX_RUNTIME_ATTESTATION_PATH", v.harbex},
                      {"TOVREL_RUNTIME_ATTESTATION_PATH", v.tovrel},
                      {"HARBEX_RUNTIME_ATTESTATION_ROOT", r.value}});
        const config::AgentConfig* config = p.config ? &*p.config : nullptr;
        const std::string writer = r.root + "/" + p.dir + "/runtime-release-attestation.json";
        // The expected writer path does not depend on the two path variables; they redirect the
        // reader alone.
        EXPECT_EQ(config::linuxRuntimeAttestationPath(config), writer);
        EXPECT_EQ(release::linuxRuntimeAttestationReadPath(config),
                  v.want.empty() ? writer : v.want);
      }
    }
  }
}

// The digest is one digit repeated 64 times and is also part of the path. The same arguments
// therefore give equal records, and another digit gives a different release even at the same
// sequence.
release::HostReleaseRecord release(unsigned long long sequence, char digit) {
  std::string sha(64, digit);
  return release::HostReleaseRecord{sequence, "1.0." + std::to_string(sequence), sha,
                                    "/opt/harbex/agent/releases/" + sha + "/harbex-agent",
                                    "2026-01-01T00:00:00Z"};
}

// The high-water and pending records use the digits 'f' and 'e', unlike the active and desired
// records passed in by these tests, so either one leaking into the published text would show in a
// comparison.
release::HostReleaseState stateWith(unsigned long long high_water, release::OptionalRelease active,
                                    release::OptionalRelease desired) {
  release::HostReleaseState s;
  s.HighWater = high_water;
  if (high_water) s.HighWaterRelease = release(high_water, 'f');
  s.Active = std::move(active);
  s.Desired = std::move(desired);
  // Keeps the pending sequence at 1 or more even when the high-water mark is 0.
  s.Pending = release(high_water ? high_water : 1, 'e');
  s.UpdatedAt = "2026-05-06T07:08:09.5Z";
  return s;
}

// A file that cannot be opened yields an empty string and no error, so callers compare the result
// with known text or make sure that the file exists.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of its statement, so the text is on file before chmod
// runs. The explicit chmod makes the mode independent of the umask.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A trusted scratch tree under the build directory (root-owned 0755 ancestors, never /tmp).
class AttestationTree : public ::testing::Test {
 protected:
  // Both skips return before base_ and env_ are set. GoogleTest still calls TearDown after a skip,
  // so TearDown has to cope with both being empty.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the attestation is root's";
    if (!trust::validateRootOwnedPublicDirectory(fs::current_path().string(), false)) {
      GTEST_SKIP() << "the build directory does not lie in a trusted public chain";
    }
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    base_ = fs::current_path() / ("attestation-" + std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier run that happened to have the same process id and test name.
    fs::remove_all(base_);
    fs::create_directories(base_);
    fs::permissions(base_, fs::perms(0755));
    // Named but not created here, so that the writer has to make both the root and the profile
    // directory.
    root_ = (base_ / "att").string();
    // Unsetting the two path variables makes the reader use the writer's path, whatever the
    // caller's environment holds.
    env_ = std::make_unique<EnvScope>(Vars{{"HARBEX_RUNTIME_ATTESTATION_PATH", nullptr},
                                           {"TOVREL_RUNTIME_ATTESTATION_PATH", nullptr},
                                           {"HARBEX_RUNTIME_ATTESTATION_ROOT", root_.c_str()}});
  }
  // The environment is restored first. The check for an empty base_ covers a skipped SetUp, which
  // created nothing.
  void TearDown() override {
    env_.reset();
    if (!base_.empty()) fs::remove_all(base_);
  }
  // The "standard" directory is the right one because the fixture's tests pass a null
  // configuration.
  std::string file() const { return root_ + "/standard/runtime-release-attestation.json"; }

  fs::path base_;
  std::string root_;
  // Held by pointer so that the scope can begin in SetUp and end in TearDown, not with the
  // fixture's construction.
  std::unique_ptr<EnvScope> env_;
};

TEST_F(AttestationTree, PublishesTheProjectionAndReadsItBack) {
  const release::HostReleaseRecord r = release(4, 'a');
  // Under this mask a plain mkdir with 0755 would give 0700 and a file created with 0644 would
  // give 0600, so the mode checks below prove that the writer sets modes explicitly.
  const mode_t old_mask = ::umask(077);  // the directories must still come out 0755
  auto written = release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, r, r));
  ::umask(old_mask);
  // Asserted after the mask is put back, because a fatal assertion returns at once and would leave
  // 077 in force for later tests.
  ASSERT_TRUE(written.has_value()) << written.error().Message();

  for (const std::string& dir : {root_, root_ + "/standard"}) {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link in place of the directory would not pass as
    // one.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  // Pending, previous and the high-water release are never published.
  sys::Json want = sys::Json::object();
  want["schema"] = 1;
  want["high_water"] = 4;
  want["active"] = r.ToJson();
  want["desired"] = r.ToJson();
  want["updated_at"] = "2026-05-06T07:08:09.5Z";
  // Comparing the whole text catches extra keys as well as wrong values, and fixes the indentation
  // too.
  EXPECT_EQ(readText(file()), sys::EncodeIndent(want));
  // Nothing but the attestation is left in its directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/standard"), fs::directory_iterator()),
            1);

  auto loaded = release::loadLinuxRuntimeAttestation(nullptr);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->HighWater, 4u);
  EXPECT_TRUE(release::sameHostRelease(loaded->Active, r));
  EXPECT_EQ(loaded->UpdatedAt, "2026-05-06T07:08:09.5Z");

  // A state without active and desired publishes both as null.
  ASSERT_TRUE(release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, {}, {})).has_value());
  // The search text holds the line break and indentation, so both keys must be present, null and
  // next to each other.
  EXPECT_NE(readText(file()).find("\"active\": null,\n  \"desired\": null"), std::string::npos);
  loaded = release::loadLinuxRuntimeAttestation(nullptr);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_FALSE(loaded->Active);
}

// The consistency rule, as the writer refuses a state and the reader refuses a file.
TEST_F(AttestationTree, ConsistencyRule) {
  const release::HostReleaseRecord a = release(3, 'a'), b = release(4, 'b');
  // Differs from a valid record in its sequence alone, which pins the refusal on the 0.
  release::HostReleaseRecord zero = release(3, 'a');
  zero.Sequence = 0;
  struct Case {
    std::string name;
    release::HostReleaseState state;
  };
  // In the third row both sequences, 3 and 4, lie within the high-water mark of 4, yet the state
  // is refused because active and desired differ. In the fourth they agree, but 3 exceeds the mark
  // of 2.
  const std::vector<Case> refused = {
      {"only active", stateWith(4, a, {})},
      {"only desired", stateWith(4, {}, a)},
      {"committed but not activated", stateWith(4, a, b)},
      {"active above the high-water", stateWith(2, a, a)},
      {"invalid record", stateWith(4, zero, zero)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Each round starts from a good file, so there is something to compare after the refusal. Its
    // sequence equals the high-water mark, which shows that the limit itself is allowed.
    ASSERT_TRUE(release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, b, b)).has_value());
    const std::string good = readText(file());
    auto w = release::writeLinuxRuntimeAttestation(nullptr, c.state);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Message(), "refusing to publish an incomplete runtime attestation");
    EXPECT_EQ(readText(file()), good);

    // The writer has just refused this state, so the file is built straight from the document type
    // to give the reader the same contents.
    release::LinuxRuntimeAttestation doc;
    doc.HighWater = c.state.HighWater;
    doc.Active = c.state.Active;
    doc.Desired = c.state.Desired;
    writeText(file(), sys::EncodeIndent(doc.ToJson()));
    auto r = release::loadLinuxRuntimeAttestation(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "runtime attestation is malformed");
  }
  // A wrong schema number, cut-off text, a string where a number belongs and a list at the top
  // level must all end in the same message.
  for (const std::string text : {R"({"schema":2,"high_water":0,"active":null,"desired":null})", "{",
                                 R"({"schema":1,"high_water":"4"})", "[1]"}) {
    SCOPED_TRACE(text);
    writeText(file(), text);
    auto r = release::loadLinuxRuntimeAttestation(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "runtime attestation is malformed");
    // The decoder's reason stays behind the fixed message.
    if (text == "{") {
      // Fatal because the next line follows the pointer.
      ASSERT_NE(r.error().Cause(), nullptr);
      EXPECT_EQ(r.error().Cause()->Message(), "unexpected end of JSON input");
    }
  }
}

TEST_F(AttestationTree, FileMustBeRootOwnedPublicRegularFile) {
  const release::HostReleaseRecord r = release(4, 'a');
  const release::HostReleaseState s = stateWith(4, r, r);
  ASSERT_TRUE(release::writeLinuxRuntimeAttestation(nullptr, s).has_value());
  // A valid copy with mode 0644. In the link case the target would pass on its own, so the refusal
  // is due to the link.
  const std::string other = root_ + "/standard/elsewhere.json";
  writeText(other, readText(file()));
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mode 0600", [&] { ::chmod(file().c_str(), 0600); },
       "runtime attestation is not a root-owned 0644 regular file"},
      {"mode 0664", [&] { ::chmod(file().c_str(), 0664); },
       "runtime attestation is not a root-owned 0644 regular file"},
      {"symbolic link",
       [&] {
         fs::remove(file());
         fs::create_symlink(other, file());
       },
       "runtime attestation is not a root-owned 0644 regular file"},
      {"owned by nobody", [&] { ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0); },
       "runtime attestation is not owned by root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file left by the previous round has to go first, since the writer refuses to replace it.
    // On a symbolic link, remove deletes the link and leaves its target.
    fs::remove(file());
    ASSERT_TRUE(release::writeLinuxRuntimeAttestation(nullptr, s).has_value());
    // A fatal assertion inside a setup lambda leaves the lambda only; the loop goes on from here.
    c.setup();
    auto r = release::loadLinuxRuntimeAttestation(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    // The writer never overwrites such a file.
    auto w = release::writeLinuxRuntimeAttestation(nullptr, s);
    // The writer reports the same message as the reader for each of these files.
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Message(), c.error);
  }
  fs::remove(file());
  auto missing = release::loadLinuxRuntimeAttestation(nullptr);
  ASSERT_FALSE(missing.has_value());
  // An absent file must be distinguishable from a refused one, so the error's kind is checked
  // instead of its text.
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();
}

// A link at any component: the writer changes nothing behind it, the reader reads nothing
// through it.
TEST_F(AttestationTree, NeitherWritesNorReadsThroughALink) {
  const release::HostReleaseRecord r = release(4, 'a');
  testing::forEachComponentAsLink(
      base_.string(), "att/standard/runtime-release-attestation.json",
      [&] {
        ASSERT_TRUE(release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, r, r)).has_value());
      },
      [&](const std::string& link, const std::string& decoy) {
        // When the link is the file itself, the decoy is the file to watch. When the link is a
        // directory above it, the rest of the path is appended: for ".../att/standard" that is the
        // decoy plus "/runtime-release-attestation.json".
        const std::string decoy_file =
            link == file() ? decoy
                           : decoy + file().substr(link.size());  // the file behind the link
        const std::string before = readText(decoy_file);
        // Writes a state without active and desired, so a write that got through would change the
        // text compared below.
        EXPECT_FALSE(
            release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, {}, {})).has_value());
        EXPECT_EQ(readText(decoy_file), before);
        // Looks for leftover files with ".harbex-" in their names. If the link is the file, the
        // decoy is no directory to walk, so the whole scratch tree is searched instead.
        for (const auto& e :
             fs::recursive_directory_iterator(link == file() ? base_ : fs::path(decoy))) {
          EXPECT_EQ(e.path().filename().string().find(".harbex-"), std::string::npos) << e.path();
        }
        EXPECT_FALSE(release::loadLinuxRuntimeAttestation(nullptr).has_value());
      });
}

// Names swapped right after the checks: the writer replaces the file in the directory it judged
// (and never behind the link), the reader reads the file it judged.
TEST_F(AttestationTree, ActsOnWhatWasJudgedWhenNamesAreSwapped) {
  const release::HostReleaseRecord r = release(4, 'a');
  ASSERT_TRUE(release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, r, r)).has_value());
  const std::string judged = readText(file());
  const std::string profile = root_ + "/standard";
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));

  // Once the reader has opened the file, its name is handed to another document with a high-water
  // mark of 9. Reading 4 afterwards proves that the contents came from the file already opened and
  // not from a second look at the name.
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point != sys::fs::testing::Point::kOpened || p != file()) return;
    fs::rename(file(), profile + "/judged.json");
    writeText(file(), R"({"schema":1,"high_water":9,"active":null,"desired":null})");
  });
  auto loaded = release::loadLinuxRuntimeAttestation(nullptr);
  // Cleared before the assertion, because the hook refers to local variables and must not outlive
  // an early return.
  sys::fs::testing::SetHook(nullptr);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->HighWater, 4u);
  // Removes the planted document and puts the original back, so the second half starts from the
  // state in judged.
  fs::remove(file());
  fs::rename(profile + "/judged.json", file());

  // Just before the rename, the profile directory is moved aside and its name becomes a link to
  // the empty directory. A writer that resolved the path again would put the file there.
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point != sys::fs::testing::Point::kBeforeRename) return;
    fs::rename(profile, root_ + "/judged");
    fs::create_directory_symlink(elsewhere, profile);
    (void)p;
  });
  (void)release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, {}, {}));
  sys::fs::testing::SetHook(nullptr);
  // The write's own result is ignored; what counts is where the file landed. The new text must be
  // in the moved directory, and nothing behind the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_NE(readText(root_ + "/judged/runtime-release-attestation.json"), judged);
}

TEST_F(AttestationTree, SizeBound) {
  const release::HostReleaseRecord r = release(4, 'a');
  ASSERT_TRUE(release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, r, r)).has_value());
  const std::string doc = readText(file());
  // Trailing blanks are legal after a JSON value, so padding changes the size and nothing else.
  // Exactly 256000 bytes must load, and one more must not.
  writeText(file(), doc + std::string(256000 - doc.size(), ' '));
  EXPECT_TRUE(release::loadLinuxRuntimeAttestation(nullptr).has_value());
  writeText(file(), doc + std::string(256001 - doc.size(), ' '));
  auto r2 = release::loadLinuxRuntimeAttestation(nullptr);
  ASSERT_FALSE(r2.has_value());
  // The message differs from the malformed one, so the refusal comes from the size and not from
  // the contents.
  EXPECT_EQ(r2.error().Message(), "runtime attestation is unavailable");
}

TEST_F(AttestationTree, RelativePathVariableIsRefused) {
  for (const char* rel : {"att.json", "some/dir/att.json"}) {
    // Nested inside the fixture's scope, which has unset the other path variable; that one would
    // take precedence over this one.
    EnvScope env(Vars{{"TOVREL_RUNTIME_ATTESTATION_PATH", rel}});
    auto r = release::loadLinuxRuntimeAttestation(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "runtime attestation path must be absolute");
  }
}

// The trusted public-directory check over a table of ancestors.
TEST_F(AttestationTree, DirectoryChecks) {
  const std::string unsafe =
      "runtime attestation parent is not a root-owned non-writable directory";
  const std::string not_root = "runtime attestation parent is not owned by root";
  const fs::path mid = base_ / "mid";
  const std::string leaf = (mid / "leaf").string();
  struct Case {
    std::string name;
    std::function<void()> setup;
    // Passed on to the check: true accepts a missing directory, but not a bad ancestor above it.
    bool tolerate;
    std::string error;  // empty: passes; "ENOENT": a does-not-exist status error
  };
  // Modes 0775 and 0757 add a write bit for group or others, and 0750 takes search away from
  // others. In the last row the missing leaf is tolerated, yet the 0777 directory above it is
  // still refused.
  const std::vector<Case> cases = {
      {"trusted chain", [] {}, false, ""},
      {"group-writable ancestor", [&] { fs::permissions(mid, fs::perms(0775)); }, false, unsafe},
      {"other-writable ancestor", [&] { fs::permissions(mid, fs::perms(0757)); }, false, unsafe},
      {"ancestor without search for others", [&] { fs::permissions(mid, fs::perms(0750)); }, false,
       unsafe},
      {"group-writable leaf", [&] { fs::permissions(leaf, fs::perms(0775)); }, false, unsafe},
      {"ancestor not owned by root", [&] { ASSERT_EQ(::chown(mid.c_str(), 65534, 0), 0); }, false,
       not_root},
      {"ancestor is a symbolic link",
       [&] {
         // The real directory keeps good modes and its leaf, so the link is the only reason to
         // refuse.
         fs::rename(mid, base_ / "real");
         fs::create_directory_symlink(base_ / "real", mid);
       },
       false, unsafe},
      {"not a directory",
       [&] {
         fs::remove_all(leaf);
         writeText(leaf, "x");
       },
       false, unsafe},
      {"missing, tolerated", [&] { fs::remove_all(mid); }, true, ""},
      {"missing, not tolerated", [&] { fs::remove_all(mid); }, false, "ENOENT"},
      {"missing below an unsafe ancestor, tolerated",
       [&] {
         fs::remove_all(mid);
         fs::create_directory(mid);
         fs::permissions(mid, fs::perms(0777));
       },
       true, unsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing mid deletes only the link when the previous case made it one, so "real" needs its
    // own removal; left in place, it would be in the way of the next rename onto that name.
    fs::remove_all(mid);
    fs::remove_all(base_ / "real");
    fs::create_directories(leaf);
    // Set explicitly because create_directories applies the umask.
    fs::permissions(mid, fs::perms(0755));
    fs::permissions(leaf, fs::perms(0755));
    c.setup();
    auto status = trust::validateRootOwnedPublicDirectory(leaf, c.tolerate);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().Message();
    } else if (c.error == "ENOENT") {
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(status.error().IsNotExist()) << status.error().Message();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Message(), c.error);
    }
  }
  // Tolerating a missing directory does not extend to a relative or an empty path.
  EXPECT_EQ(trust::validateRootOwnedPublicDirectory("relative/dir", true).error().Message(),
            "runtime attestation path must be absolute");
  EXPECT_EQ(trust::validateRootOwnedPublicDirectory("", true).error().Message(),
            "runtime attestation path must be absolute");

  // The writer refuses an unsafe chain before it creates anything.
  fs::remove_all(mid);
  fs::create_directory(mid);
  fs::permissions(mid, fs::perms(0775));
  // Makes the leaf the attestation root until the test ends, so the remaining writes pass through
  // mid.
  EnvScope env(Vars{{"HARBEX_RUNTIME_ATTESTATION_ROOT", leaf.c_str()}});
  const release::HostReleaseRecord r = release(4, 'a');
  auto w = release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, r, r));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), unsafe);
  // The leaf was missing before the write, so its absence shows that the writer judged the chain
  // before making directories.
  EXPECT_FALSE(fs::exists(leaf));

  // A link on the way is refused as such, and a file where the directory should be is an unsafe
  // parent; nothing is made behind either.
  fs::remove_all(mid);
  fs::create_directories(base_ / "real");
  fs::permissions(base_ / "real", fs::perms(0755));
  fs::create_directory_symlink(base_ / "real", mid);
  w = release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, r, r));
  ASSERT_FALSE(w.has_value());
  // The message names the link itself, not the leaf below it.
  EXPECT_EQ(w.error().Message(), "refusing lifecycle path through symlink: " + mid.string());
  EXPECT_TRUE(fs::is_empty(base_ / "real"));
  fs::remove(mid);
  fs::create_directory(mid);
  fs::permissions(mid, fs::perms(0755));
  writeText(leaf, "x");
  w = release::writeLinuxRuntimeAttestation(nullptr, stateWith(4, r, r));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), unsafe);
}

}  // namespace
}  // namespace harbex::host
