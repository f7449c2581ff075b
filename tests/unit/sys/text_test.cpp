/*
 * Checks the text helpers against tables of inputs and wanted results, then checks their rune
 * tables against the Unicode character database. The table tests loop over their rows and mostly
 * attach the input through Quote, so a failure with control or broken bytes is still readable. The
 * last two tests share a fixture that skips them where the database is not installed. That fixture
 * reads its files with Split and TrimSpace, so a break in either helper can also show up there.
 */
#include "sys/text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace harbex::sys {
namespace {

// Holding std::string lets a row carry an embedded NUL, provided it is built with an explicit
// length as in std::string("a\0b", 3); a bare literal would end at the NUL.
struct StringCase {
  std::string in;
  std::string want;
};

TEST(Text, ControlCharactersAreEscapedAsQuoteDoesAndNothingElse) {
  const StringCase cases[] = {
      {"", ""},
      // Ordinary text, quotes, backslashes and non-ASCII letters included, stays as it is.
      {R"(device "x" \ revoked)", R"(device "x" \ revoked)"},
      {"caf\u00e9 \u0130 \u00a0 \ufffd", "caf\u00e9 \u0130 \u00a0 \ufffd"},
      {"boom\nHarbex forged line\x1b[31m", R"(boom\nHarbex forged line\x1b[31m)"},
      {"\t\r\a\x7f", R"(\t\r\a\x7f)"},
      {std::string("a\0b", 3), R"(a\x00b)"},
      // C1 controls and the line and paragraph separators.
      {"x\u0085y\u009b", R"(x\u0085y\u009b)"},
      {"x\u2028y\u2029", R"(x\u2028y\u2029)"},
      // Bytes that are not UTF-8 cannot be shown as text either.
      {"\xff\x9b", R"(\xff\x9b)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
    // HasControl must agree with whether escaping changed the text, except where the input has an
    // \xff byte. EscapeControls rewrites such bytes too, but they are no control characters, so
    // "\xff\x9b" changes and still has to give false.
    EXPECT_EQ(HasControl(c.in), c.in != c.want && c.in.find('\xff') == std::string::npos)
        << Quote(c.in);
  }
}

// The two control tests differ on purpose: a line that a terminal shows can be ended or
// rewritten by C1 controls and the Unicode separators, a line of a file split on line feeds
// (a systemd unit) only by a C0 control or DEL.
TEST(Text, ShownLinesAndUnitLinesHaveTheirOwnControlTest) {
  // In this table a row with unit set also has shown set, while the four rows with U+2028, U+2029,
  // U+0085 and U+009B set shown alone.
  struct Case {
    std::string in;
    bool shown;  // HasControl
    bool unit;   // HasAsciiControl
  } cases[] = {
      {"", false, false},
      {"/srv/plain dir\\\"%", false, false},
      {"caf\u00e9\u00a0", false, false},
      {"a\u2028b", true, false},
      {"a\u2029b", true, false},
      {"a\u0085b", true, false},
      {"a\u009bb", true, false},
      {"a\nb", true, true},
      {"a\tb", true, true},
      {"a\rb", true, true},
      {std::string("a\0b", 3), true, true},
      {"a\x1f", true, true},
      {"a\x7f", true, true},
      // Not UTF-8: no rune, and no ASCII control byte either.
      {"a\xff\xc2", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasControl(c.in), c.shown) << Quote(c.in);
    EXPECT_EQ(HasAsciiControl(c.in), c.unit) << Quote(c.in);
  }
}

TEST(Text, QuoteEscapesAsGoDoes) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain /etc/harbex", R"("plain /etc/harbex")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b", 2), R"("\x00\x1b")"},
      {"\x7f", R"("\x7f")"},
      // Invalid bytes, a truncated sequence and an encoded surrogate: byte by byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Printable runes stay as they are, whatever their case oddities.
      {"\u0130\u212a\u017f", "\"\u0130\u212a\u017f\""},
      {"\u65e5\u672c", "\"\u65e5\u672c\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\ufffd", "\"\ufffd\""},
      // Spaces other than U+0020, controls and format characters are escaped.
      {"\u00a0", R"("\u00a0")"},
      {"\u0085", R"("\u0085")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, RuneClasses) {
  struct Case {
    char32_t r;
    bool print;
    bool space;
  };
  // The two classes are independent: a tab is space but not printable, U+4E00 is printable but not
  // space, and U+0020 is the one row that is both. Surrogates and values past U+10FFFF must give
  // false for both instead of reading beyond a table.
  const Case cases[] = {
      {U' ', true, true},     {U'\t', false, true},   {0x85, false, true},
      {0xA0, false, true},    {0xAD, false, false},   {0x1680, false, true},
      {0x180E, false, false}, {0x200B, false, false}, {0x2028, false, true},
      {0x202F, false, true},  {0x3000, false, true},  {0x4E00, true, false},
      {0x9FFF, true, false},  {0x31350, true, false}, {0xE000, false, false},
      {0xD800, false, false}, {0x1F600, true, false}, {0x110000, false, false},
  };
  for (const auto& c : cases) {
    // The cast makes the message show a hex code point; C++20 deletes the stream operator that
    // would take a char32_t on a narrow stream.
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  // Inner spaces survive, as in "a b". The lone \xc2 is the lead byte of both U+0085 and U+00A0,
  // so trimming from the end has to recognise whole runes, not single bytes.
  const StringCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u0085 a b \u00a0", "a b"},
      {"\u3000x\u2028", "x"},
      {"\u200b a", "\u200b a"},  // a zero-width space is not white space
      {"\xff \xff", "\xff \xff"},
      {" \xc2", "\xc2"},  // a truncated sequence at the end is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Text, FieldsSplitsAtUnicodeWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \u00a0 "), V{});
  // A run of mixed white space counts as one separator, so no empty fields appear, unlike Split,
  // which keeps them.
  EXPECT_EQ(Fields(" a\u0085b\u00a0 c\u3000"), (V{"a", "b", "c"}));
  // The literal is broken after \xff because a following b would be read as one more hex digit of
  // the escape.
  EXPECT_EQ(Fields("a\xff"
                   "b  c"),
            (V{"a\xff"
               "b",
               "c"}));
}

TEST(Text, CaseMappingIsSimpleAndPerRune) {
  // The result can be shorter than the input: U+0130 takes two bytes and its lower case i takes
  // one, so a mapping cannot be written over the input byte for byte.
  const StringCase lower[] = {
      {"HARBEX-Agent.Service", "harbex-agent.service"},
      {"\u0130", "i"},  // dotted capital I maps to plain i
      {"\u212a", "k"},
      {"\u00c0\u00c9\u0100\u01c5", "\u00e0\u00e9\u0101\u01c6"},
      {"\u13a0\u1c90", "\uab70\u10d0"},
      {"\xff"
       "A",
       "\ufffd"
       "a"},  // an invalid byte becomes U+FFFD
  };
  for (const auto& c : lower) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
  // U+01C5 is a title-case letter and changes in both directions, to U+01C6 above and to U+01C4
  // here.
  const StringCase upper[] = {
      {"tallix", "TALLIX"},
      {"\u017f\u0131", "SI"},
      {"\u00df", "\u00df"},  // no single-rune upper case
      {"\u01c5\u0101\uab70", "\u01c4\u0100\u13a0"},
  };
  for (const auto& c : upper) EXPECT_EQ(ToUpper(c.in), c.want) << Quote(c.in);
}

TEST(Text, EqualFoldFollowsFoldingOrbits) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Folding is not the same as comparing lower case. ToLower turns U+0130 into i, yet the two must
  // not be equal here, while U+017F has no other lower case and still matches s and S. U+00B5 and
  // U+039C meet through U+03BC.
  const Case cases[] = {
      {"", "", true},
      {"Tallix", "tALLIX", true},
      {"k", "\u212a", true},
      {"K", "\u212a", true},
      {"s", "\u017f", true},
      {"S", "\u017f", true},
      {"\u00df", "\u1e9e", true},
      {"\u00b5", "\u039c", true},
      {"\u03a3", "\u03c2", true},
      {"\u03c3", "\u03c2", true},
      {"\u0130", "i", false},
      {"\u0130", "I", false},
      {"\u0131", "I", false},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      // Invalid bytes all decode as U+FFFD and so compare equal.
      {"\xff", "\xfe", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
    // Swapping the arguments checks that the relation is symmetric, also for strings of unequal
    // length.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " " << Quote(c.a);
  }
}

TEST(Text, SplitAndJoin) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // Empty text gives one empty piece, where Fields gives none: n separators always yield n + 1
  // pieces.
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("a--b--", "--"), (V{"a", "b", ""}));
  // An empty separator splits into runes, and an invalid byte forms a piece of its own.
  EXPECT_EQ(Split("a\xff\u00e9", ""), (V{"a", "\xff", "\u00e9"}));
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
}

TEST(Text, AtoiAndParseUintFollowGo) {
  EXPECT_EQ(Atoi("42").value(), 42);
  EXPECT_EQ(Atoi("+7").value(), 7);
  EXPECT_EQ(Atoi("-9223372036854775808").value(), std::numeric_limits<long long>::min());
  EXPECT_EQ(Atoi("9223372036854775807").value(), std::numeric_limits<long long>::max());
  // In the last row the twenty digits already overflow before the x is reached, so the error is
  // about range and not syntax.
  struct Bad {
    std::string_view text, message;
  } bad[] = {
      {"", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"-", "strconv.Atoi: parsing \"-\": invalid syntax"},
      {" 1", "strconv.Atoi: parsing \" 1\": invalid syntax"},
      {"1_0", "strconv.Atoi: parsing \"1_0\": invalid syntax"},
      {"9223372036854775808", "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999x",
       "strconv.Atoi: parsing \"99999999999999999999x\": value out of range"}};
  for (const Bad& b : bad) EXPECT_EQ(Atoi(b.text).error().Message(), b.message);
  EXPECT_EQ(ParseUintDecimal("18446744073709551615").value(), ~0ULL);
  // A sign is a syntax error here, even the plus that Atoi accepts.
  EXPECT_EQ(ParseUintDecimal("+1").error().Message(),
            "strconv.ParseUint: parsing \"+1\": invalid syntax");
  EXPECT_EQ(ParseUintDecimal("18446744073709551616").error().Message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
}

TEST(Text, TrimChars) {
  EXPECT_EQ(TrimChars("//a/b//", "/"), "a/b");
  EXPECT_EQ(TrimLeftChars("//a/b//", "/"), "a/b//");
  EXPECT_EQ(TrimRightChars("//a/b//", "/"), "//a/b");
  EXPECT_EQ(TrimChars("  ", " "), "");
  EXPECT_EQ(TrimChars("abc", ""), "abc");
  // The second argument is a set of runes, not a prefix or suffix: both U+00A1 at the front and
  // both exclamation marks at the end go, whatever their order in the set.
  EXPECT_EQ(TrimChars("\u00a1\u00a1hola!!", "!\u00a1"), "hola");
  EXPECT_EQ(TrimRightChars("x\u00e9\u00e9", "\u00e9"), "x");
}

// The generated tables, checked rune by rune against the character database they came from
// (the Debian package unicode-data, which scripts/deps installs).
class CharacterDatabase : public ::testing::Test {
 protected:
  static constexpr const char* kDir = "/usr/share/unicode";

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without the database reports
    // a skip and not a failure.
    if (!std::ifstream(std::string(kDir) + "/UnicodeData.txt")) GTEST_SKIP() << "no " << kDir;
  }

  // Cuts each line at '#', drops blank ones and splits the rest at semicolons. Empty fields are
  // kept, so an index such as f[12] stays the same column in each record.
  static std::vector<std::vector<std::string>> records(const std::string& file) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(std::string(kDir) + "/" + file);
    for (std::string line; std::getline(in, line);) {
      line = line.substr(0, line.find('#'));
      if (TrimSpace(line).empty()) continue;
      std::vector<std::string> fields;
      for (const std::string& f : Split(line, ";")) fields.emplace_back(TrimSpace(f));
      out.push_back(std::move(fields));
    }
    return out;
  }
  static char32_t hex(const std::string& s) {
    // stoul throws when there are no digits, so callers must test optional fields for emptiness
    // first.
    return static_cast<char32_t>(std::stoul(s, nullptr, 16));
  }
  static std::string utf8(char32_t r) {
    std::string out;
    AppendRune(out, r);
    return out;
  }
};

