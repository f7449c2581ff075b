/*
 * Tests the flag parser through Sample, which binds one set of flags to plain fields: Parse writes
 * the fields, leaves the unparsed arguments in Args() and describes a failure in a FlagError. The
 * integer parsers are also called directly, to cover bases, underscores and limits without the
 * flag syntax around them. The last test builds a set of its own, because the usage text depends
 * on the defaults and the order of registration.
 */
#include "sys/flags.hpp"

#include <gtest/gtest.h>

namespace harbex::sys {
namespace {

// A small set with one flag of each type, shaped like the agent's.
struct Sample {
  bool dry = false;
  long long pid = 0;
  long long delay = 0;
  unsigned long long seq = 0;
  std::string profile;
  // The set keeps the addresses of the fields above and writes through them in Parse, so a Sample
  // has to stay where it was built.
  FlagSet set{"sample"};
  Sample() {
    set.Bool(&dry, "dry-run", false, "dry");
    set.Int(&pid, "wait-for-pid", 0, "pid");
    set.Int64(&delay, "activation-delay-ms", 5000, "delay");
    set.Uint64(&seq, "release-sequence", 0, "seq");
    set.String(&profile, "install-profile", "standard", "profile");
  }
  bool parse(std::vector<std::string> args, FlagError& error) { return set.Parse(args, error); }
};

TEST(Flags, ValuesAfterEqualsOrAsTheNextArgumentWithOneOrTwoDashes) {
  Sample s;
  FlagError error;
  // Mixes both dash counts with both ways of giving a value. The last pair matters most: "-3"
  // starts with a dash, yet it is consumed as the delay and not looked up as a flag.
  ASSERT_TRUE(s.parse({"--wait-for-pid", "42", "-install-profile=tallix", "--release-sequence=7",
                       "-activation-delay-ms", "-3"},
                      error));
  EXPECT_EQ(s.pid, 42);
  EXPECT_EQ(s.profile, "tallix");
  EXPECT_EQ(s.seq, 7u);
  EXPECT_EQ(s.delay, -3);  // a value that looks like a flag is still the value
  EXPECT_TRUE(s.set.Args().empty());
}

TEST(Flags, DefaultsHoldUntilSetAndTheLastRepeatWins) {
  Sample s;
  FlagError error;
  ASSERT_TRUE(s.parse({}, error));
  EXPECT_EQ(s.delay, 5000);
  EXPECT_EQ(s.profile, "standard");
  // Parses the same set a second time. Repeats are applied from left to right, so the pid ends as
  // 2, and -dry-run sets true before -dry-run=false takes it back.
  ASSERT_TRUE(s.parse({"-wait-for-pid=1", "-wait-for-pid=2", "-dry-run", "-dry-run=false"}, error));
  EXPECT_EQ(s.pid, 2);
  EXPECT_FALSE(s.dry);
}

TEST(Flags, BooleanTakesOnlyAnEqualsWordNeverTheNextArgument) {
  struct Case {
    std::vector<std::string> args;
    bool want;
    std::vector<std::string> rest;
  };
  // In the second case "false" is not taken as the value: the flag becomes true, and "false" ends
  // the parsing as the first plain argument, so it lands in the rest.
  for (const Case& c : std::vector<Case>{
           {{"-dry-run"}, true, {}},
           {{"-dry-run", "false"}, true, {"false"}},
           {{"-dry-run=1"}, true, {}},
           {{"-dry-run=t"}, true, {}},
           {{"-dry-run=T"}, true, {}},
           {{"-dry-run=TRUE"}, true, {}},
           {{"-dry-run=True"}, true, {}},
           {{"-dry-run=0"}, false, {}},
           {{"-dry-run=F"}, false, {}},
           {{"-dry-run=False"}, false, {}},
       }) {
    // A fresh Sample for each case, so that no value or leftover argument carries over from the
    // one before.
    Sample s;
    FlagError error;
    ASSERT_TRUE(s.parse(c.args, error)) << c.args[0];
    EXPECT_EQ(s.dry, c.want) << c.args[0];
    EXPECT_EQ(s.set.Args(), c.rest) << c.args[0];
  }
}

TEST(Flags, ParsingStopsAtTheFirstNonFlagOrAfterDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool dry;
  };
  // A lone "-" counts as a plain argument and stays in the rest, while "--" is dropped. An
  // undefined flag such as --bogus raises no error once parsing has stopped.
  for (const Case& c : std::vector<Case>{
           {{"extra", "-dry-run"}, {"extra", "-dry-run"}, false},
           {{"-", "-dry-run"}, {"-", "-dry-run"}, false},
           {{"--", "-dry-run"}, {"-dry-run"}, false},
           {{"-dry-run", "--", "--bogus"}, {"--bogus"}, true},
           {{"-dry-run", "x", "--bogus"}, {"x", "--bogus"}, true},
       }) {
    Sample s;
    FlagError error;
    ASSERT_TRUE(s.parse(c.args, error)) << c.args[0];
    EXPECT_EQ(s.set.Args(), c.rest) << c.args[0];
    EXPECT_EQ(s.dry, c.dry) << c.args[0];
  }
}

TEST(Flags, IntegersFollowGoBaseAndUnderscoreRules) {
  struct Case {
    std::string text;
    NumberError err;
    long long value;
  };
  // The prefix picks the base: 0x1F is 16 + 15 = 31, and a bare leading 0 means octal, so 017 is 8
  // + 7 = 15 and 08 is a syntax error. An underscore may stand between digits or right after a
  // prefix, but not first, last or doubled. The smallest value is written as a subtraction because
  // 9223372036854775808 does not fit a long long literal.
  for (const Case& c : std::vector<Case>{
           {"0x1F", NumberError::kNone, 31},
           {"0X1f", NumberError::kNone, 31},
           {"0o17", NumberError::kNone, 15},
           {"0O17", NumberError::kNone, 15},
           {"0b101", NumberError::kNone, 5},
           {"017", NumberError::kNone, 15},
           {"0", NumberError::kNone, 0},
           {"-0x10", NumberError::kNone, -16},
           {"+12", NumberError::kNone, 12},
           {"1_000", NumberError::kNone, 1000},
           {"0x_ff", NumberError::kNone, 255},
           {"0_7", NumberError::kNone, 7},
           {"_1", NumberError::kSyntax, 0},
           {"1_", NumberError::kSyntax, 0},
           {"1__0", NumberError::kSyntax, 0},
           {"0x", NumberError::kSyntax, 0},
           {"08", NumberError::kSyntax, 0},
           {"0b2", NumberError::kSyntax, 0},
           {"", NumberError::kSyntax, 0},
           {"-", NumberError::kSyntax, 0},
           {"1.5", NumberError::kSyntax, 0},
           {" 1", NumberError::kSyntax, 0},
           {"9223372036854775807", NumberError::kNone, 9223372036854775807LL},
           {"-9223372036854775808", NumberError::kNone, -9223372036854775807LL - 1},
           {"9223372036854775808", NumberError::kRange, 0},
           {"-9223372036854775809", NumberError::kRange, 0},
           {"99999999999999999999", NumberError::kRange, 0},
           // Overflow is reported as soon as it happens, before a later bad digit.
           {"99999999999999999999x", NumberError::kRange, 0},
       }) {
    // Starts at -1, which no case expects, so a parser that reports success without storing a
    // value fails the check below. After an error the value is not examined.
    long long v = -1;
    EXPECT_EQ(ParseGoInt64(c.text, v), c.err) << c.text;
    if (c.err == NumberError::kNone) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Flags, UnsignedRefusesSignsAndReachesTheFullRange) {
  unsigned long long v = 0;
  // The largest value is 2^64 - 1, and one more must be a range error. A plus sign, which the
  // signed parser accepts in "+12", is a syntax error here.
  EXPECT_EQ(ParseGoUint64("18446744073709551615", v), NumberError::kNone);
  EXPECT_EQ(v, 18446744073709551615ULL);
  EXPECT_EQ(ParseGoUint64("0xffffffffffffffff", v), NumberError::kNone);
  EXPECT_EQ(ParseGoUint64("18446744073709551616", v), NumberError::kRange);
  EXPECT_EQ(ParseGoUint64("+1", v), NumberError::kSyntax);
  EXPECT_EQ(ParseGoUint64("-1", v), NumberError::kSyntax);
}

TEST(Flags, ErrorsCarryGoTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name the flag with a single dash however it was typed: --nope=1 is reported as -nope.
  // Text that is no number gives "parse error", a number too large gives "value out of range", and
  // booleans have a wording of their own. Three dashes, or an empty name before the equals sign,
  // are refused as bad syntax before any lookup.
  for (const Case& c : std::vector<Case>{
           {{"-x"}, "flag provided but not defined: -x"},
           {{"--nope=1"}, "flag provided but not defined: -nope"},
           {{"-wait-for-pid"}, "flag needs an argument: -wait-for-pid"},
           {{"-install-profile"}, "flag needs an argument: -install-profile"},
           {{"-wait-for-pid=abc"}, "invalid value \"abc\" for flag -wait-for-pid: parse error"},
           {{"-wait-for-pid", "99999999999999999999"},
            "invalid value \"99999999999999999999\" for flag -wait-for-pid: value out of range"},
           {{"-release-sequence=-1"},
            "invalid value \"-1\" for flag -release-sequence: parse error"},
           {{"-dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error"},
           {{"-dry-run="}, "invalid boolean value \"\" for -dry-run: parse error"},
           {{"---x"}, "bad flag syntax: ---x"},
           {{"-=x"}, "bad flag syntax: -=x"},
           {{"--=x"}, "bad flag syntax: --=x"},
       }) {
    Sample s;
    FlagError error;
    EXPECT_FALSE(s.parse(c.args, error)) << c.args[0];
    // Parse also returns false when help is asked for, so this field is what tells a real error
    // from such a request.
    EXPECT_FALSE(error.help) << c.args[0];
    EXPECT_EQ(error.message, c.message) << c.args[0];
  }
}

TEST(Flags, HelpIsAskedByHOrHelpInAnyForm) {
  // Sample defines neither name, so the parser itself must recognise both, even with a value
  // attached as in -help=1.
  for (std::string arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    Sample s;
    FlagError error;
    EXPECT_FALSE(s.parse({"-dry-run", arg}, error)) << arg;
    EXPECT_TRUE(error.help) << arg;
  }
}

TEST(Flags, UsageListsSortedFlagsWithTypeAndNonZeroDefaults) {
  bool v = false, b = true;
  std::string zero_text, empty;
  long long n = 0;
  FlagSet set("demo");
  // The default is the text "0", not the empty string, so it must be printed, in quotes. The
  // number's 0, the false boolean and the empty string below are left out.
  set.String(&zero_text, "zero", "0", "a string whose default looks like a zero");
  set.Bool(&v, "v", false, "one letter\nsecond line");
  set.Bool(&b, "b", true, "on by default");
  set.Int(&n, "n", 0, "a number");
  set.String(&empty, "empty", "", "nothing");
  // Flags come out by name, not in the order registered above. The one-letter booleans have their
  // text on the same line after a tab; the others start it on the next line, and a line break
  // inside a description gets that same indent.
  EXPECT_EQ(set.Usage(),
            "Usage of demo:\n"
            "  -b\ton by default (default true)\n"
            "  -empty string\n"
            "    \tnothing\n"
            "  -n int\n"
            "    \ta number\n"
            "  -v\tone letter\n"
            "    \tsecond line\n"
            "  -zero string\n"
            "    \ta string whose default looks like a zero (default \"0\")\n");
}

}  // namespace
}  // namespace harbex::sys
