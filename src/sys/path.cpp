#include "sys/path.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "sys/utf8.hpp"

namespace harbex::sys::path {
namespace {

constexpr char kBadPattern[] = "syntax error in pattern";
// Bounds the recursion of Glob over a pattern with meta characters in many directory levels.
constexpr int kGlobDepthLimit = 10000;

Error badPattern() { return Error(kBadPattern); }

Error relError(std::string_view base, std::string_view target) {
  return Error::Format("Rel: can't make {} relative to {}", target, base);
}

// scanChunk: the leading stars, the chunk up to the next star outside a class, and the rest.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a dangling escape is refused by matchChunk
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// getEsc: one possibly escaped rune of a character class.
Result<char32_t> getEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(badPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(badPattern());
  }
  DecodedRune d = DecodeRune(chunk);
  chunk.remove_prefix(d.width);
  if ((d.rune == 0xFFFD && d.width == 1) || chunk.empty()) return Fail(badPattern());
  return d.rune;
}

struct ChunkMatch {
  bool ok;
  std::string_view rest;
};

// matchChunk: matches `chunk` at the start of `s`. After a mismatch it keeps reading the chunk
// so that a malformed pattern is reported whatever the name.
Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int nrange = 0;; ++nrange) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = HX_TRY(getEsc(chunk));
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = HX_TRY(getEsc(chunk));
          }
          if (lo <= r && r <= hi) match = true;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(badPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{false, {}};
  return ChunkMatch{true, s};
}

bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// glob: the entries of `dir` that match `pattern`, in lexical order, appended to `matches`.
// A directory that cannot be read contributes nothing, as an I/O error does in a glob.
Status globDir(const std::string& dir, std::string_view pattern,
               std::vector<std::string>& matches) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ok();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Ok();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (HX_TRY(Match(pattern, name))) matches.push_back(Join({dir, name}));
  }
  return Ok();
}

std::string cleanGlobPath(std::string_view dir) {
  if (dir.empty()) return ".";
  if (dir == "/") return "/";
  return std::string(dir.substr(0, dir.size() - 1));  // the trailing separator
}

Result<std::vector<std::string>> globWithLimit(std::string_view pattern, int depth) {
  if (depth == kGlobDepthLimit) return Fail(badPattern());
  HX_TRY(Match(pattern, ""));  // a malformed pattern fails whatever exists
  std::vector<std::string> matches;
  if (!hasMeta(pattern)) {
    struct stat st {};
    if (::lstat(std::string(pattern).c_str(), &st) == 0) matches.emplace_back(pattern);
    return matches;
  }
  const size_t slash = pattern.rfind('/');
  const std::string_view file =
      slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  const std::string dir =
      cleanGlobPath(slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1));
  if (!hasMeta(dir)) {
    HX_TRY(globDir(dir, file, matches));
    return matches;
  }
  if (dir == pattern) return Fail(badPattern());
  std::vector<std::string> dirs = HX_TRY(globWithLimit(dir, depth + 1));
  for (const std::string& d : dirs) HX_TRY(globDir(d, file, matches));
  return matches;
}

}  // namespace

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // `dotdot` is where a ".." may no longer remove an element: after the root, or after a run of
  // leading ".." elements of a relative path.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string Dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), ::free);
  if (!cwd) return Fail(Error::FromErrno("getwd", "", errno));
  return Join({cwd.get(), p});
}

Result<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  std::string base = Clean(basePath);
  const std::string targ = Clean(targetPath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return Fail(relError(basePath, targetPath));
  // Position base[b0:bi] and targ[t0:ti] at the first elements that differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in the base names a directory whose name is unknown lexically.
  if (std::string_view(base).substr(b0, bi - b0) == "..")
    return Fail(relError(basePath, targetPath));
  if (b0 == bl) return targ.substr(t0);
  // Base elements are left: go up past each of them before going down into the target.
  std::string out = "..";
  out.reserve(2 + (bl - b0) + (tl - t0));
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') out += "/..";
  }
  if (t0 != tl) {
    out += '/';
    out += targ.substr(t0);
  }
  return out;
}

bool Within(std::string_view root, std::string_view p) {
  Result<std::string> rel = Rel(Clean(root), Clean(p));
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../");
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    // A trailing star matches the rest of the name unless it crosses a separator.
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    Result<ChunkMatch> m = matchChunk(c.chunk, name);
    // The last chunk must use up the name; otherwise a star may still find a later match.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool advanced = false;
    if (c.star) {
      // Let the star swallow i + 1 bytes, never a separator.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkMatch t = HX_TRY(matchChunk(c.chunk, name.substr(i + 1)));
        if (!t.ok) continue;
        if (pattern.empty() && !t.rest.empty()) continue;
        name = t.rest;
        advanced = true;
        break;
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      HX_TRY(matchChunk(rest.chunk, ""));
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  return globWithLimit(pattern, 0);
}

}  // namespace harbex::sys::path
