// Where root creates the observed policy file, and that the file appears complete or not at
// all. Root-owned trees and a runtime user other than root need a private /tmp, so these run
// only as root (as CI does).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/preservation/planner.hpp"
#include "readback/private_tmp.hpp"
#include "support/child_processes.hpp"
#include "sys/fs.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
using testing::canUsePrivateTmp;
using testing::inPrivateTmp;

constexpr uid_t kRuntimeUID = 65534;  // nobody: the runtime user of a Standard device
constexpr uid_t kOtherUID = 1234;
const std::string kConfigDir = "/tmp/t/etc-harbex";
const std::string kPolicy = "{\"allowedDirectories\":[\"/srv/shared\"],\"allowedFiles\":[]}\n";

void directory(const std::string& path, uid_t uid, mode_t mode) {
  stdfs::create_directories(path);
  (void)::chown(path.c_str(), uid, 0);
  ::chmod(path.c_str(), mode);
}

// /tmp/t            root 0755
//   etc-harbex/     root 0755   the configuration's directory
//   home/           root 0755
//     runtime/      runtime user 0700, holding "existing.json" and a dangling "dangling" link
//   srv/            root 0755   root's, elsewhere
//   other/          another user's
//   groupw/         root 0775
//   link -> srv
void buildTree() {
  testing::clearPrivateTmp();
  directory("/tmp/t", 0, 0755);
  directory(kConfigDir, 0, 0755);
  directory("/tmp/t/home", 0, 0755);
  directory("/tmp/t/home/runtime", kRuntimeUID, 0700);
  std::ofstream("/tmp/t/home/runtime/existing.json") << kPolicy;
  stdfs::create_symlink("/tmp/t/srv/target", "/tmp/t/home/runtime/dangling");
  directory("/tmp/t/srv", 0, 0755);
  directory("/tmp/t/other", kOtherUID, 0755);
  directory("/tmp/t/groupw", 0, 0775);
  stdfs::create_symlink("srv", "/tmp/t/link");
}

std::string describe(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::ostringstream out;
  out << (S_ISDIR(st.st_mode)   ? "dir"
          : S_ISREG(st.st_mode) ? "file"
                                : "other")
      << " uid " << st.st_uid << " gid " << st.st_gid << " mode " << std::oct
      << (st.st_mode & 07777);
  return out.str();
}

// What was left in `dir` besides the expected names: a temporary would show here.
std::string leftovers(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) out += " " + name;
  }
  return out;
}

// Every name in `dir`, in order: what a refused attempt might have left there.
std::string names(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  std::string out;
  for (const std::string& name : found) out += " " + name;
  return out;
}

std::string create(const std::string& path, uid_t uid, const std::string& bytes = kPolicy,
                   const std::string& config_dir = kConfigDir) {
  auto made = preservation::linuxCreateObservedNativePolicy(path, bytes, uid, config_dir);
  if (!made) return made.error().Message();
  std::ifstream in(path);
  std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct stat st;
  const bool same = ::lstat(path.c_str(), &st) == 0 && st.st_ino == made->ino &&
                    made->uid == st.st_uid && made->Perm() == (st.st_mode & 07777);
  return "made " + describe(path) + (read == bytes ? "" : " with other bytes") +
         (same ? "" : " not the file reported") + leftovers(stdfs::path(path).parent_path());
}

