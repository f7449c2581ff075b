/*
 * Gathers the evidence about live processes, protected files, the current-release link and Unix
 * sockets, and returns an error for whatever it cannot establish. Process facts are read from
 * /proc. File reads and digests go through one rule builder, which checks the path text first, and
 * then through a directory object that applies the rule; the variants differ in size limit,
 * installer temporary root, second owner and whether the caller brings the directory. The link and
 * socket checks open the parent directory first and examine the entry relative to it. No state is
 * kept between calls, so comparing two observations is up to the caller.
 */
#include "host/readback/probes.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "host/records/checks.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/rules.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/proc.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::readback {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

// The whole text has to be one number: "42" gives 42, while "", "42 ", "+42" and a value too large
// for long long give nothing. A minus sign is accepted, so callers test the range themselves.
std::optional<long long> parseDecimal(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string procPath(long long pid, std::string_view entry) {
  return fmt::format("/proc/{}/{}", pid, entry);
}

// The real and effective uid of the "Uid:" line of a status text.
sys::Status readUids(std::string_view status, linuxPolicyReadbackProcess& out) {
  const std::optional<std::vector<std::string>> fields = sys::proc::ParseStatusIds(status).uid;
  if (!fields) return sys::Failf("UID unavailable");
  // The kernel writes four ids on this line: real, effective, saved and file system. Only the
  // first two are kept, so "1000 0 0 0" gives UID 1000 and EUID 0.
  if (fields->size() != 4) return sys::Failf("bad uid tuple");
  auto real = sys::Atoi((*fields)[0]);
  if (!real) return sys::Failf("bad real UID");
  auto effective = sys::Atoi((*fields)[1]);
  if (!effective) return sys::Failf("bad effective UID");
  if (*real < 0 || *effective < 0) return sys::Failf("UID unavailable");
  out.UID = *real;
  out.EUID = *effective;
  return sys::Ok();
}

// The kernel ends each argument with a NUL, so one trailing NUL is dropped before the split:
// "node\0a.js\0" gives "node" and "a.js" with no empty third entry. Only one is dropped, which
// keeps a last argument that is itself empty.
std::vector<std::string> splitArgs(std::string cmdline) {
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  // The explicit length is needed: built from the literal alone, the separator would stop at its
  // NUL and be empty.
  return sys::Split(cmdline, std::string_view("\0", 1));
}

// Compares character ranges directly, so the answer does not change with the locale as that of
// isalnum can.
bool asciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- the protected read ----------------------------------------------------------------------

sys::Status judgeFilesystemRoot() {
  // The facts judged come from this open descriptor, so they describe the directory that was
  // opened. Only the root part of the protected-file rule is applied; no file is read here, and
  // the size limit of 0 has no role.
  sys::UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return sys::Fail(sys::Error::FromErrno("open", "/", errno));
  fs::FileInfo info = HX_TRY(fs::Fstat(root.get(), "/"));
  return trust::protectedFileRule(0).root("/", info);
}

}  // namespace

// ---- process identity ------------------------------------------------------------------------

