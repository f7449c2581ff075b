// JSON in the exact form Go's encoding/json writes it, and the decoding modes the agent needs.
//
// The DOM is nlohmann's ordered_json: objects keep insertion order, so a record's ToJson decides
// its key order by inserting fields in order. Maps (Go map[string]T) must be inserted in sorted
// byte order, or passed through SortKeys; Decode already returns objects with sorted keys.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.hpp"

namespace harbex::sys {

using Json = nlohmann::ordered_json;

// Go's json.Encoder with SetIndent("", "  "): two-space indent, HTML escaping, final newline.
std::string EncodeIndent(const Json& value);
// Go's json.Marshal: compact, HTML escaping, no final newline.
std::string EncodeCompact(const Json& value);

// Writes one string as a Go JSON string literal (quotes included): \" \\ \n \r \t \b \f as
// two-character escapes, other control bytes as \u00XX, "<" ">" "&" U+2028 U+2029 as \uXXXX,
// invalid UTF-8 as \ufffd.
std::string EncodeString(std::string_view s);

// Go's float64 encoding: shortest round trip, plain notation for 1e-6 <= |x| < 1e21, exponent
// form ("1e+21", "1e-7") outside it, "-0" for negative zero. NaN and the infinities, which
// Go refuses to encode and which neither Decode nor any record produces, are written as null.
std::string EncodeFloat(double value);

// Parses exactly one JSON value (surrounding white space allowed, nothing else after it).
// Invalid UTF-8 and unpaired surrogate escapes in strings become U+FFFD, as Go decodes them.
// A number beyond float64 range fails with Go's "json: cannot unmarshal number 1e400 into Go
// value of type float64", reported only when the whole text is well formed.
// Objects come back with keys in sorted byte order and, for a repeated key, the last value.
// Integers that fit keep their integer kind (int64/uint64); other numbers are doubles.
// Error texts follow Go's ("unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", ...).
Result<Json> Decode(std::string_view bytes);

// Converts every number in the tree to a double, as Go's decoding into interface{} holds them,
// so that re-encoding writes Go's shortest float form (123456789012345678 -> 123456789012345680).
Json ToGoAny(Json value);

// Recursively reorders every object's keys in sorted byte order (Go's map encoding).
Json SortKeys(Json value);

// One member of an object as met by a token scan: keys in document order, repeats kept.
struct ScannedMember {
  std::string key;
  Json value;
};

// Token-level scan of one top-level object: the members in document order with repeated keys
// kept (so a caller can refuse duplicates), and whether anything but white space follows the
// object (`trailing`). Fails when the input does not start with an object or is malformed.
struct ScannedObject {
  std::vector<ScannedMember> members;
  bool trailing = false;
};
Result<ScannedObject> ScanObject(std::string_view bytes);

// Strict decoding (Go's DisallowUnknownFields): the first key of `object` not in `known` gives
// `json: unknown field "k"`. Go names the first unknown key in document order; a decoded object
// has lost that order (its keys are sorted), so this form names the first in sorted order. Where
// the choice among several unknown keys shows, scan the text with ScanObject and use the second
// form, which keeps document order.
Status RefuseUnknownKeys(const Json& object, const std::vector<std::string_view>& known);
Status RefuseUnknownKeys(const ScannedObject& object, const std::vector<std::string_view>& known);

// Typed field readers used by FromJson functions. Each returns Go's type-mismatch error
// ("json: cannot unmarshal number into Go struct field T.k of type string") naming `type`
// (the Go record name) and `key`. An absent key or null leaves `out` unchanged, like Go; a
// fraction, exponent, negative or out-of-range number for an integer field is "json: cannot
// unmarshal number 1.5 into Go struct field T.k of type uint64". Go quotes the literal as
// written; a decoded tree keeps only the value, so "1.0" is named "1" and "1e2" "100".
// ReadStringList: a list of strings (null elements read as ""); null clears `out` and `present`
// as Go sets a nil slice; otherwise `present` becomes true.
Status ReadString(const Json& object, std::string_view type, std::string_view key,
                  std::string& out);
Status ReadBool(const Json& object, std::string_view type, std::string_view key, bool& out);
Status ReadInt64(const Json& object, std::string_view type, std::string_view key, long long& out);
Status ReadUint64(const Json& object, std::string_view type, std::string_view key,
                  unsigned long long& out);
Status ReadUint32(const Json& object, std::string_view type, std::string_view key,
                  unsigned int& out);
Status ReadStringList(const Json& object, std::string_view type, std::string_view key,
                      std::vector<std::string>& out, bool& present);

}  // namespace harbex::sys
