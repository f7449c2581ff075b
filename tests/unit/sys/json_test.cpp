/*
 * Pins down the text and behaviour of the JSON layer: what the encoders write, what the decoders
 * accept and how they word errors, and how the typed readers take fields out of a decoded object.
 * The expected texts follow Go's encoding/json, so many tests are tables of an input and its exact
 * output. Two tests compare floats with libstdc++, and one runs documents nested 10000 deep on a
 * small stack. Decoded values go to a typed reader, or back out through EncodeCompact, often after
 * SortKeys or ToGoAny, to be compared as text.
 */
#include "sys/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace harbex::sys {
namespace {

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    // The expected text includes the surrounding quotes, because EncodeString writes the whole
    // JSON token and not just its inside.
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"/", "\"/\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeString(c.in), c.out) << c.out;
}

TEST(JsonEncode, FloatsInGoForm) {
  struct Case {
    double in;
    const char* out;
  };
  // The layout changes with the magnitude: from 1e-6 up to but not including 1e21 the number is
  // written without an exponent, outside that with one. So 1e20 gives twenty zeros and 1e21 gives
  // "1e+21"; 1e-6 gives "0.000001" and 1e-7 gives "1e-7", with no padded "07". Digits are the
  // shortest that read back, then filled with zeros: 2^64 becomes 18446744073709552000.
  // 9007199254740993 is no double, so the literal itself already rounds to the even neighbour
  // ending in 992.
  const Case cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789012345678.0, "123456789012345680"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000123, "0.000123"},
      {18446744073709551616.0, "18446744073709552000"},
      {9007199254740993.0, "9007199254740992"},
      {123.456, "123.456"},
      {-0.001, "-0.001"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e-323, "1e-323"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeFloat(c.in), c.out) << c.out;
}

// The digits come from one library and the layout is ours; an independent shortest-digit
// implementation (libstdc++'s) checks both over random bit patterns, subnormals and powers of two.
TEST(JsonEncode, FloatsAreShortestAndReadBack) {
  // Reduces a number to its significant digits so that two layouts of one value compare equal: the
  // exponent is cut off, sign and point are skipped, and zeros at both ends are dropped.
  // "1.5e+300" gives "15", "0.000123" gives "123", and both "100000000000000000000" and "1e+20"
  // give "1". Position and sign are lost here, which is why the value is also read back below.
  auto significant = [](std::string_view text) {
    text = text.substr(0, text.find_first_of("eE"));
    std::string digits;
    for (char c : text) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // For a zero there is no nonzero digit and find_first_not_of returns npos; min turns that into
    // the full length, so all digits go. On the then empty string find_last_not_of also returns
    // npos, and adding 1 wraps to 0, a valid position to erase from.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
  };
  std::vector<double> values;
  // The constant seed gives the same sequence on each run, so a failing value can be met again.
  std::mt19937_64 random(1);
  for (int i = 0; i < 200000; ++i) {
    // Random bits, not random values, spread the doubles over the whole exponent range, including
    // tiny and huge ones. The NaN and infinity patterns, about 1 in 2048, are dropped below
    // because EncodeFloat writes null for them and there would be no digits to compare.
    const uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  // From the smallest subnormal, 2^-1074, to the largest power of two a double holds. At a normal
  // power of two the gap to the next lower double is usually half the gap to the next higher one,
  // a classic trap for shortest-digit code, so the lower neighbour is tested too. For e = -1074
  // that neighbour is 0, which brings the all-zero path of significant() into play.
  for (int e = -1074; e <= 1023; ++e) {
    values.push_back(std::ldexp(1.0, e));
    values.push_back(std::nextafter(std::ldexp(1.0, e), 0.0));
  }
  for (double v : values) {
    const std::string text = EncodeFloat(v);
    char ref[64];
    // Without a precision argument to_chars writes the shortest digits that read back to the same
    // double. That is at most 17 digits with sign, point and exponent, so 64 bytes are ample and
    // the error code need not be looked at.
    const auto r = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific);
    ASSERT_EQ(significant(text), significant(std::string_view(ref, r.ptr))) << text;
    double back = 0;
    // Reading the text back checks what the digit comparison ignores, namely the sign, the place
    // of the point and the exponent. "15" would pass as digits for 1.5 but fail here.
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, v) << text;
  }
}