TEST(PlannerDestination, AFileForTheRuntimeUserGoesOnlyWhereThatUserMayHaveOne) {
  if (!canUsePrivateTmp()) GTEST_SKIP() << "needs root for root-owned trees and a test user";
  const std::string unprotected = "observed policy parent is not protected for the bound runtime";
  struct Case {
    const char* name;
    std::string path;
    uid_t uid;
    std::string result;
    std::string also = "";  // a path whose state is checked afterwards
    std::string also_state = "";
    std::string config = kConfigDir;
  };
  // Every case in the configuration's directory lists what it holds afterwards: after a
  // refusal, nothing (the tree starts with it empty).
  const std::string config_listing = " | config dir:";
  const Case cases[] = {
      // Accepted for a runtime user other than root.
      {"the default policy file in the configuration's directory",
       kConfigDir + "/native-file-policy.json", kRuntimeUID,
       "made file uid 65534 gid 0 mode 600" + config_listing + " native-file-policy.json"},
      {"a directory the runtime user owns", "/tmp/t/home/runtime/policy.json", kRuntimeUID,
       "made file uid 65534 gid 0 mode 600"},
      {"a missing parent in one", "/tmp/t/home/runtime/new/policy.json", kRuntimeUID,
       "made file uid 65534 gid 0 mode 600", "/tmp/t/home/runtime/new",
       "dir uid 65534 gid 0 mode 700"},
      // In the configuration's directory, root's, nothing else is made for that user: not a file
      // of another name, not a directory at any depth, not the directory itself.
      {"another name in the configuration's directory", kConfigDir + "/other.json", kRuntimeUID,
       unprotected + config_listing},
      {"a name like the default one there", kConfigDir + "/native-file-policy.json.d", kRuntimeUID,
       unprotected + config_listing},
      {"a missing parent in the configuration's directory",
       kConfigDir + "/newdir/native-file-policy.json", kRuntimeUID, unprotected + config_listing},
      {"another name in a missing parent there", kConfigDir + "/sub/policy.json", kRuntimeUID,
       unprotected + config_listing},
      {"missing parents deeper in the configuration's directory",
       kConfigDir + "/sub/deeper/native-file-policy.json", kRuntimeUID,
       unprotected + config_listing},
      {"a missing configuration directory in the runtime user's own",
       "/tmp/t/home/runtime/conf/native-file-policy.json", kRuntimeUID, unprotected,
       "/tmp/t/home/runtime/conf", "absent", "/tmp/t/home/runtime/conf"},
      // Refused for a runtime user other than root, before anything exists.
      {"root's directory elsewhere", "/tmp/t/srv/policy.json", kRuntimeUID, unprotected,
       "/tmp/t/srv/policy.json", "absent"},
      {"a missing parent in root's directory", "/tmp/t/srv/new/policy.json", kRuntimeUID,
       unprotected, "/tmp/t/srv/new", "absent"},
      {"another user's directory", "/tmp/t/other/policy.json", kRuntimeUID, unprotected},
      {"a group-writable directory", "/tmp/t/groupw/policy.json", kRuntimeUID, unprotected},
      // The privileged profile: root's directories are fine, others' are not.
      {"root's directory for root", "/tmp/t/srv/policy.json", 0, "made file uid 0 gid 0 mode 600"},
      {"another name in the configuration's directory for root", kConfigDir + "/other.json", 0,
       "made file uid 0 gid 0 mode 600" + config_listing + " other.json"},
      {"a missing parent in the configuration's directory for root",
       kConfigDir + "/newdir/native-file-policy.json", 0,
       "made file uid 0 gid 0 mode 600" + config_listing + " newdir", kConfigDir + "/newdir",
       "dir uid 0 gid 0 mode 700"},
      {"another user's directory for root", "/tmp/t/other/policy.json", 0, unprotected},
      {"a group-writable directory for root", "/tmp/t/groupw/new/policy.json", 0, unprotected,
       "/tmp/t/groupw/new", "absent"},
      // The walk and the exclusive create.
      {"a missing grandparent", "/tmp/t/home/runtime/a/b/policy.json", kRuntimeUID,
       "open /tmp/t/home/runtime/a: no such file or directory", "/tmp/t/home/runtime/a", "absent"},
      {"a link as the last parent", "/tmp/t/link/policy.json", kRuntimeUID,
       "open /tmp/t/link: too many levels of symbolic links"},
      {"a link further up", "/tmp/t/link/x/policy.json", 0,
       "open /tmp/t/link: too many levels of symbolic links"},
      {"an existing file", "/tmp/t/home/runtime/existing.json", kRuntimeUID,
       "native policy create-new conflict: open /tmp/t/home/runtime/existing.json: file exists",
       "/tmp/t/home/runtime/existing.json", "file uid 0 gid 0 mode 644"},
      {"a link at the name", "/tmp/t/home/runtime/dangling", kRuntimeUID,
       "native policy create-new conflict: open /tmp/t/home/runtime/dangling: file exists",
       "/tmp/t/srv/target", "absent"},
      {"a relative path", "tmp/t/srv/policy.json", 0, "invalid observed policy destination"},
      {"a path not clean", "/tmp/t/srv/../srv/policy.json", 0,
       "invalid observed policy destination"},
      {"the root", "/", 0, "invalid observed policy destination"},
      {"no user", "/tmp/t/srv/policy.json", static_cast<uid_t>(-1),
       "invalid observed policy destination"},
  };
  // Everything under the tree, with its type, owner and mode: what the judgement must leave.
  auto tree = [] {
    std::string out;
    for (const auto& e : stdfs::recursive_directory_iterator("/tmp/t"))
      out += describe(e.path().string()) + " " + e.path().string() + "\n";
    return out;
  };
  const std::vector<std::string> got = inPrivateTmp([&] {
    std::vector<std::string> lines;
    ::umask(022);
    for (const Case& c : cases) {
      // Prepare asks the judgement first: the same refusal as the create, or none where the
      // create makes the file, and nothing made either way.
      buildTree();
      const std::string before = tree();
      auto judged = preservation::linuxJudgeObservedPolicyDestination(c.path, c.uid, c.config);
      lines.push_back((judged ? std::string("allowed") : judged.error().Message()) +
                      (tree() == before ? "" : " and something was made"));
      buildTree();
      std::string line = create(c.path, c.uid, kPolicy, c.config);
      if (c.path.starts_with(kConfigDir + "/")) line += config_listing + names(kConfigDir);
      if (!c.also.empty()) line += " | " + describe(c.also);
      lines.push_back(line);
    }
    buildTree();
    lines.push_back(create("/tmp/t/srv/policy.json", 0, "{\"allowedFiles\":[]}"));
    lines.push_back(describe("/tmp/t/srv/policy.json"));
    return lines;
  });
  ASSERT_EQ(got.size(), 2 * std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string want = c.result;
    if (!c.also.empty()) want += " | " + c.also_state;
    EXPECT_EQ(got[2 * i + 1], want) << c.name;
    EXPECT_EQ(got[2 * i], c.result.starts_with("made ")
                              ? "allowed"
                              : c.result.substr(0, c.result.find(config_listing)))
        << c.name << " (judged)";
  }
  EXPECT_EQ(got[2 * std::size(cases)], "invalid materialized policy bytes");
  EXPECT_EQ(got[2 * std::size(cases) + 1], "absent");
}