sys::Result<linuxPolicyReadbackProcess> linuxPolicyReadbackProcessFor(long long pid) {
  // Refuses zero, negative numbers and PID 1, the init process, before a /proc path is built from
  // them.
  if (pid < 2) return sys::Failf("invalid PID");
  linuxPolicyReadbackProcess out;
  out.PID = pid;

  std::string stat_text = HX_TRY(sys::proc::ReadStat(pid));
  auto stat = sys::proc::ParseStat(stat_text);
  if (!stat) {
    switch (stat.error().fault) {
      case sys::proc::StatFault::kNoCommand:
        return sys::Failf("bad process stat");
      case sys::proc::StatFault::kShort:
        return sys::Failf("short process stat");
      case sys::proc::StatFault::kBadParent:
        return sys::Failf("bad parent PID");
    }
  }
  out.PPID = stat->ppid;
  out.Start = stat->start_ticks;

  // The inner read runs first and its failure returns at once. As with the other steps, an error
  // discards what was gathered so far, so a caller never receives a partly filled identity.
  HX_TRY(readUids(HX_TRY(sys::proc::ReadStatus(pid)), out));

  auto exe = sys::process::ExecutableOf(static_cast<pid_t>(pid));
  if (!exe) return sys::Failf("executable unavailable");
  out.Executable = std::move(*exe);

  out.Args = splitArgs(HX_TRY(fs::ReadFile(procPath(pid, "cmdline"))));

  // Asks for one byte more than is allowed, so a text of exactly the maximum passes while a longer
  // one is noticed and refused instead of being taken as a complete, shortened value.
  auto cgroup = fs::ReadFileLimit(procPath(pid, "cgroup"), kLinuxPolicyCgroupMaxBytes + 1);
  if (!cgroup || cgroup->empty() || cgroup->size() > kLinuxPolicyCgroupMaxBytes) {
    return sys::Failf("cgroup unavailable");
  }
  out.Cgroup = std::move(*cgroup);
  return out;
}

sys::Result<std::vector<long long>> linuxPolicyReadbackChildPIDs(long long pid) {
  return linuxPolicyReadbackChildPIDsUnder("/proc", pid);
}

sys::Result<std::vector<long long>> linuxPolicyReadbackChildPIDsUnder(const std::string& proc_root,
                                                                      long long pid) {
  // Linux lists children per thread, under the thread that created them, so reading the main
  // thread's list alone would miss some. A thread that exits between this listing and the read of
  // its file fails the whole call; a partial list is never returned.
  std::vector<std::string> tasks =
      HX_TRY(fs::ReadDirNames(fmt::format("{}/{}/task", proc_root, pid)));
  std::vector<long long> children;
  std::unordered_set<long long> seen;
  for (const std::string& task : tasks) {
    auto tid = parseDecimal(task);
    if (!tid || *tid < 2) return sys::Failf("invalid task ID");
    std::string listed =
        HX_TRY(fs::ReadFile(fmt::format("{}/{}/task/{}/children", proc_root, pid, *tid)));
    for (const std::string& field : sys::Fields(listed)) {
      auto child = parseDecimal(field);
      if (!child || *child < 2) return sys::Failf("invalid child PID");
      // Each child is named once, whichever thread (or threads) list it.
      if (seen.insert(*child).second) children.push_back(*child);
    }
  }
  return children;
}

// ---- protected files -------------------------------------------------------------------------

size_t linuxPolicyReadbackHashLimit(std::string_view p) {
  // The last suffix of the final path component picks the limit, and case matters: "a.min.js"
  // counts as a script, while "agent", "a.JS" and "a.json" all get the executable limit. A dot in
  // a directory name has no influence.
  std::string base = path::Base(p);
  size_t dot = base.rfind('.');
  std::string_view ext =
      dot == std::string::npos ? std::string_view() : std::string_view(base).substr(dot);
  if (ext == ".js" || ext == ".mjs") return kLinuxPolicyScriptMaxBytes;
  if (ext == ".conf" || ext == ".service") return kLinuxPolicyUnitMaxBytes;
  return kLinuxPolicyExecutableMaxBytes;
}