TEST(JsonEncode, NonFiniteFloatsWriteNull) {
  // JSON has no spelling for NaN or infinity. The encoder gives the literal null instead of
  // reporting an error, so the document stays valid but the reader cannot tell such a value from a
  // real null.
  EXPECT_EQ(EncodeFloat(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(EncodeFloat(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonEncode, IndentedAndCompactForms) {
  // The members are set in an order that is not alphabetical, and both forms must write them in
  // that order: encoding does not sort, which is left to SortKeys. "z" before "a" in the nested
  // object checks the same one level down.
  Json doc = Json::object();
  doc["schema"] = 1;
  doc["name"] = "a<b";
  doc["empty_list"] = Json::array();
  doc["empty_map"] = Json::object();
  doc["list"] = Json::array({1, "x", nullptr, true});
  doc["nested"] = Json::object();
  doc["nested"]["z"] = false;
  doc["nested"]["a"] = -7;
  doc["big"] = 18446744073709551615ull;
  doc["ratio"] = 0.5;
  EXPECT_EQ(EncodeIndent(doc), R"({
  "schema": 1,
  "name": "a\u003cb",
  "empty_list": [],
  "empty_map": {},
  "list": [
    1,
    "x",
    null,
    true
  ],
  "nested": {
    "z": false,
    "a": -7
  },
  "big": 18446744073709551615,
  "ratio": 0.5
}
)");
  // Adjacent raw strings are joined by the compiler into one line. Unlike the indented form, the
  // compact one ends without a newline, so callers that write lines have to add it.
  EXPECT_EQ(EncodeCompact(doc), R"({"schema":1,"name":"a\u003cb","empty_list":[],"empty_map":{},)"
                                R"("list":[1,"x",null,true],"nested":{"z":false,"a":-7},)"
                                R"("big":18446744073709551615,"ratio":0.5})");
  // A document that is only an empty container or a scalar still gets its closing newline, with no
  // indentation.
  EXPECT_EQ(EncodeIndent(Json::array()), "[]\n");
  EXPECT_EQ(EncodeIndent(Json::object()), "{}\n");
  EXPECT_EQ(EncodeIndent(Json("s")), "\"s\"\n");
  EXPECT_EQ(EncodeCompact(Json(nullptr)), "null");
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a long long before the minus is applied. Encoding must not negate the value to print it,
  // since its positive counterpart does not exist in the type.
  EXPECT_EQ(EncodeCompact(Json(-9223372036854775807ll - 1)), "-9223372036854775808");
}

TEST(JsonEncode, SortKeysOrdersEveryLevelByBytes) {
  // The order is that of the raw bytes, not of a language: "B" (0x42) comes before "a" (0x61), and
  // "Z" (0x5a) before "z" (0x7a) before "\xc3\xa9", whose first byte is 0xc3. The inner objects
  // show that sorting reaches through both an object and an array.
  Json doc = Json::object();
  doc["b"] = Json::object({{"y", 1}, {"x", 2}});
  doc["a"] = Json::array({Json::object({{"\xc3\xa9", 1}, {"z", 2}, {"Z", 3}})});
  doc["B"] = 0;
  EXPECT_EQ(EncodeCompact(SortKeys(doc)),
            "{\"B\":0,\"a\":[{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}],\"b\":{\"x\":2,\"y\":1}}");
}

TEST(JsonDecode, ValuesAndKinds) {
  // The repeated key "a" first holds a list and then a string. The later value replaces the
  // earlier one whole, nothing is merged, and the result has its keys sorted whatever their order
  // in the text.
  Json v = Decode(
               " {\"z\":1,\"a\":[-1,1.5,18446744073709551615,18446744073709551616,-0],"
               "\"m\":{\"k\":2,\"b\":null},\"a\":\"last\",\"t\":true} \n")
               .value();
  // Sorted keys, last repeat wins.
  EXPECT_EQ(EncodeCompact(v), R"({"a":"last","m":{"b":null,"k":2},"t":true,"z":1})");
  // The kind depends on spelling and range. Whole numbers without an exponent stay integers while
  // they fit 64 bits: 18446744073709551615 is 2^64 - 1 and still unsigned, one more becomes a
  // float. "1e2" is a float despite its whole value, and "-0" is one because an integer could not
  // keep the sign.
  Json list = Decode("[-1,1.5,18446744073709551615,18446744073709551616,-0,1e2]").value();
  // nlohmann's is_number_integer() is true for unsigned values as well, so the second half is
  // needed to show that -1 was stored as signed.
  EXPECT_TRUE(list[0].is_number_integer() && !list[0].is_number_unsigned());
  EXPECT_TRUE(list[1].is_number_float());
  EXPECT_TRUE(list[2].is_number_unsigned());
  EXPECT_TRUE(list[3].is_number_float());
  EXPECT_TRUE(list[4].is_number_float());
  EXPECT_TRUE(std::signbit(list[4].get<double>()));
  EXPECT_TRUE(list[5].is_number_float());
  // ToGoAny turns numbers into doubles, as Go does when it decodes into an interface value.
  // Precision is lost on purpose: 2^64 - 1 becomes 2^64 and prints as 18446744073709552000, the
  // same as its neighbour in the list.
  EXPECT_EQ(EncodeCompact(ToGoAny(list)),
            "[-1,1.5,18446744073709552000,18446744073709552000,-0,100]");
  // The conversion also reaches numbers inside nested containers. Doubles of this size lie 16
  // apart, so 123456789012345678 moves to the nearest one, 123456789012345680.
  EXPECT_EQ(EncodeCompact(ToGoAny(Decode(R"({"n":[123456789012345678]})").value())),
            R"({"n":[123456789012345680]})");
  // Values below the smallest subnormal round to zero, keeping the sign, as Go parses them.
  EXPECT_EQ(EncodeCompact(Decode("[5e-324,3e-324,1.7976931348623157e308,1e-400,-1e-400,0.1,"
                                 "100e-325,0.0000e999,1e-99999999999999999999]")
                              .value()),
            "[5e-324,5e-324,1.7976931348623157e+308,0,-0,0.1,1e-323,0,0]");
}

// Random numbers in every JSON form against libstdc++'s correctly rounded reader; out of its
// range, only the large side is an error (the exponents below keep the two sides apart).
TEST(JsonDecode, FloatsReadAsTheStandardLibraryReadsThem) {
  std::mt19937_64 random(2);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + random() % 10));
    return s;
  };
  for (int i = 0; i < 100000; ++i) {
    std::string text = random() % 2 ? "-" : "";
    // std::to_string never writes leading zeros, which JSON forbids; a digit string from the
    // helper would now and then start with one. The helper is used for the fraction, where leading
    // zeros are allowed.
    text += std::to_string(random() % 1000000);
    if (random() % 2) text += "." + digits(1 + static_cast<int>(random() % 20));
    // The range is -350 to 349, wide enough to leave the range of a double on both sides.
    const int exp = static_cast<int>(random() % 700) - 350;
    text += (random() % 2 ? "e" : "E") + std::to_string(exp);
    double want = 0;
    // When the value is out of range, from_chars reports it but leaves want at 0 and does not say
    // on which side. The sign of the exponent tells: the integer part is below 10^6, so overflow
    // needs a large positive exponent and underflow a large negative one.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
    const auto got = Decode(text);
    if (r.ec == std::errc::result_out_of_range && exp > 0) {
      ASSERT_FALSE(got.has_value()) << text;
      continue;
    }
    // Too small is not an error for Decode: it has to yield a zero that keeps the sign of the
    // text, so "-1e-350" is expected as -0.0.
    if (r.ec == std::errc::result_out_of_range) want = text[0] == '-' ? -0.0 : 0.0;
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_EQ(got->get<double>(), want) << text;
    // The comparison above treats -0.0 and 0.0 as equal, so the sign needs a check of its own.
    ASSERT_EQ(std::signbit(got->get<double>()), std::signbit(want)) << text;
  }
}

TEST(JsonDecode, StringsAsGoUnquotesThem) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},  // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},    // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                             // high surrogate, then a non-surrogate
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},  // invalid UTF-8 replaced
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\x7f\"", "\x7f"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    auto v = Decode(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->get<std::string>(), c.out) << c.in;
  }
}

TEST(JsonDecode, ErrorsInGoWords) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The end of the input acts as if one more blank were read. Where a blank may stand, as after
  // "[1" or inside "\"abc", the error is "unexpected end of JSON input"; where it may not, as
  // after "tru", "-" or "1e+", the blank itself is named as the invalid character. A bad byte is
  // shown as the code point of the same number, so the 0xef that starts a byte order mark prints
  // as U+00EF. Range errors quote the number exactly as written.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"[\"a\\", "invalid character ' ' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"[1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"-", "invalid character ' ' in numeric literal"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1\n\n2", "invalid character '2' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {std::string("\"\x01\"", 3), "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[-1e400]", "json: cannot unmarshal number -1e400 into Go value of type float64"},
      {"[0.00001e400]", "json: cannot unmarshal number 0.00001e400 into Go value of type float64"},
      {"1" + std::string(400, '0'), "json: cannot unmarshal number 1" + std::string(400, '0') +
                                        " into Go value of type float64"},
      {"1e99999999999999999999",
       "json: cannot unmarshal number 1e99999999999999999999 into Go value of type float64"},
      {"1.7976931348623159e308",
       "json: cannot unmarshal number 1.7976931348623159e308 into Go value of type float64"},
      // Syntax is checked over the whole text before values are converted.
      {"[1e400,]", "invalid character ']' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    auto v = Decode(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    // The whole message is compared, not a part of it, so any change of wording in the decoder
    // shows up here.
    EXPECT_EQ(v.error().Message(), c.error) << c.in;
  }
}