TEST(PlannerDestination, AKillAtAnyDurableStepLeavesThePolicyAbsentOrCompleteAndARunAfterItEnds) {
  if (!canUsePrivateTmp()) GTEST_SKIP() << "needs root for root-owned trees and a test user";
  namespace faults = sys::fs::faults;
  using Step = faults::Step;
  const std::string dir = "/tmp/t/home/runtime/new";
  const std::string path = dir + "/policy.json";
  const std::vector<std::string> got = inPrivateTmp([&] {
    std::vector<std::string> lines;
    // The missing directory and then the file are made, each through its own durable steps.
    for (Step step :
         {Step::kWrite, Step::kSync, Step::kOwner, Step::kMode, Step::kRename, Step::kDirSync}) {
      for (int nth = 1; nth <= 4; ++nth) {
        buildTree();
        const bool killed = testing::killedAt(step, nth, [&] {
          (void)preservation::linuxCreateObservedNativePolicy(path, kPolicy, kRuntimeUID,
                                                              kConfigDir);
        });
        if (!killed) continue;  // fewer steps of this kind than nth
        const std::string at = describe(path);
        std::ifstream in(path);
        std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string line =
            "step " + std::to_string(static_cast<int>(step)) + "/" + std::to_string(nth) + ": ";
        if (at != "absent" && (at != "file uid 65534 gid 0 mode 600" || read != kPolicy)) {
          line += "torn: " + at;
        } else {
          line += describe(dir) == "absent" || describe(dir) == "dir uid 65534 gid 0 mode 700"
                      ? "ok"
                      : "directory half made: " + describe(dir);
        }
        // The next run completes what is missing, or finds the complete file already there.
        std::string again = create(path, kRuntimeUID);
        const bool done = again == "made file uid 65534 gid 0 mode 600" ||
                          (at != "absent" && again.starts_with("native policy create-new"));
        lines.push_back(line + (done ? "" : " then " + again) + leftovers(dir) +
                        leftovers("/tmp/t/home/runtime"));
      }
    }
    // A failure before the file has its name is the create's conflict and leaves nothing; after
    // it (the directory sync), the complete file stays and the error is the system's.
    for (Step step : {Step::kRename, Step::kDirSync}) {
      buildTree();
      faults::Arm(step, 2);
      const std::string result = create(path, kRuntimeUID);
      lines.push_back(result + " | " + describe(path) + leftovers(dir));
    }
    faults::Disarm();
    return lines;
  });
  ASSERT_GE(got.size(), 2u);
  size_t windows = 0;
  for (size_t i = 0; i + 2 < got.size(); ++i, ++windows) {
    EXPECT_TRUE(got[i].ends_with(": ok")) << got[i];
  }
  EXPECT_GE(windows, 10u);  // every kind of step is met at least once, most of them twice
  EXPECT_EQ(got[got.size() - 2],
            "native policy create-new conflict: rename " + path + ": input/output error | absent");
  EXPECT_EQ(got.back(), "sync " + dir + ": input/output error | file uid 65534 gid 0 mode 600");
}

}  // namespace
}  // namespace harbex::host
