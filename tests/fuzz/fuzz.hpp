// What every fuzz target shares: the input as text, and a property check that stops the run
// with the input saved (libFuzzer keeps what made the process abort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace harbex::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes: one argument, line or field per piece.
inline std::vector<std::string> Pieces(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A target that reads several formats: the first input byte picks one by its letter (any other
// byte by its value), the rest is the text handed to that format's check.
struct Kind {
  char letter;
  void (*check)(std::string_view);
};
template <size_t N>
void Dispatch(const Kind (&kinds)[N], const uint8_t* data, size_t size) {
  if (size == 0) return;
  const Kind* kind = &kinds[data[0] % N];
  for (const Kind& k : kinds) {
    if (k.letter == static_cast<char>(data[0])) kind = &k;
  }
  kind->check(Text(data + 1, size - 1));
}

[[noreturn]] inline void Broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace harbex::fuzz

#define HARBEX_FUZZ_CHECK(cond, detail)                   \
  do {                                                    \
    if (!(cond)) ::harbex::fuzz::Broken(#cond, (detail)); \
  } while (0)