TEST(JsonDecode, FirstValueLeavesTheRestUnread) {
  struct Case {
    std::string in;
    std::string out;  // compact value, or the error text
  };
  // Reading stops at the end of the first value, so "[1]]" and "123x" succeed and what follows is
  // not even checked for syntax. Blank input gives "EOF", which lets a caller tell "nothing there"
  // from a value that breaks off, "unexpected EOF". The end is not treated as a blank as in
  // Decode: "[tr" is simply cut short. Bad syntax and range errors within the value read the same
  // as there.
  const Case cases[] = {
      {" {\"b\":1,\"a\":2} trailing", R"({"a":2,"b":1})"},
      {"[1]]", "[1]"},
      {"123x", "123"},
      {"\"s\"\"t\"", "\"s\""},
      {"", "EOF"},
      {" \n", "EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"[tr", "unexpected EOF"},
      {"\"\\u1", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1e400 x", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const Case& c : cases) {
    auto v = DecodeFirst(c.in);
    // One column serves both outcomes: the value is compared in compact form, a failure by its
    // message.
    EXPECT_EQ(v ? EncodeCompact(*v) : v.error().Message(), c.out) << c.in;
  }
}

// Inputs mutated at random from a handful of documents, one per kind of result, with what Go's
// encoding/json gave for them: Unmarshal into interface{}, then Marshal ("OK ...") or the error
// ("ERR ..."). Go writes \b and \f as two-character escapes since 1.22; the recorded results
// use that form.
TEST(JsonDecode, MatchesRecordedReferenceResults) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {std::string("[123456789012345678,184467440,737049551616,-1e400,5e-324,1e-400,0.1]", 68),
       "ERR json: cannot unmarshal number -1e400 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e2300,99999999999999999999]", 58),
       "ERR json: cannot unmarshal number 1.5e2300 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e3000,9999999999999999999]", 57),
       "ERR json: cannot unmarshal number 1.5e3000 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e300799999999999999999999]", 57),
       "ERR json: cannot unmarshal number 1.5e300799999999999999999999 into Go value of type "
       "float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e3009999997999999999999]", 55),
       "ERR json: cannot unmarshal number 1.5e3009999997999999999999 into Go value of type "
       "float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-4,1.5e3009999999999999999999]", 55),
       "ERR json: cannot unmarshal number 1.5e3009999999999999999999 into Go value of type "
       "float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,12e-9,1.5e30099999999999999999999]", 55),
       "ERR json: cannot unmarshal number 1.5e30099999999999999999999 into Go value of type "
       "float64"},
      {std::string("[1e21,1e20,81e-7,1e-6,123e-9,1.5e3010,9999999999999999999]", 58),
       "ERR json: cannot unmarshal number 1.5e3010 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7\n,1e-6,123e-9,1.5e3090,99999999999999999999]", 59),
       "ERR json: cannot unmarshal number 1.5e3090 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e3099999999999999999999]", 55),
       "ERR json: cannot unmarshal number 1.5e3099999999999999999999 into Go value of type "
       "float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e30999999999999999999999]", 56),
       "ERR json: cannot unmarshal number 1.5e30999999999999999999999 into Go value of type "
       "float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e3200,9999999999999999999]", 57),
       "ERR json: cannot unmarshal number 1.5e3200 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e400,99999999999999999999]", 57),
       "ERR json: cannot unmarshal number 1.5e400 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e500,99999999999999999999]", 57),
       "ERR json: cannot unmarshal number 1.5e500 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e5300,99999999999999999999]", 58),
       "ERR json: cannot unmarshal number 1.5e5300 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e6300,99999999999999999999]", 58),
       "ERR json: cannot unmarshal number 1.5e6300 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e8300,9999999999E9999999999]", 59),
       "ERR json: cannot unmarshal number 1.5e8300 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,51e-6,123e-9,1.65e30099999999999999999999]", 58),
       "ERR json: cannot unmarshal number 1.65e30099999999999999999999 into Go value of type "
       "float64"},
      {std::string("[123456789012345678,18446744073709551616,10e400,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 10e400 into Go value of type float64"},
      {std::string("[123456789e01245678,18446744073709551616,1400,5e-324,1e-400,0.1]", 64),
       "ERR json: cannot unmarshal number 123456789e01245678 into Go value of type float64"},
      {std::string("[12345E6789012345678,18446744073709551616,1e400,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 12345E6789012345678 into Go value of type float64"},
      {std::string("[1234E56789012345678,18446744073709551616,1e400,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 1234E56789012345678 into Go value of type float64"},
      {std::string("[123e456789012345678,18446744073709551616,1e400,5e-324,1e-00,0.1]", 65),
       "ERR json: cannot unmarshal number 123e456789012345678 into Go value of type float64"},
      {std::string("[12E3456789012345678,18446744073709551616,1400,5e-324,1e-400,0.1]", 65),
       "ERR json: cannot unmarshal number 12E3456789012345678 into Go value of type float64"},
      {std::string("[123456789012345678,14467440737095516161e400,5e-324,1e-400,0.1]", 63),
       "ERR json: cannot unmarshal number 14467440737095516161e400 into Go value of type float64"},
      {std::string("[123456789012345678,18446744037095516161e400,5e-324,1e-400,0.1]", 63),
       "ERR json: cannot unmarshal number 18446744037095516161e400 into Go value of type float64"},
      {std::string("[123456789012345678,18446744073709516161e400,5e-324,1e-400,0.1]", 63),
       "ERR json: cannot unmarshal number 18446744073709516161e400 into Go value of type float64"},
      {std::string("[-123456789012345678,18446744073709551161e400,5e-324,1e-400,0.1]", 64),
       "ERR json: cannot unmarshal number 18446744073709551161e400 into Go value of type float64"},
      {std::string("[123456789012345678,184467440737095516161e400,5e-324,1e-40,0.1]", 63),
       "ERR json: cannot unmarshal number 184467440737095516161e400 into Go value of type float64"},
      {std::string("[123456789012345678,18446744073709556161e400,5e-324,1e-400,0.1]", 63),
       "ERR json: cannot unmarshal number 18446744073709556161e400 into Go value of type float64"},
      {std::string("[12345789012345678,184467440737095e1616,1e400,5e-324,1e-400,0.1]", 64),
       "ERR json: cannot unmarshal number 184467440737095e1616 into Go value of type float64"},
      {std::string("[123456789012345678,18446744073709e551616,1e400,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 18446744073709e551616 into Go value of type float64"},
      {std::string("[123456789012345678,1844674407370E551616,1e400,5e-324,1e-400,0.1]", 65),
       "ERR json: cannot unmarshal number 1844674407370E551616 into Go value of type float64"},
      {std::string("[1234568901234678,184467440737e09551616,1e400,5e-324,1e-400,0.1]", 64),
       "ERR json: cannot unmarshal number 184467440737e09551616 into Go value of type float64"},
      {std::string("[123456789012345678,1844674e4073709551616,1e400,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 1844674e4073709551616 into Go value of type float64"},
      {std::string("[12345678901234578,184467E4073709551616,1e400,5e-324,1e-400,0.1]", 64),
       "ERR json: cannot unmarshal number 184467E4073709551616 into Go value of type float64"},
      {std::string("[123456789012345678,184674407370955161671e400,5e-324,1e-400,0.1]", 64),
       "ERR json: cannot unmarshal number 184674407370955161671e400 into Go value of type float64"},
      {std::string("[123456789012345678,184E46744073709551616,1e400,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 184E46744073709551616 into Go value of type float64"},
      {std::string("[123456789012345678,184e46744073709551616,1e400,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 184e46744073709551616 into Go value of type float64"},
      {std::string("[123456789012345678,18446744073705551616,19e400,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 19e400 into Go value of type float64"},
      {std::string("[123456789012345678,184467407309551616,1e1400,5e-324,1e-400,0.1]", 64),
       "ERR json: cannot unmarshal number 1e1400 into Go value of type float64"},
      {std::string("[1e21,1e320,1e-7,1e-6,123e-9,1.5300,9999999999999999999]", 56),
       "ERR json: cannot unmarshal number 1e320 into Go value of type float64"},
      {std::string("[123456789012345678,84467440730551616,1e400,5e-324,1e-400,0.1]", 62),
       "ERR json: cannot unmarshal number 1e400 into Go value of type float64"},
      {std::string("[123456789012345678,18446744073709551616,1e4000,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 1e4000 into Go value of type float64"},
      {std::string("[123456789012345678,1844674407370955616,1e4007,5e-324,1e-400,0.1]", 65),
       "ERR json: cannot unmarshal number 1e4007 into Go value of type float64"},
      {std::string("[123,456789012345678,18446744073709551616,1e4010,5e-324,1e-400,0.1]", 67),
       "ERR json: cannot unmarshal number 1e4010 into Go value of type float64"},
      {std::string("[123456789012345678,18446744073709551616,1e4030,5324,1e-400,0.1]", 64),
       "ERR json: cannot unmarshal number 1e4030 into Go value of type float64"},
      {std::string("[123456789012345678,18446744073709551616,1e404,5e-324,1e-400,0.1]", 65),
       "ERR json: cannot unmarshal number 1e404 into Go value of type float64"},
      {std::string("[123456789012345678,18446744073709551616,1e407,5e-324,1e-400,0.1]", 65),
       "ERR json: cannot unmarshal number 1e407 into Go value of type float64"},
      {std::string("[123456789012345678,1844674407370551616,1e4100,5e-324,1e-400,0.1]", 65),
       "ERR json: cannot unmarshal number 1e4100 into Go value of type float64"},
      {std::string("[1e421,1e2,1e-7,1e-6,123e-9,1.5e300,99999999999999999999]", 57),
       "ERR json: cannot unmarshal number 1e421 into Go value of type float64"},
      {std::string("[123456789012345678,1844674407309551616,1e430,5e-324,1e-400,0.1]", 64),
       "ERR json: cannot unmarshal number 1e430 into Go value of type float64"},
      {std::string("[123456789012345678,1846744073709551616,1e4400,5e-324,1e-400,0.1]", 65),
       "ERR json: cannot unmarshal number 1e4400 into Go value of type float64"},
      {std::string("[123456789012345678,18446744073709551616,1e470,5e-324,1e-400,0.1]", 65),
       "ERR json: cannot unmarshal number 1e470 into Go value of type float64"},
      {std::string("[123456789012345678,18446744073709551616,1e4700,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 1e4700 into Go value of type float64"},
      {std::string("[1e621,1e20,1e7,1e-6,123e-9,1.5e300,96999999999999999999]", 57),
       "ERR json: cannot unmarshal number 1e621 into Go value of type float64"},
      {std::string("[1e721,1e20,1e-7,1e-6,123e-9,1.5e300,99999999999999999999]", 58),
       "ERR json: cannot unmarshal number 1e721 into Go value of type float64"},
      {std::string("[234567890123456786e18446744073709551616,1e400,5e-324,1e-400,0.1]", 65),
       "ERR json: cannot unmarshal number 234567890123456786e18446744073709551616 into Go value of "
       "type float64"},
      {std::string("[123456789012345678,18446744073709551616,51e400,5e-324,1e-400,0.1]", 66),
       "ERR json: cannot unmarshal number 51e400 into Go value of type float64"},
      {std::string("[123456789012345678,184467440737095531616,1400,5e324,1e-400,0.1]", 64),
       "ERR json: cannot unmarshal number 5e324 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e300,999999999999E99999999]", 58),
       "ERR json: cannot unmarshal number 999999999999E99999999 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5300,9999999999E999999999]", 56),
       "ERR json: cannot unmarshal number 9999999999E999999999 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e300,99999999e999999999999]", 58),
       "ERR json: cannot unmarshal number 99999999e999999999999 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e0300,9999999E999999999999]", 58),
       "ERR json: cannot unmarshal number 9999999E999999999999 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e300,9999999e999999999999]", 57),
       "ERR json: cannot unmarshal number 9999999e999999999999 into Go value of type float64"},
      {std::string(" [1e21,1e20,1e-7,1e-6,123e-9,1.5e300,999999E99999999999999]", 59),
       "ERR json: cannot unmarshal number 999999E99999999999999 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e300,9999e999999999999999]", 57),
       "ERR json: cannot unmarshal number 9999e999999999999999 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e300,99e99999999999999999]", 57),
       "ERR json: cannot unmarshal number 99e99999999999999999 into Go value of type float64"},
      {std::string("[1e21,1e20,1e-7,1e-6,123e-9,1.5e300,9e999999999999999999]", 57),
       "ERR json: cannot unmarshal number 9e999999999999999999 into Go value of type float64"},
      {std::string("", 0), "ERR unexpected end of JSON input"},
      {std::string("\n  1", 4), "OK 1"},
      {std::string("  1 ", 4), "OK 1"},
      {std::string("  11", 4), "OK 11"},
      {std::string("  12", 4), "OK 12"},
      {std::string("  13", 4), "OK 13"},
      {std::string("  2 ", 4), "OK 2"},
      {std::string("  23", 4), "OK 23"},
      {std::string("  61", 4), "OK 61"},
      {std::string("  81", 4), "OK 81"},
      {std::string("  98", 4), "OK 98"},
      {std::string(" 1  ", 4), "OK 1"},
      {std::string(" 12 ", 4), "OK 12"},
      {std::string(" 123", 4), "OK 123"},
      {std::string(" 13 ", 4), "OK 13"},
      {std::string(" 23 ", 4), "OK 23"},
      {std::string(" 3  ", 4), "OK 3"},
      {std::string("\"{z\"", 4), "OK \"{z\""},
      {std::string("123 ", 4), "OK 123"},
      {std::string("1e21", 4), "OK 1e+21"},
      {std::string("23  ", 4), "OK 23"},
      {std::string("9123", 4), "OK 9123"},
      {std::string("  1  ", 5), "OK 1"},
      {std::string("  11 ", 5), "OK 11"},
      {std::string("  113", 5), "OK 113"},
      {std::string("  12 ", 5), "OK 12"},
      {std::string("  123", 5), "OK 123"},
      {std::string("  13 ", 5), "OK 13"},
      {std::string("  130", 5), "OK 130"},
      {std::string("  1e2", 5), "OK 100"},
      {std::string("  2  ", 5), "OK 2"},
      {std::string("[1-", 3), "ERR invalid character '-' after array element"},
      {std::string("[1\\", 3), "ERR invalid character '\\\\' after array element"},
      {std::string("[1\xc3", 3), "ERR invalid character '\xc3\x83' after array element"},
      {std::string("1.", 2), "ERR invalid character ' ' after decimal point in numeric literal"},
      {std::string(" 123.\x00", 6),
       "ERR invalid character '\\x00' after decimal point in numeric literal"},
      {std::string("{\"a\":[1,2.\xed,-3e2,{\"b\":n", 23),
       "ERR invalid character '\xc3\xad' after decimal point in numeric literal"},
      {std::string("{\"\"e:", 5), "ERR invalid character 'e' after object key"},
      {std::string("{\"k\"\x1f", 5), "ERR invalid character '\\x1f' after object key"},
      {std::string("{\"k\"\xed{", 6), "ERR invalid character '\xc3\xad' after object key"},
      {std::string("{\"k\":6\"", 7), "ERR invalid character '\"' after object key:value pair"},
      {std::string("{\"z\":1\xad", 7),
       "ERR invalid character '\\u00ad' after object key:value pair"},
      {std::string("{\"z\":1\xc3\"a\":2,,", 14),
       "ERR invalid character '\xc3\x83' after object key:value pair"},
      {std::string("0[", 2), "ERR invalid character '[' after top-level value"},
      {std::string("1\x01", 2), "ERR invalid character '\\x01' after top-level value"},
      {std::string("  1\xe9", 4), "ERR invalid character '\xc3\xa9' after top-level value"},
      {std::string("\"\\u", 3), "ERR invalid character ' ' in \\u hexadecimal character escape"},
      {std::string("\"\\u\x7f"
                   "83",
                   6),
       "ERR invalid character '\\x7f' in \\u hexadecimal character escape"},
      {std::string("\"\\ud\xed]83", 8),
       "ERR invalid character '\xc3\xad' in \\u hexadecimal character escape"},
      {std::string("[1e", 3), "ERR invalid character ' ' in exponent of numeric literal"},
      {std::string("[1e\x80", 4), "ERR invalid character '\\u0080' in exponent of numeric literal"},
      {std::string("[1,2 , 3e\xf0", 10),
       "ERR invalid character '\xc3\xb0' in exponent of numeric literal"},
      {std::string("f", 1), "ERR invalid character ' ' in literal false (expecting 'a')"},
      {std::string("f\\ud83d\\", 8),
       "ERR invalid character '\\\\' in literal false (expecting 'a')"},
      {std::string("f\xe2", 2),
       "ERR invalid character '\xc3\xa2' in literal false (expecting 'a')"},
      {std::string(
           "{\"a\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<&\",\"d\":true,\"e\":fals}", 66),
       "ERR invalid character '}' in literal false (expecting 'e')"},
      {std::string(
           "{\"a\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":true,\"e\":fals\x1f",
           67),
       "ERR invalid character '\\x1f' in literal false (expecting 'e')"},
      {std::string("{\"a\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":true,\"e\":fa",
                   64),
       "ERR invalid character ' ' in literal false (expecting 'l')"},
      {std::string(
           "{\"\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":true,\"e\":fa\x7flse}",
           68),
       "ERR invalid character '\\x7f' in literal false (expecting 'l')"},
      {std::string(
           "{\"a\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":true,\"e\":fa\xc3lse}",
           69),
       "ERR invalid character '\xc3\x83' in literal false (expecting 'l')"},
      {std::string(
           "{\"a\":[1,2.5,-3e2,{\"-\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":true,\"e\":fal", 65),
       "ERR invalid character ' ' in literal false (expecting 's')"},
      {std::string(
           "{\"a\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":true,\"e\":fal\ne}",
           68),
       "ERR invalid character '\\n' in literal false (expecting 's')"},
      {std::string("{\"a\":[1,2.5,-3e2,{\"b\":nu", 24),
       "ERR invalid character ' ' in literal null (expecting 'l')"},
      {std::string("{\"a\":[1,2.5,-3e2,{\"b\":nu\x80ll},\"c\":\"x\\ny\\u", 40),
       "ERR invalid character '\\u0080' in literal null (expecting 'l')"},
      {std::string(
           "{\"a\":[1,2.5,-3e2,{\"b\":nu\xc3ll}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":true\"e\":false}",
           68),
       "ERR invalid character '\xc3\x83' in literal null (expecting 'l')"},
      {std::string("n", 1), "ERR invalid character ' ' in literal null (expecting 'u')"},
      {std::string("n\\d8", 4), "ERR invalid character '\\\\' in literal null (expecting 'u')"},
      {std::string("n\xe2\x80\xf0\xa8,\x80\xa9\xc3\xa9\xff\xed\xa0\x80\xf0\x9f\x98\"", 18),
       "ERR invalid character '\xc3\xa2' in literal null (expecting 'u')"},
      {std::string("{\"a\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":tru", 56),
       "ERR invalid character ' ' in literal true (expecting 'e')"},
      {std::string("{\"a\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":tru\x80"
                   "e,\"e\":false}",
                   69),
       "ERR invalid character '\\u0080' in literal true (expecting 'e')"},
      {std::string("{\"a\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":tru\xc3"
                   "e,\"e\"\x7f:falsae}",
                   71),
       "ERR invalid character '\xc3\x83' in literal true (expecting 'e')"},
      {std::string("t", 1), "ERR invalid character ' ' in literal true (expecting 'r')"},
      {std::string(" t\t123  ", 8), "ERR invalid character '\\t' in literal true (expecting 'r')"},
      {std::string("t\xe2", 2), "ERR invalid character '\xc3\xa2' in literal true (expecting 'r')"},
      {std::string("{\"\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":tr", 54),
       "ERR invalid character ' ' in literal true (expecting 'u')"},
      {std::string("{\"a\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":tr\x01"
                   "e,\"e\":false}",
                   68),
       "ERR invalid character '\\x01' in literal true (expecting 'u')"},
      {std::string(
           "{\"a\":[1,2.5,-3e2,{\"b\":null}],\"c\":\"x\\ny\\u00e9<>&\",\"d\":tr\xedue,\"e\":false}",
           69),
       "ERR invalid character '\xc3\xad' in literal true (expecting 'u')"},
      {std::string("-", 1), "ERR invalid character ' ' in numeric literal"},
      {std::string("{\"a\":[1,2.5,-\x80"
                   "e2,",
                   17),
       "ERR invalid character '\\u0080' in numeric literal"},
      {std::string("[[],{},\"\",0,-\xc3"
                   "0.\xf0"
                   "0,",
                   19),
       "ERR invalid character '\xc3\x83' in numeric literal"},
      {std::string("\"\\", 2), "ERR invalid character ' ' in string escape code"},
      {std::string("\"\\\x80", 3), "ERR invalid character '\\u0080' in string escape code"},
      {std::string("[\"\\\xe9", 4), "ERR invalid character '\xc3\xa9' in string escape code"},
      {std::string("\"\x1f", 2), "ERR invalid character '\\x1f' in string literal"},
      {std::string("{-", 2),
       "ERR invalid character '-' looking for beginning of object key string"},
      {std::string("{\x00", 2),
       "ERR invalid character '\\x00' looking for beginning of object key string"},
      {std::string("{\xc3\"", 3),
       "ERR invalid character '\xc3\x83' looking for beginning of object key string"},
      {std::string("+", 1), "ERR invalid character '+' looking for beginning of value"},
      {std::string("\x00", 1), "ERR invalid character '\\x00' looking for beginning of value"},
      {std::string("\xc3", 1), "ERR invalid character '\xc3\x83' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    auto v = Decode(c.in);
    // The value passes through ToGoAny because the recorded results come from numbers held as
    // float64; without it, integers beyond 2^53 could print with other digits. The "OK " and "ERR
    // " prefixes keep a decoded text from being mistaken for an error, and PrintToString makes
    // control and invalid bytes readable in a failure.
    EXPECT_EQ(v ? "OK " + EncodeCompact(ToGoAny(*v)) : "ERR " + v.error().Message(), c.want)
        << ::testing::PrintToString(c.in);
  }
}

// Runs `body` on a thread with a small stack, so that work whose stack use grows with the depth
// of a document shows as a crash.
template <typename Body>
void onSmallStack(Body body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The size has to be in the attributes before pthread_create, since a running thread's stack
  // cannot be resized. At 256 KiB and 10000 levels there are only about 26 bytes per level, so a
  // function that calls itself once per level cannot fit.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer. The lambda captures nothing so that it converts
  // to one, and reaches the body through the void pointer instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<Body*>(arg))();
    return nullptr;
  };
  // The thread gets the address of this function's own parameter. That holds only because
  // pthread_join below waits for the thread before the parameter goes out of scope; detaching the
  // thread would leave it with a dangling pointer.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonDecode, NestingToTheDepthLimitNeedsNoDeepStack) {
  // An ASSERT that fails inside the body returns from the body only. The failure is still recorded
  // for the test, and the thread then ends normally and is joined.
  onSmallStack([] {
    // Exactly 10000 levels, the deepest nesting that is accepted. Arrays and objects are tried
    // separately, since a decoder or encoder may handle them on different paths.
    std::string arrays = std::string(10000, '[') + std::string(10000, ']');
    std::string objects;
    for (int i = 0; i < 10000; ++i) objects += "{\"k\":";
    // The innermost value is 1, so the text is {"k":{"k":...1}}. One key per object means that
    // sorting changes nothing and the output must equal the input.
    objects += "1" + std::string(10000, '}');
    for (const std::string& text : {arrays, objects}) {
      auto v = Decode(text);
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      // Moved, not copied: nlohmann's copy recurses.
      Json sorted = SortKeys(std::move(*v));
      // Encoding walks the full depth too, so it is held to the same stack limit as decoding and
      // sorting.
      EXPECT_EQ(EncodeCompact(sorted), text);
      // (Indenting ten thousand levels would write some hundred million blanks.)
      EXPECT_EQ(EncodeCompact(ToGoAny(std::move(sorted))), text);
    }
    // One level more is refused with a message of its own. The closing brackets are there so that
    // the depth is the only thing wrong with the text.
    auto deep = Decode(std::string(10001, '[') + std::string(10001, ']'));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().Message(), "invalid character '[' exceeded max depth");
    // The scanned object itself counts as a level: with 9999 arrays inside it the depth is 10000
    // and passes, with 10000 arrays it is 10001 and is refused. The limit is thus the same for
    // ScanObject as for Decode.
    auto scanned = ScanObject("{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}");
    EXPECT_TRUE(scanned.has_value());
    EXPECT_FALSE(ScanObject("{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}"));
  });
}

TEST(JsonScan, KeepsDocumentOrderRepeatsAndTrailingData) {
  // Unlike Decode, the scan gives the top-level members as a list in document order and keeps the
  // second "b" beside the first, so a caller can notice repeats. Only the top level is treated so:
  // the value of "a" comes out with its keys sorted. The blank at the end does not count as
  // trailing data.
  auto scan = ScanObject(R"( {"b":1,"a":{"y":1,"x":2},"b":null} )").value();
  ASSERT_EQ(scan.members.size(), 3u);
  EXPECT_EQ(scan.members[0].key, "b");
  EXPECT_EQ(scan.members[1].key, "a");
  EXPECT_EQ(EncodeCompact(scan.members[1].value), R"({"x":2,"y":1})");
  EXPECT_EQ(scan.members[2].key, "b");
  EXPECT_TRUE(scan.members[2].value.is_null());
  EXPECT_FALSE(scan.trailing);

  // Data after the object is no error here, only a flag, and it need not be JSON itself. The
  // caller has to look at the flag if it wants nothing to follow.
  EXPECT_TRUE(ScanObject("{} {}").value().trailing);
  EXPECT_TRUE(ScanObject("{}x").value().trailing);
  EXPECT_TRUE(ScanObject("{}").value().members.empty());

  // Anything that is not an object at the top is refused, even when it is valid JSON. So are an
  // object that breaks off and a member whose number is out of range, as 1e999 is for a double.
  for (std::string_view bad : {"", "[]", "\"s\"", "{\"a\":}", "{\"a\":1", "{\"a\":1e999}"}) {
    EXPECT_FALSE(ScanObject(bad).has_value()) << bad;
  }
}

TEST(JsonStrict, UnknownKeys) {
  const std::vector<std::string_view> known = {"schema", "sequence"};
  // Only unknown keys are refused. A known key that is missing, like "sequence" in the next
  // document, is not this function's concern.
  EXPECT_TRUE(RefuseUnknownKeys(Decode(R"({"schema":1,"sequence":2})").value(), known));
  // Decode has sorted the keys, so of the two unknown ones "alpha" is named although "zeta" comes
  // first in the text.
  auto sorted = RefuseUnknownKeys(Decode(R"({"zeta":1,"alpha":2,"schema":1})").value(), known);
  EXPECT_EQ(sorted.error().Message(), R"(json: unknown field "alpha")");
  // The scanned form names the first unknown key the way the document lists them.
  auto inOrder = RefuseUnknownKeys(ScanObject(R"({"zeta":1,"alpha":2})").value(), known);
  EXPECT_EQ(inOrder.error().Message(), R"(json: unknown field "zeta")");
  // The key is quoted and escaped in the message as a JSON string would be, so a quote or "<" from
  // the input cannot break the text around it.
  auto quoted = RefuseUnknownKeys(Decode(R"({"a\"<b":1})").value(), known);
  EXPECT_EQ(quoted.error().Message(), R"(json: unknown field "a\"\u003cb")");
}

TEST(JsonRead, TypedReadersTakeValuesAndLeaveAbsentOrNull) {
  Json doc = Decode(R"({"s":"x","b":true,"i":-5,"u":18446744073709551615,"w":4294967295,
                        "n":null,"l":["a",null,"c"],"e":[],"z":-0})")
                 .value();
  // Each variable starts with a value that differs from the one in the document, so a reader that
  // reports success without storing anything would be caught.
  std::string s = "keep";
  bool b = false;
  long long i = 1;
  unsigned long long u = 0;
  unsigned int w = 0;
  ASSERT_TRUE(ReadString(doc, "T", "s", s));
  ASSERT_TRUE(ReadBool(doc, "T", "b", b));
  ASSERT_TRUE(ReadInt64(doc, "T", "i", i));
  ASSERT_TRUE(ReadUint64(doc, "T", "u", u));
  ASSERT_TRUE(ReadUint32(doc, "T", "w", w));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(u, 18446744073709551615ull);
  EXPECT_EQ(w, 4294967295u);
  // "-0" is decoded as a float, yet a signed integer field takes it as 0. i still holds -5 from
  // above, so the 0 shows that it was really stored. Unsigned fields refuse the same text, as the
  // next test shows.
  ASSERT_TRUE(ReadInt64(doc, "T", "z", i));
  EXPECT_EQ(i, 0);

  // Null and a missing member both succeed and leave the variable alone. A caller can therefore
  // put its default there first, but cannot tell the two cases apart from the result.
  std::string untouched = "keep";
  ASSERT_TRUE(ReadString(doc, "T", "n", untouched));
  ASSERT_TRUE(ReadString(doc, "T", "absent", untouched));
  EXPECT_EQ(untouched, "keep");

  std::vector<std::string> list;
  bool present = false;
  ASSERT_TRUE(ReadStringList(doc, "T", "l", list, present));
  EXPECT_TRUE(present);
  // A null among the elements becomes an empty string in its place and is not skipped, so
  // positions in the list match those in the document.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  // An empty list replaces the three strings left from the call before, and still counts as
  // present.
  ASSERT_TRUE(ReadStringList(doc, "T", "e", list, present));
  EXPECT_TRUE(present);
  EXPECT_TRUE(list.empty());
  // A null list is not like a null string: it empties the variable and sets present to false. The
  // old element is there to show the clearing, and present is what separates null from an empty
  // list.
  list = {"old"};
  ASSERT_TRUE(ReadStringList(doc, "T", "n", list, present));
  EXPECT_FALSE(present);
  EXPECT_TRUE(list.empty());
}

TEST(JsonRead, TypeMismatchesInGoWords) {
  Json doc = Decode(R"({"s":"x","n":7,"f":1.5,"neg":-1,"big":4294967296,"b":false,"a":[1],
                        "o":{},"huge":9223372036854775808,"z":-0,"nested":{"k":1}})")
                 .value();
  std::string s;
  bool b = false;
  long long i = 0;
  unsigned long long u = 0;
  unsigned int w = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  bool present = false;
  struct Case {
    Status status;
    std::string error;
  };
  const std::string prefix = "json: cannot unmarshal ";
  // The readers run while this table is built, so the variables above already hold their final
  // state when the loop starts. A value of the wrong kind is named by kind alone ("number into"),
  // a number that does not fit with its text ("number 1.5 into"). The limits are tested one step
  // outside: 4294967296 is 2^32 and 9223372036854775808 is 2^63. ReadInt and ReadInt64 fill the
  // same C++ type and differ in the Go type they name. A bad list or map element is reported as
  // type string, a bad container as the container's type.
  const Case cases[] = {
      {ReadString(doc, "T", "n", s), "number into Go struct field T.n of type string"},
      {ReadString(doc, "T", "b", s), "bool into Go struct field T.b of type string"},
      {ReadString(doc, "T", "a", s), "array into Go struct field T.a of type string"},
      {ReadString(doc, "T", "o", s), "object into Go struct field T.o of type string"},
      {ReadBool(doc, "T", "s", b), "string into Go struct field T.s of type bool"},
      {ReadUint64(doc, "HostReleaseState", "s", u),
       "string into Go struct field HostReleaseState.s of type uint64"},
      {ReadUint64(doc, "HostReleaseState", "f", u),
       "number 1.5 into Go struct field HostReleaseState.f of type uint64"},
      {ReadUint64(doc, "T", "neg", u), "number -1 into Go struct field T.neg of type uint64"},
      {ReadUint64(doc, "T", "z", u), "number -0 into Go struct field T.z of type uint64"},
      {ReadUint32(doc, "T", "big", w),
       "number 4294967296 into Go struct field T.big of type uint32"},
      {ReadInt64(doc, "T", "huge", i),
       "number 9223372036854775808 into Go struct field T.huge of type int64"},
      {ReadInt64(doc, "T", "f", i), "number 1.5 into Go struct field T.f of type int64"},
      {ReadInt(doc, "T", "f", i), "number 1.5 into Go struct field T.f of type int"},
      {ReadInt(doc, "T", "s", i), "string into Go struct field T.s of type int"},
      {ReadStringMap(doc, "T", "a", map, present),
       "array into Go struct field T.a of type map[string]string"},
      {ReadStringMap(doc, "T", "nested", map, present),
       "number into Go struct field T.nested of type string"},
      {ReadStringList(doc, "T", "s", list, present),
       "string into Go struct field T.s of type []string"},
      {ReadStringList(doc, "T", "a", list, present),
       "number into Go struct field T.a of type string"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.has_value()) << c.error;
    EXPECT_EQ(c.status.error().Message(), prefix + c.error);
  }
  // A failed read leaves its target as it was: neither 1.5 nor -1 was stored in some converted
  // form, and the failed lists and maps did not report themselves as present.
  EXPECT_EQ(u, 0u);
  EXPECT_FALSE(present);
}