namespace {

// The protected file's rule for `p`, after the path checks of its caller: canonical, within the
// installer's temporary directory when one is named, and not "/" itself (judged first, as every
// protected read judges "/" before anything below it).
sys::Result<fs::RecordRule> protectedFileRuleFor(const std::string& p, size_t limit,
                                                 const std::string& temporary_root,
                                                 const std::optional<fs::FileOwner>& other_owner) {
  if (!records::absClean(p)) return sys::Failf("noncanonical file path");
  const bool with_temp = !temporary_root.empty();
  // The temporary root must sit directly in /tmp and contain `p`. "/tmp/x" qualifies for
  // "/tmp/x/a.js"; "/tmp/x/y" does not, because its parent is "/tmp/x". An empty root skips these
  // tests and leaves the temporary-directory allowance off.
  if (with_temp && (!records::absClean(temporary_root) || path::Dir(temporary_root) != "/tmp" ||
                    !trust::pathWithin(temporary_root, p))) {
    return sys::Failf("invalid installer temporary protected-file root");
  }
  // This branch fails either way. Judging "/" first only decides the error: an unacceptable root
  // reports its own reason, otherwise the path is refused as having no file component.
  if (p == "/") {
    HX_TRY(judgeFilesystemRoot());
    return sys::Failf("invalid path component");
  }
  return trust::protectedFileRule(limit, with_temp, other_owner);
}

// The protected read of a file whose bytes are not wanted, only their digest: streamed through
// the hash, so that an executable of a hundred megabytes is never held in memory. The entry
// `name` of `dir`, named `p` by its caller.
sys::Result<std::string> protectedDigest(const fs::PlanDirectory& dir, const std::string& name,
                                         const std::string& p, size_t limit,
                                         const std::string& temporary_root) {
  // `p` feeds the path checks, but the entry opened is `name` in `dir`. The caller must pass a `p`
  // that names that same entry, or the checks would cover a different path from the one digested.
  const fs::RecordRule rule = HX_TRY(protectedFileRuleFor(p, limit, temporary_root, std::nullopt));
  fs::RecordDigest digest = HX_TRY(dir.Digest(name, rule));
  return std::move(digest.sha256);
}

// The same of `p` in `places`: a path the rule takes is canonical and not "/", its directory
// and name the path itself.
sys::Result<std::string> protectedDigest(const fs::PlanDirectories& places, const std::string& p,
                                         size_t limit, const std::string& temporary_root) {
  return protectedDigest(places.Holding(p), path::Base(p), p, limit, temporary_root);
}

sys::Result<std::string> protectedDigest(const std::string& p, size_t limit,
                                         const std::string& temporary_root) {
  // The temporary set of directories lives until this call returns, so what Holding gives out from
  // it stays usable for the whole digest.
  return protectedDigest(fs::PlanDirectories(), p, limit, temporary_root);
}

sys::Result<linuxPolicyProtectedBytes> protectedRead(
    const fs::PlanDirectory& dir, const std::string& name, const std::string& p, size_t limit,
    const std::string& temporary_root, const std::optional<fs::FileOwner>& other_owner) {
  const fs::RecordRule rule = HX_TRY(protectedFileRuleFor(p, limit, temporary_root, other_owner));
  fs::Record record = HX_TRY(dir.Read(name, rule));
  linuxPolicyProtectedBytes out;
  // The digest is taken before the bytes are moved out; in the reverse order it would cover a
  // moved-from string. Both results come from one read, so they describe the same content.
  out.sha256 = sys::SHA256Hex(record.bytes);
  out.bytes = std::move(record.bytes);
  return out;
}

sys::Result<linuxPolicyProtectedBytes> protectedRead(
    const std::string& p, size_t limit, const std::string& temporary_root,
    const std::optional<fs::FileOwner>& other_owner) {
  return protectedRead(fs::PlanDirectory(path::Dir(p)), path::Base(p), p, limit, temporary_root,
                       other_owner);
}

}  // namespace

sys::Result<linuxPolicyProtectedBytes> linuxPolicyReadbackProtectedFileWithInstallerTemp(
    const std::string& p, size_t limit, const std::string& temporary_root) {
  return protectedRead(p, limit, temporary_root, std::nullopt);
}

sys::Result<linuxPolicyProtectedBytes> linuxPolicyReadbackProtectedFileOwnedBy(const std::string& p,
                                                                               size_t limit,
                                                                               uid_t uid,
                                                                               gid_t gid) {
  // Names one further owner, as a uid and gid pair, for the rule to consider, with no installer
  // temporary directory.
  return protectedRead(p, limit, "", fs::FileOwner{uid, gid});
}

sys::Result<linuxPolicyProtectedBytes> linuxPolicyReadbackProtectedFile(const std::string& p,
                                                                        size_t limit) {
  return linuxPolicyReadbackProtectedFileWithInstallerTemp(p, limit, "");
}

