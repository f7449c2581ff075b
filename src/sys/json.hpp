// JSON in the exact form Go's encoding/json writes it, and the decoding modes the agent needs.
//
// The DOM is nlohmann's ordered_json: objects keep insertion order, so a record's ToJson decides
// its key order by inserting fields in order. Maps (Go map[string]T) must be inserted in sorted
// byte order, or passed through SortKeys; Decode already returns objects with sorted keys.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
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

// Parses as Decode does, except that objects keep their members in document order with repeated
// keys kept: the tree for a decoder that applies members one by one as Go's Unmarshal does (of
// several keys that match one field the last decides). Nothing else may read such a tree:
// FindField and the typed readers below expect Decode's trees.
Result<Json> DecodeInDocumentOrder(std::string_view bytes);

// Reads the first JSON value as Go's json.Decoder.Decode does: leading white space skipped,
// whatever follows the value left unread and unchecked. Same results as Decode, except that
// empty input is "EOF" and a value cut short is "unexpected EOF".
Result<Json> DecodeFirst(std::string_view bytes);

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

// A token scan of exactly one JSON value (white space around it allowed, nothing after it) under
// the grammar Decode accepts, that refuses an object naming one key twice at any depth (keys
// compared after unescaping, byte for byte: "duplicate or invalid JSON key") and keeps the exact
// text of chosen members. For each path of object keys in `raw_paths`, read from the top-level
// value down (a path never passes through an array; the empty path is the whole value), the
// result holds at the same index the text of that member's value, from its first byte to its
// last, or nullopt when the document has no such member. The texts point into `bytes`. Nothing
// is decoded into a tree and no number is converted, so none is out of range here.
using JsonKeyPath = std::vector<std::string_view>;
Result<std::vector<std::optional<std::string_view>>> ScanUnique(
    std::string_view bytes, const std::vector<JsonKeyPath>& raw_paths = {});

// Strict decoding (Go's DisallowUnknownFields): the first key of `object` that matches no name
// in `known` (matched as FindField does) gives `json: unknown field "k"`. Go names the first
// unknown key in document order; a decoded object has lost that order (its keys are sorted), so
// this form names the first in sorted order. Where the choice among several unknown keys shows,
// scan the text with ScanObject and use the second form, which keeps document order.
Status RefuseUnknownKeys(const Json& object, const std::vector<std::string_view>& known);
Status RefuseUnknownKeys(const ScannedObject& object, const std::vector<std::string_view>& known);

// Go's matching of a document key to a record's field: the exact key, else a key equal to it
// without regard to letter case (ASCII, plus the long s and Kelvin sign that fold to ASCII
// letters). Returns the member (possibly null), or nullptr when none matches or `object` is no
// object. When a document holds several keys that match one field, Go keeps the last of them in
// document order; a decoded object has lost that order, so the exact key, else the first match
// in sorted order, is taken.
const Json* FindField(const Json& object, std::string_view field);
// Whether a document key names a field as FindField matches them: equal, or equal without regard
// to letter case.
bool FieldKeyMatches(std::string_view key, std::string_view field);

// Typed field readers used by FromJson functions; the field is found with FindField. Each
// returns Go's type-mismatch error ("json: cannot unmarshal number into Go struct field T.k of
// type string") naming `type` (the Go record name) and `key`. For a field of a nested record,
// Go names the innermost record and the dotted path from the top ("HostReleaseRecord.desired.
// sequence"): pass the path as `key`; the last segment is the field looked up.
// An absent key or null leaves `out` unchanged, like Go; a fraction, exponent, negative or
// out-of-range number for an integer field is "json: cannot unmarshal number 1.5 into Go struct
// field T.k of type uint64". Go quotes the literal as written; a decoded tree keeps only the
// value, so "1.0" is named "1" and "1e2" "100". Go reports the first mismatch in document
// order; readers called in field order report the first in field order.
Status ReadString(const Json& object, std::string_view type, std::string_view key,
                  std::string& out);
Status ReadBool(const Json& object, std::string_view type, std::string_view key, bool& out);
Status ReadInt64(const Json& object, std::string_view type, std::string_view key, long long& out);
// Go's int (64 bits here), named "int" in errors; ReadInt64 names "int64".
Status ReadInt(const Json& object, std::string_view type, std::string_view key, long long& out);
Status ReadUint64(const Json& object, std::string_view type, std::string_view key,
                  unsigned long long& out);
Status ReadUint32(const Json& object, std::string_view type, std::string_view key,
                  unsigned int& out);
Status ReadDouble(const Json& object, std::string_view type, std::string_view key, double& out);
// A list of strings (null elements read as ""); null clears `out` and `present`, as Go sets a
// nil slice; any list sets `present`.
Status ReadStringList(const Json& object, std::string_view type, std::string_view key,
                      std::vector<std::string>& out, bool& present);
// A map of strings (Go map[string]string): the members are added to `out`, null values as "";
// null clears `out` and `present`; any object sets `present`. Keys are matched exactly.
Status ReadStringMap(const Json& object, std::string_view type, std::string_view key,
                     std::map<std::string, std::string>& out, bool& present);
// A nested record: the member object, or nullptr when absent or null; another kind fails
// naming `goType` as Go prints the record's type ("host.HostReleaseRecord").
Result<const Json*> ReadObject(const Json& object, std::string_view type, std::string_view key,
                               std::string_view goType);
// A list of nested records: the member array, or nullptr when absent or null; another kind fails
// naming `goType` as Go prints the list's type ("[]host.linuxUnregisteredBaselineFile").
Result<const Json*> ReadArray(const Json& object, std::string_view type, std::string_view key,
                              std::string_view goType);
// One element of such a list: an object or null passes (null stays the zero record, as Go leaves
// it); another kind fails naming the element's record type, the field being the list's `key`.
Status RequireElementObject(const Json& element, std::string_view type, std::string_view key,
                            std::string_view goType);
// A Go []byte field: a base64 string (standard alphabet, padded) decoded into `out`; another kind
// is the type-mismatch text naming "[]uint8", bad base64 is the decoder's own text.
Status ReadBytes(const Json& object, std::string_view type, std::string_view key, std::string& out);
// The top-level check of Go's Unmarshal into a record: an object or null passes, any other kind
// is "json: cannot unmarshal array into Go value of type <goType>".
Status RequireObject(const Json& value, std::string_view goType);

}  // namespace harbex::sys