TEST(JsonRead, StringMapsAddToWhatIsThere) {
  Json doc = Decode(R"({"m":{"b":"x","old":null},"n":null,"e":{}})").value();
  // Maps are merged where lists are replaced. "other" is missing from the document and survives,
  // "b" is added, and "old" is overwritten with an empty string because its null counts as a value
  // here, unlike a null string field.
  std::map<std::string, std::string> m = {{"old", "keep"}, {"other", "o"}};
  bool present = false;
  ASSERT_TRUE(ReadStringMap(doc, "T", "m", m, present));
  EXPECT_TRUE(present);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"b", "x"}, {"old", ""}, {"other", "o"}}));
  // An empty object adds nothing and removes nothing, so the three entries stay.
  ASSERT_TRUE(ReadStringMap(doc, "T", "e", m, present));
  EXPECT_EQ(m.size(), 3u);
  // Null for the whole map is the one input here that clears it, again with present set to false.
  ASSERT_TRUE(ReadStringMap(doc, "T", "n", m, present));
  EXPECT_FALSE(present);
  EXPECT_TRUE(m.empty());
}

TEST(JsonRead, FieldsMatchWithoutRegardToLetterCase) {
  // Two keys use characters outside ASCII that fold to plain letters: "\xe2\x84\xaa" is the Kelvin
  // sign, which matches "k", and "\xc5\xbf" is the long s, which matches "s". The literals are
  // split after them because the following "e" would otherwise be read as part of the hex escape.
  Json doc = Decode(
                 "{\"SCHEMA\":1,\"Device_ID\":\"d\",\"\xe2\x84\xaa"
                 "ey\":\"kelvin\","
                 "\"\xc5\xbf"
                 "eq\":2,\"exact\":\"e\",\"EXACT\":\"f\",\"caf\xc3\xa9\":3}")
                 .value();
  long long schema = 0, seq = 0;
  std::string id, key, exact;
  ASSERT_TRUE(ReadInt64(doc, "T", "schema", schema));
  ASSERT_TRUE(ReadString(doc, "T", "device_id", id));
  ASSERT_TRUE(ReadString(doc, "T", "key", key));
  ASSERT_TRUE(ReadInt64(doc, "T", "seq", seq));
  ASSERT_TRUE(ReadString(doc, "T", "exact", exact));
  EXPECT_EQ(schema, 1);
  EXPECT_EQ(id, "d");
  EXPECT_EQ(key, "kelvin");
  EXPECT_EQ(seq, 2);
  // Both "exact" and "EXACT" are in the document, and the exact spelling wins. Taking the first
  // match that ignores case would give "f", since "EXACT" sorts before "exact".
  EXPECT_EQ(exact, "e");
  // Folding concerns letter case only: the accented letter in the document does not match a plain
  // "E". On a value that is not an object the lookup finds nothing instead of failing.
  EXPECT_EQ(FindField(doc, "CAFE"), nullptr);
  EXPECT_EQ(FindField(Json::array(), "schema"), nullptr);

  const std::vector<std::string_view> known = {"schema", "device_id", "key", "seq", "exact"};
  // The check for unknown keys has to match names the same way as the readers, or a field that was
  // read would be refused. So "SCHEMA", the Kelvin sign and the long s pass, and only the accented
  // key is left to be named.
  auto strict = RefuseUnknownKeys(doc, known);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), "json: unknown field \"caf\xc3\xa9\"");
  EXPECT_TRUE(RefuseUnknownKeys(ScanObject(R"({"Schema":1,"SEQ":2})").value(), known));
}