sys::Result<linuxPolicyProtectedBytes> linuxPolicyReadbackControl(const std::string& p) {
  return linuxPolicyReadbackProtectedFile(p, kLinuxPolicyReadbackControlMaxBytes);
}

sys::Result<linuxPolicyProtectedBytes> linuxPolicyReadbackControlIn(const fs::PlanDirectory& dir,
                                                                    const std::string& name) {
  // The path to check is derived from `dir` and `name`, which keeps it in step with the entry
  // being read.
  return protectedRead(dir, name, dir.EntryPath(name), kLinuxPolicyReadbackControlMaxBytes, "",
                       std::nullopt);
}

sys::Result<std::string> linuxPolicyReadbackHash(const std::string& p) {
  return protectedDigest(p, linuxPolicyReadbackHashLimit(p), "");
}

sys::Result<std::string> linuxPolicyReadbackHashIn(const fs::PlanDirectory& dir,
                                                   const std::string& name) {
  // One derived path serves both the checks and the choice of size limit, so a name ending in
  // ".service" is held to the unit limit here exactly as when it is hashed by full path.
  const std::string p = dir.EntryPath(name);
  return protectedDigest(dir, name, p, linuxPolicyReadbackHashLimit(p), "");
}

sys::Result<std::string> linuxPolicyReadbackHashIn(const fs::PlanDirectories& places,
                                                   const std::string& p) {
  return protectedDigest(places, p, linuxPolicyReadbackHashLimit(p), "");
}

sys::Result<sys::fs::RecordDirectory> linuxPolicyProtectedDirectory(const std::string& p) {
  if (!records::absClean(p)) return sys::Failf("noncanonical file path");
  if (p == "/") {
    HX_TRY(judgeFilesystemRoot());
    return sys::Failf("invalid path component");
  }
  // Only the root and ancestor checks are borrowed from the protected-file rule, so its size limit
  // of 0 is not applied. The result is the open directory that holds `p`; the entry itself is not
  // judged here and still needs its own rule when it is read.
  const fs::RecordRule protected_file = trust::protectedFileRule(0);
  fs::RecordRule directories = fs::AnyDirectory();
  directories.root = protected_file.root;
  directories.ancestors = protected_file.ancestors;
  return fs::RecordDirectory::OpenHolding(p, directories);
}

fs::RecordRule linuxPolicyProtectedRule(const std::string& name) {
  // Only the last component's suffix affects the limit, so a bare entry name and a full path give
  // the same rule.
  return trust::protectedFileRule(linuxPolicyReadbackHashLimit(name));
}

sys::Result<std::string> linuxPolicyReadbackHashForInstallerTemp(const std::string& p,
                                                                 const std::string& slot) {
  // Accepts one layout only, for example the slot "/tmp/harbex-install.aB3xY9/preflight-release"
  // with `p` inside it. The parent's name there is the 15-character prefix plus 6 letters or
  // digits, 21 in all; each part is tested in turn below.
  if (!records::absClean(p) || !records::absClean(slot) ||
      path::Base(slot) != "preflight-release" || !trust::pathWithin(slot, p)) {
    return sys::Failf("preactivation hash path is outside the exact installer candidate");
  }
  const std::string private_dir = path::Dir(slot);
  const std::string name = path::Base(private_dir);
  constexpr std::string_view kPrefix = "harbex-install.";
  if (path::Dir(private_dir) != "/tmp" || !name.starts_with(kPrefix) ||
      name.size() != kPrefix.size() + 6) {
    return sys::Failf(
        "preactivation hash path is outside the Standard installer temporary directory");
  }
  for (char c : std::string_view(name).substr(kPrefix.size())) {
    if (!asciiAlnum(c)) return sys::Failf("preactivation hash temporary directory name is invalid");
  }
  // The tree has to pass before its directory is named as the temporary root for the read. By now
  // that directory is known to be a direct child of /tmp, which the rule builder demands again.
  HX_TRY(release::validateLinuxInstallerTemporaryTree(slot, private_dir));
  return protectedDigest(p, linuxPolicyReadbackHashLimit(p), private_dir);
}

