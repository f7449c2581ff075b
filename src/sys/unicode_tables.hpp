// Unicode property tables (generated into unicode_tables.cpp by tools/gen_unicode_tables.py).
// Every table is sorted by code point so that lookups can binary-search it.
#pragma once

#include <cstdint>
#include <span>

namespace harbex::sys::unicode {

struct Range {
  char32_t lo;
  char32_t hi;
};

// Simple case mappings of the runes lo..hi: r + lower and r + upper. In an alternating range
// the runes at even offsets from lo are upper case with lower case r + 1, and those at odd
// offsets lower case with upper case r - 1.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  int32_t lower;
  int32_t upper;
  bool alternating;
};

// One step of a case-folding orbit where it differs from "ToLower, else ToUpper".
struct FoldPair {
  char32_t from;
  char32_t to;
};

extern const std::span<const Range> kPrint;       // categories L, M, N, P, S and U+0020
extern const std::span<const Range> kWhiteSpace;  // property White_Space
extern const std::span<const CaseRange> kCase;
extern const std::span<const FoldPair> kFoldOrbit;

}  // namespace harbex::sys::unicode