TEST_F(CharacterDatabase, PrintSpaceAndCaseOfEveryRune) {
  constexpr char32_t kRunes = 0x110000;
  std::vector<bool> print(kRunes), space(kRunes);
  std::vector<char32_t> lower(kRunes), upper(kRunes);
  // A rune without a case mapping maps to itself, and the records below overwrite just the
  // exceptions.
  for (char32_t r = 0; r < kRunes; ++r) lower[r] = upper[r] = r;
  // U+0020 has a Z category, which the "LMNPS" test below rejects, so it is set by hand; other Z
  // runes stay unprintable.
  print[U' '] = true;
  char32_t first = 0;
  for (const auto& f : records("UnicodeData.txt")) {
    const char32_t cp = hex(f[0]);
    // Large blocks are given as two records. The one ending in ", First>" just stores its start,
    // and the ", Last>" record that follows fills everything from there to its own code point.
    if (f[1].ends_with(", First>")) {
      first = cp;
      continue;
    }
    const char32_t lo = f[1].ends_with(", Last>") ? first : cp;
    for (char32_t r = lo; r <= cp; ++r) {
      if (std::string_view("LMNPS").find(f[2][0]) != std::string_view::npos) print[r] = true;
      if (!f[12].empty()) upper[r] = hex(f[12]);
      if (!f[13].empty()) lower[r] = hex(f[13]);
    }
  }
  for (const auto& f : records("PropList.txt")) {
    if (f[1] != "White_Space") continue;
    // A record is one code point or a range: "0009..000D" marks five runes, while a lone "0020"
    // leaves dots at npos and makes hi equal lo.
    const size_t dots = f[0].find("..");
    const char32_t lo = hex(f[0].substr(0, dots));
    const char32_t hi = dots == std::string::npos ? lo : hex(f[0].substr(dots + 2));
    for (char32_t r = lo; r <= hi; ++r) space[r] = true;
  }
  int mismatches = 0;
  // Stops after ten mismatches, so a badly wrong table does not print a failure for over a million
  // runes.
  for (char32_t r = 0; r < kRunes && mismatches < 10; ++r) {
    if (IsPrint(r) != print[r] || IsSpace(r) != space[r] || ToLowerRune(r) != lower[r] ||
        ToUpperRune(r) != upper[r]) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(r);
      ++mismatches;
    }
  }
}

TEST_F(CharacterDatabase, EveryFoldingClassIsOneOrbit) {
  std::map<char32_t, std::vector<char32_t>> classes;
  for (const auto& f : records("CaseFolding.txt")) {
    // Statuses C and S map one rune to one rune; the others are left out because EqualFold
    // compares rune by rune.
    if (f[1] != "C" && f[1] != "S") continue;
    auto& members = classes[hex(f[2])];
    // The file lists the rune being folded, not the target as a member, so the target is added
    // once. U+0053 and U+017F both fold to U+0073 and give the class {0073, 0053, 017F}.
    if (members.empty()) members.push_back(hex(f[2]));
    members.push_back(hex(f[0]));
  }
  for (const auto& [target, members] : classes) {
    // Checks each ordered pair, a rune with itself included: a class of three makes nine
    // comparisons.
    for (char32_t a : members) {
      for (char32_t b : members) {
        EXPECT_TRUE(EqualFold(utf8(a), utf8(b)))
            << std::hex << static_cast<uint32_t>(a) << " " << static_cast<uint32_t>(b);
      }
    }
  }
}

}  // namespace
}  // namespace harbex::sys