// ---- the current-release link ----------------------------------------------------------------

sys::Status linuxPolicyReadbackCurrentLink(const linuxPolicyReadbackCurrentLinkBinding& binding) {
  // Cleaning comes before taking the parent: "/opt/h/current/" must give "/opt/h", the same parent
  // the callee works out for its comparison.
  return linuxPolicyReadbackCurrentLinkIn(
      fs::PlanDirectory(path::Dir(path::Clean(binding.CurrentLink))), binding);
}

sys::Status linuxPolicyReadbackCurrentLinkIn(const fs::PlanDirectory& dir,
                                             const linuxPolicyReadbackCurrentLinkBinding& binding) {
  const std::string link = path::Clean(binding.CurrentLink);
  const std::string parent_path = path::Dir(link);
  const std::string name = path::Base(link);
  // Without this test the link's name could be looked up in a directory other than the one the
  // binding names.
  if (dir.Path() != parent_path) return sys::Failf("current release parent unavailable");
  // The link's directory is opened once, every directory on the way judged on its own
  // descriptor, and the link is then examined and read relative to that descriptor: a
  // directory swapped for another (or for a link) after it was judged cannot change what is
  // read.
  constexpr int kUntrusted = -100;
  // Requires root as owner and no write permission for group or others: 0755 passes, while 0775
  // fails because 0775 & 022 leaves 020.
  const auto judge = [](const fs::FileInfo& info) -> sys::Status {
    if (info.uid != 0 || (info.Perm() & 022) != 0) {
      return sys::Fail(sys::Error("current release parent is untrusted", kUntrusted));
    }
    return sys::Ok();
  };
  fs::RecordRule way = fs::AnyDirectory();
  way.ancestors = [&](const std::string&, const fs::FileInfo& info) { return judge(info); };
  auto parent = dir.Open(way);
  if (!parent) {
    // The private error code separates a directory this function refused, whose message is passed
    // on, from any other failure to open the way, which becomes "unavailable".
    if (parent.error().Is(kUntrusted)) return sys::Fail(parent.error());
    return sys::Failf("current release parent unavailable");
  }
  // "/" itself is not among the directories judged.
  if (parent_path != "/") HX_TRY(judge(parent->Info()));

  // Examines the link itself without following it. Its owner is checked but not its mode, since
  // Linux does not use the permission bits of a symbolic link.
  auto info = fs::LstatAt(parent->File(), name);
  if (!info || !info->IsSymlink()) return sys::Failf("current release link unavailable");
  if (info->uid != 0) return sys::Failf("current release link owner mismatch");
  auto target = fs::ReadlinkAt(parent->File(), name);
  // Compares the stored text exactly, without resolving it, so "releases/7" and "./releases/7"
  // count as different targets.
  if (!target || *target != binding.CurrentTarget) {
    return sys::Failf("current release link target mismatch");
  }
  // The target already equals CurrentTarget here, so this test fails when the binding's own text
  // and digest disagree.
  if (sys::SHA256Hex(*target) != binding.CurrentTargetSHA256) {
    return sys::Failf("current release link hash mismatch");
  }
  // A relative target counts from the link's directory: "/opt/h/current" pointing to "releases/7"
  // gives "/opt/h/releases/7", and ReleaseEntry must then be
  // "/opt/h/releases/7/dist/src/agent-cli.js".
  const std::string base = path::IsAbs(*target) ? *target : path::Join({parent_path, *target});
  if (path::Join({base, "dist/src/agent-cli.js"}) != path::Clean(binding.ReleaseEntry)) {
    return sys::Failf("current release link does not bind protected release");
  }
  return sys::Ok();
}

// ---- Unix sockets ----------------------------------------------------------------------------