TEST(JsonRead, NestedRecordsAndOtherKinds) {
  Json doc = Decode(R"({"desired":{"sequence":"7"},"previous":null,"list":[],"ratio":2,
                        "f":0.25})")
                 .value();
  const Json* desired =
      ReadObject(doc, "HostReleaseState", "desired", "host.HostReleaseRecord").value();
  // ReadObject has three outcomes: an error for a wrong kind, a null pointer for a null or missing
  // member, and otherwise a pointer to the object. The pointer must therefore be checked before it
  // is used, even after success.
  ASSERT_NE(desired, nullptr);
  unsigned long long seq = 0;
  // The field is given as a dotted path, but the lookup happens in the inner object by the part
  // after the dot: the string "7" is found under "sequence". The whole path serves the message,
  // which names nested fields the way Go does.
  auto nested = ReadUint64(*desired, "HostReleaseRecord", "desired.sequence", seq);
  EXPECT_EQ(nested.error().Message(),
            "json: cannot unmarshal string into Go struct field HostReleaseRecord.desired.sequence "
            "of type uint64");
  EXPECT_EQ(ReadObject(doc, "S", "previous", "host.R").value(), nullptr);
  EXPECT_EQ(ReadObject(doc, "S", "absent", "host.R").value(), nullptr);
  EXPECT_EQ(ReadObject(doc, "S", "list", "host.R").error().Message(),
            "json: cannot unmarshal array into Go struct field S.list of type host.R");

  double ratio = 0, f = 0;
  // The document has the integer 2 here; a double field takes integers as well as fractions. Other
  // kinds are refused below under Go's name for the type, float64.
  ASSERT_TRUE(ReadDouble(doc, "S", "ratio", ratio));
  ASSERT_TRUE(ReadDouble(doc, "S", "f", f));
  EXPECT_EQ(ratio, 2);
  EXPECT_EQ(f, 0.25);
  EXPECT_EQ(ReadDouble(doc, "S", "list", f).error().Message(),
            "json: cannot unmarshal array into Go struct field S.list of type float64");

  EXPECT_TRUE(RequireObject(doc, "host.HostReleaseState"));
  // A null document passes like an object, as Go leaves a struct unchanged when it decodes null
  // into it. The readers see such a document as one without members only if the caller allows for
  // it, so success here does not prove that there is an object.
  EXPECT_TRUE(RequireObject(Json(nullptr), "host.HostReleaseState"));
  // At the top of a document there is no field to name, so the message says "Go value of type"
  // instead of "Go struct field".
  EXPECT_EQ(RequireObject(Json::array(), "host.HostReleaseState").error().Message(),
            "json: cannot unmarshal array into Go value of type host.HostReleaseState");
  EXPECT_EQ(RequireObject(Json("s"), "host.X").error().Message(),
            "json: cannot unmarshal string into Go value of type host.X");
}

}  // namespace
}  // namespace harbex::sys