sys::Result<linuxPolicyReadbackSocketID> linuxPolicyReadbackSocketIdentity(const std::string& p,
                                                                           uid_t uid) {
  const std::string socket = path::Clean(p);
  return linuxPolicyReadbackSocketIdentityIn(fs::PlanDirectory(path::Dir(socket)),
                                             path::Base(socket), uid);
}

sys::Result<linuxPolicyReadbackSocketID> linuxPolicyReadbackSocketIdentityIn(
    const fs::PlanDirectory& socket_dir, const std::string& name, uid_t uid) {
  // The socket's directory is opened without following a link anywhere on the way, and the
  // socket is examined relative to that descriptor, so the directory judged private is the one
  // the socket is found in.
  auto parent = socket_dir.Open(fs::AnyDirectory());
  if (!parent) {
    // A link on the way to the directory gets the same message as a socket that is itself a link.
    // Failures other than a link or a wrong type keep their original error.
    if (parent.error().Is(fs::kTrustSymlink)) return sys::Failf("link in socket path");
    if (parent.error().Is(fs::kTrustType)) return sys::Failf("socket parent unavailable");
    return sys::Fail(parent.error());
  }
  // Looked up before the parent's owner and mode are judged, so a missing socket reports the
  // lookup error even when the parent is not private.
  fs::FileInfo info = HX_TRY(parent->Lstat(name));
  if (info.IsSymlink()) return sys::Failf("link in socket path");
  const fs::FileInfo& dir = parent->Info();
  // The mask drops the file type, set-ID and sticky bits. Mode 0700 passes; 0750 is refused
  // because 0750 & 077 leaves 050.
  const mode_t parent_perm = dir.mode & 0777;
  if (dir.uid != uid || (parent_perm & 077) != 0) {
    return sys::Failf("socket parent is not private: owner={} expected={} mode={:#o}", dir.uid, uid,
                      parent_perm);
  }
  if (!info.IsSocket() || (info.mode & 077) != 0) return sys::Failf("socket is not private");
  if (info.uid != uid) return sys::Failf("socket owner mismatch");
  // Device and inode of the socket come first, then those of its directory. Both pairs come from
  // this one examination, so comparing them with a later result shows whether either object was
  // replaced in between.
  return linuxPolicyReadbackSocketID{
      static_cast<uint64_t>(info.dev), static_cast<uint64_t>(info.ino),
      static_cast<uint64_t>(dir.dev), static_cast<uint64_t>(dir.ino)};
}

sys::Status linuxPolicyReadbackSocket(const std::string& p, uid_t uid) {
  HX_TRY(linuxPolicyReadbackSocketIdentity(p, uid));
  return sys::Ok();
}

sys::Result<linuxPolicyReadbackPeerID> linuxPolicyReadbackPeer(int connection) {
  struct sockaddr_storage address {};
  socklen_t address_len = sizeof address;
  int type = 0;
  socklen_t type_len = sizeof type;
  // The tests run left to right and stop at the first failure, so the family and type are looked
  // at only after the call that fills them succeeded. Datagram and sequenced-packet sockets are
  // refused, and a bad descriptor gets the same message.
  if (::getsockname(connection, reinterpret_cast<struct sockaddr*>(&address), &address_len) != 0 ||
      address.ss_family != AF_UNIX ||
      ::getsockopt(connection, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) {
    return sys::Failf("not a Unix socket");
  }
  struct ucred credentials {};
  socklen_t len = sizeof credentials;
  // The kernel recorded these credentials when the connection was set up, not at this call. The
  // pid therefore names the process of that moment, which may have exited since.
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &len) != 0) {
    return sys::Fail(sys::Error::FromErrno("getsockopt", "", errno));
  }
  // The kernel writes back the length it filled. A shorter answer could leave fields at their
  // initial zero, and a uid of 0 would read as root.
  if (len != sizeof credentials) return sys::Failf("peer credentials unavailable");
  return linuxPolicyReadbackPeerID{credentials.pid, credentials.uid};
}

}  // namespace harbex::host::readback
