/*
 * Checks the conversion of C++ structs to JSON and back, driven by the table a struct returns from
 * its static Fields(). A record goes through EncodeRecord to a Json tree and through EncodeCompact
 * to text; the decoders go the other way, from a tree or straight from the bytes, and the tests
 * compare the results with literal text or error messages. The Record tests work mainly on Outer,
 * which nests Inner and Leaf. The RecordEmbed tests lay out one struct three ways, as Spread,
 * Composed and Promoted, and demand the same output and errors from each. A change to a table, a
 * default value or a helper's values therefore has to be matched in the expected literals.
 */
#include "sys/record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harbex::sys {
namespace {

// The innermost record. Name is dropped when empty, so Leaf{} is written as {"count":0} and
// Leaf{2, "two"} as {"count":2,"name":"two"}.
struct Leaf {
  unsigned long long Count = 0;
  std::string Name;

  static constexpr auto Fields() {
    // The two names serve different parts of an error text. "leaf" stands before the path when one
    // of its fields is wrong, as in "leaf.nested.item.count", and "test.leaf" is the type reported
    // when a whole value is not an object.
    return Record<Leaf>("leaf", "test.leaf", Field("count", &Leaf::Count),
                        Field("name", &Leaf::Name).OmitEmpty());
  }
  // The defaulted comparisons of Middle and Tail need this one, because they hold leaves in an
  // optional and in a vector.
  bool operator==(const Leaf&) const = default;
};

struct Inner {
  long long Schema = 1;
  Leaf Item;
  std::vector<Leaf> Items;

  static constexpr auto Fields() {
    return Record<Inner>("Inner", "test.Inner", Field("schema", &Inner::Schema),
                         Field("item", &Inner::Item), Field("items", &Inner::Items).OmitEmpty());
  }
  // Decoding starts from this value and not from Inner{}, whose Schema is 1. That keeps "the key
  // was absent" (0) apart from the default that a writer gets.
  static Inner Zero() {
    Inner i;
    i.Schema = 0;
    return i;
  }
};

// Every kind a field can have, in an order that is not the keys' sorted order.
struct Outer {
  std::string Text;
  bool Flag = false;
  long long Int = 0;
  // Same C++ type as Int, but marked Int64() in the table, so a mismatch is reported as "int64"
  // where Int says "int".
  long long Wide = 0;
  unsigned long long Big = 0;
  // Reported as uint32. The mismatch test uses 4294967296, which is 2^32 and so one more than this
  // field can hold.
  unsigned int Small = 0;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  // Raw bytes held in a string. Base64() in the table makes them base64 text in JSON and "[]uint8"
  // in error messages.
  std::string Bytes;
  // Has three states: no value is written as null, while a held false or true is written as such.
  std::optional<bool> Maybe;
  Inner Nested;
  std::optional<Inner> Pointer;
  std::string Note;
  // Group1 and Group2 are flat members here, but the table's Group() nests them in JSON as
  // "group":{"a":...,"b":...}.
  long long Group1 = 0;
  std::string Group2;

  static constexpr auto Fields() {
    using O = Outer;
    // The order of this table is the order of the written keys and also the order in which
    // mismatches are looked for, so moving an entry changes expected texts in several tests. The
    // group has its own pair of names: "outerGroup" for an error inside it and "test.outerGroup"
    // when the group itself has the wrong kind.
    return Record<O>("Outer", "test.Outer", Field("text", &O::Text), Field("flag", &O::Flag),
                     Field("int", &O::Int), Field("wide", &O::Wide).Int64(), Field("big", &O::Big),
                     Field("small", &O::Small), Field("list", &O::List), Field("map", &O::Map),
                     Field("bytes", &O::Bytes).Base64(), Field("maybe", &O::Maybe),
                     Field("nested", &O::Nested), Field("pointer", &O::Pointer),
                     Field("note", &O::Note).OmitEmpty(),
                     Group<O>("group", "outerGroup", "test.outerGroup", Field("a", &O::Group1),
                              Field("b", &O::Group2)));
  }
};

template <typename R>
std::string encode(const R& r) {
  // Comparing the final text checks key order, omitted keys and escaping as well as the values. It
  // also lets records without an operator==, such as Outer, be compared.
  return EncodeCompact(EncodeRecord(r));
}

// Gives every field of Outer a value other than its default, with the extremes of the 64-bit types
// among them. The result must stay in step with kFilled.
Outer filled() {
  Outer o;
  o.Text = "t<";
  o.Flag = true;
  o.Int = -3;
  o.Wide = 9223372036854775807;
  o.Big = 18446744073709551615ull;
  o.Small = 7;
  o.List = {"x", "y"};
  // Given in the order b, a, but std::map sorts its keys, so the text has "a" first.
  o.Map = {{"b", "2"}, {"a", "1"}};
  // The length is passed because the first byte is zero and would otherwise end the string at
  // once. The bytes 00 ff become "AP8=" in base64.
  o.Bytes = std::string("\x00\xff", 2);
  // A held false has to come out as false and not as null, which is what an empty optional gives.
  o.Maybe = false;
  o.Nested.Item = {5, "five"};
  // The first leaf has an empty name and comes out as {"count":1}; the second keeps both keys.
  o.Nested.Items = {{1, ""}, {2, "two"}};
  // Only Schema is set. The item is still written, as {"count":0}, because its field is unmarked,
  // while the empty Items list is left out.
  o.Pointer = Inner{2, {}, {}};
  o.Note = "n";
  o.Group1 = 4;
  o.Group2 = "g";
  return o;
}

constexpr std::string_view kFilled =
    R"({"text":"t\u003c","flag":true,"int":-3,"wide":9223372036854775807,)"
    R"("big":18446744073709551615,"small":7,"list":["x","y"],"map":{"a":"1","b":"2"},)"
    R"("bytes":"AP8=","maybe":false,)"
    R"("nested":{"schema":1,"item":{"count":5,"name":"five"},)"
    R"("items":[{"count":1},{"count":2,"name":"two"}]},)"
    R"("pointer":{"schema":2,"item":{"count":0}},"note":"n","group":{"a":4,"b":"g"}})";

TEST(Record, EncodesInTableOrderAndReadsBackTheSame) {
  const Outer o = filled();
  EXPECT_EQ(encode(o), kFilled);
  auto back = DecodeRecord<Outer>(Decode(kFilled).value());
  ASSERT_TRUE(back) << back.error().Message();
  // Outer has no operator==, so the decoded record is encoded again and its text compared. The
  // checks after this look at single members directly, which a fault shared by encoder and decoder
  // could not hide.
  EXPECT_EQ(encode(*back), kFilled);
  EXPECT_EQ(back->Bytes, o.Bytes);
  EXPECT_EQ(back->Map, o.Map);
  // An ASSERT and not an EXPECT, because the next line indexes element 1.
  ASSERT_EQ(back->Nested.Items.size(), 2u);
  EXPECT_EQ(back->Nested.Items[1].Name, "two");
  EXPECT_EQ(back->Group2, "g");
  // A group counts as one key of its record: "group" is listed, its inner "a" and "b" are not.
  EXPECT_EQ(RecordKeys<Outer>(), (std::vector<std::string_view>{
                                     "text", "flag", "int", "wide", "big", "small", "list", "map",
                                     "bytes", "maybe", "nested", "pointer", "note", "group"}));
}

TEST(Record, OmitEmptyLeavesOutOnlyTheMarkedEmptyFields) {
  // Unmarked empty fields are written as Go writes zero values; an absent optional is null.
  EXPECT_EQ(encode(Outer{}),
            R"({"text":"","flag":false,"int":0,"wide":0,"big":0,"small":0,"list":[],"map":{},)"
            R"("bytes":"","maybe":null,"nested":{"schema":1,"item":{"count":0}},"pointer":null,)"
            R"("group":{"a":0,"b":""}})");
}

TEST(Record, DecodingStartsFromTheZeroRecordAndKeepsWhatIsAbsent) {
  // Inner's writers default its schema to 1; a decoded one without the key has Go's 0.
  auto inner = DecodeRecord<Inner>(Decode(R"({"item":null})").value());
  // The null given for "item" is accepted and does not count as a mismatch.
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Schema, 0);
  auto outer =
      DecodeRecord<Outer>(Decode(R"({"pointer":{},"maybe":null,"TEXT":"folded"})").value());
  ASSERT_TRUE(outer);
  // An empty object is still a value, so the optional is filled and its Inner starts from
  // Inner::Zero(). Only then is it valid to look at Schema through it.
  ASSERT_TRUE(outer->Pointer);
  EXPECT_EQ(outer->Pointer->Schema, 0);
  // Tests that the optional is empty. It would also pass over no held value: a held false makes
  // the optional itself true.
  EXPECT_FALSE(outer->Maybe);
  EXPECT_EQ(outer->Text, "folded");  // keys match as Go matches them, letter case aside
  // A null document is accepted for a whole record, whereas an array is refused below. With no
  // field to name, that error gives only the record's type, test.Outer.
  EXPECT_TRUE(DecodeRecord<Outer>(Json(nullptr)));
  auto array = DecodeRecord<Outer>(Decode("[]").value());
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().Message(),
            "json: cannot unmarshal array into Go value of type test.Outer");
}

// Each document is decoded twice, leniently and strictly, so the unknown key is shown to be the
// only reason for the refusal. The cases put it at the top level, in nested records, in a list
// element, in a group and in an optional record.
TEST(Record, StrictDecodingRefusesAnUnknownKeyAtEveryLevel) {
  struct Case {
    std::string_view doc;
    std::string_view error;
  } cases[] = {
      {R"({"text":"a","zzz":1,"aaa":2})", R"(json: unknown field "aaa")"},
      {R"({"nested":{"schema":1,"extra":true}})", R"(json: unknown field "extra")"},
      {R"({"nested":{"item":{"count":1,"more":1}}})", R"(json: unknown field "more")"},
      {R"({"nested":{"items":[{"count":1},{"x":1}]}})", R"(json: unknown field "x")"},
      {R"({"group":{"a":1,"c":1}})", R"(json: unknown field "c")"},
      {R"({"pointer":{"y":1}})", R"(json: unknown field "y")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // The first case has "zzz" before "aaa" in its text, yet decoding from this tree names "aaa".
    // The order in the document counts only when parsing from the bytes, as checked after the
    // loop.
    const Json doc = Decode(c.doc).value();
    EXPECT_TRUE(DecodeRecord<Outer>(doc));
    auto strict = DecodeRecordStrict<Outer>(doc);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().Message(), c.error);
  }
  // From the bytes, the top level names the first unknown key in document order, as Go does.
  auto ordered = ParseRecordStrict<Outer>(R"({"text":"a","zzz":1,"aaa":2})");
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().Message(), R"(json: unknown field "zzz")");
  // A second value after the record is refused, while the trailing newline in the next check is
  // accepted.
  EXPECT_FALSE(ParseRecordStrict<Outer>(R"({"text":"a"} {})"));
  EXPECT_TRUE(ParseRecordStrict<Outer>(std::string(kFilled) + "\n"));
  // Folding of letter case holds under strict decoding too, and inside nested records: "Schema" in
  // "Nested" is a known key.
  EXPECT_TRUE(ParseRecordStrict<Outer>(R"({"TEXT":"a","Nested":{"Schema":1}})"));
}

// The name before the first dot is that of the innermost record or group holding the field, and
// the rest is the key path from the top. A wrong count in nested.item is thus
// "leaf.nested.item.count". List elements add no index to the path, and a wrong element is
// reported at the list's own path with the element's type.
TEST(Record, TypeMismatchesCarryGosTextAndTheNestedPath) {
  struct Case {
    std::string_view doc;
    std::string_view error;
  } cases[] = {
      {R"({"text":1})", "Outer.text of type string"},
      {R"({"flag":"x"})", "Outer.flag of type bool"},
      {R"({"int":1.5})", "Outer.int of type int"},
      {R"({"wide":"1"})", "Outer.wide of type int64"},
      {R"({"big":-1})", "Outer.big of type uint64"},
      {R"({"small":4294967296})", "Outer.small of type uint32"},
      {R"({"list":{}})", "Outer.list of type []string"},
      {R"({"map":[]})", "Outer.map of type map[string]string"},
      {R"({"bytes":5})", "Outer.bytes of type []uint8"},
      {R"({"maybe":0})", "Outer.maybe of type bool"},
      {R"({"nested":"x"})", "Outer.nested of type test.Inner"},
      {R"({"nested":{"schema":true}})", "Inner.nested.schema of type int"},
      {R"({"nested":{"item":{"count":"1"}}})", "leaf.nested.item.count of type uint64"},
      {R"({"nested":{"items":{}}})", "Inner.nested.items of type []test.leaf"},
      {R"({"nested":{"items":[{},7]}})", "Inner.nested.items of type test.leaf"},
      {R"({"nested":{"items":[null,{"name":false}]}})", "leaf.nested.items.name of type string"},
      {R"({"pointer":{"item":{"count":true}}})", "leaf.pointer.item.count of type uint64"},
      {R"({"group":[]})", "Outer.group of type test.outerGroup"},
      {R"({"group":{"b":1}})", "outerGroup.group.b of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto decoded = DecodeRecord<Outer>(Decode(c.doc).value());
    ASSERT_FALSE(decoded);
    const std::string& message = decoded.error().Message();
    EXPECT_TRUE(message.starts_with("json: cannot unmarshal ")) << message;
    // The table holds only the end of each message. What stands between the checked start and end,
    // the description of the value found, is checked in full for single cases below.
    EXPECT_TRUE(message.ends_with(std::string(" into Go struct field ") + std::string(c.error)))
        << message;
  }
  // The value is named as Go names it.
  EXPECT_EQ(DecodeRecord<Outer>(Decode(R"({"big":-1})").value()).error().Message(),
            "json: cannot unmarshal number -1 into Go struct field Outer.big of type uint64");
  // The offset counts from zero, so byte 1 is the "!" in "A!==". This error carries no field path,
  // unlike a mismatch of kinds.
  EXPECT_EQ(DecodeRecord<Outer>(Decode(R"({"bytes":"A!=="})").value()).error().Message(),
            "illegal base64 data at input byte 1");
}

TEST(Record, FirstMismatchInTableOrderWins) {
  // "note" comes first in the document but "text" comes first in Outer's table, so the error is
  // about "text".
  auto decoded = DecodeRecord<Outer>(Decode(R"({"note":1,"text":2})").value());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Message(),
            "json: cannot unmarshal number into Go struct field Outer.text of type string");
}

TEST(Record, WriteOnlyFieldsAreWrittenAndKnownButNotRead) {
  struct Identity {
    long long Schema = 1;
    std::string ID;
    static constexpr auto Fields() {
      return Record<Identity>("Identity", "test.Identity",
                              Field("schema", &Identity::Schema).WriteOnly(),
                              Field("id", &Identity::ID));
    }
  };
  // The string "any" would be a mismatch for an integer field, but a write-only field's value is
  // not looked at. Strict decoding still knows the key and does not refuse it.
  auto read = DecodeRecordStrict<Identity>(Decode(R"({"schema":"any","id":"a"})").value());
  ASSERT_TRUE(read) << read.error().Message();
  // Identity has no Zero(), so Schema keeps its member default of 1 and is written again as 1
  // below.
  EXPECT_EQ(read->Schema, 1);
  EXPECT_EQ(EncodeCompact(EncodeRecord(*read)), R"({"schema":1,"id":"a"})");
}

// Lists whose empty value is Go's nil slice: written null, and a null read back empties them.
struct NilLists {
  std::vector<Leaf> Items;
  std::vector<std::string> Names;
  std::vector<std::string> Plain;

  static constexpr auto Fields() {
    // "plain" is left unmarked for contrast: when empty it is written as [], where the other two
    // are written as null.
    return Record<NilLists>(
        "NilLists", "test.NilLists", Field("items", &NilLists::Items).NullWhenEmpty(),
        Field("names", &NilLists::Names).NullWhenEmpty(), Field("plain", &NilLists::Plain));
  }
};

TEST(Record, NullWhenEmptyWritesAnEmptyListAsNull) {
  EXPECT_EQ(EncodeCompact(EncodeRecord(NilLists{})), R"({"items":null,"names":null,"plain":[]})");
  NilLists filled{{{1, "a"}}, {"n"}, {"p"}};
  constexpr std::string_view kFilledLists =
      R"({"items":[{"count":1,"name":"a"}],"names":["n"],"plain":["p"]})";
  EXPECT_EQ(EncodeCompact(EncodeRecord(filled)), kFilledLists);
  auto back = DecodeRecord<NilLists>(Decode(kFilledLists).value());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EncodeCompact(EncodeRecord(*back)), kFilledLists);
  NilLists cleared = filled;
  // ReadRecord decodes into a record that already has values. The two nulls empty their lists,
  // while "plain", absent from the document, keeps its "p".
  ASSERT_TRUE(ReadRecord(Decode(R"({"items":null,"names":null})").value(), cleared));
  EXPECT_TRUE(cleared.Items.empty());
  EXPECT_EQ(EncodeCompact(EncodeRecord(cleared)), R"({"items":null,"names":null,"plain":["p"]})");
}

// One Go struct declared twice: `Spread` with every field inline, `Composed` with parts embedded
// at the start, in the middle (a part that itself embeds one) and at the end. Both carry the same
// Go names, so that not only their bytes but their error texts must be the same.
struct Head {
  std::string Kind;
  long long Wide = 0;
  long long Version = 2;  // written as 2, read back as Go's zero where absent

  static constexpr auto Fields() {
    return Record<Head>("Head", "test.Head", Field("kind", &Head::Kind),
                        Field("wide", &Head::Wide).Int64(), Field("version", &Head::Version));
  }
  static Head Zero() {
    Head h;
    h.Version = 0;
    return h;
  }
  bool operator==(const Head&) const = default;
};

// The part inside a part: Middle embeds it and Composed embeds Middle, so "pid" and "cgroup" come
// out two levels up, beside "id" and "count".
struct Core {
  unsigned long long Pid = 0;
  std::string Cgroup;

  static constexpr auto Fields() {
    return Record<Core>("Core", "test.Core", Field("pid", &Core::Pid),
                        Field("cgroup", &Core::Cgroup).OmitEmpty());
  }
  bool operator==(const Core&) const = default;
};

struct Middle {
  std::string Blob;
  Core Process;
  std::vector<std::string> Tags;
  std::optional<Leaf> Extra;

  static constexpr auto Fields() {
    // The embedded part sits between two fields so that its keys must land in the middle: blob,
    // pid, cgroup, tags, extra. The name "Middle" does not show in errors when this record is
    // itself embedded; a bad blob is then reported as "Spread.blob".
    return Record<Middle>("Middle", "test.Middle", Field("blob", &Middle::Blob).Base64(),
                          Embed(&Middle::Process), Field("tags", &Middle::Tags).NullWhenEmpty(),
                          Field("extra", &Middle::Extra));
  }
  // Needs operator== on Core and Leaf, since a defaulted comparison is deleted if a member cannot
  // be compared.
  bool operator==(const Middle&) const = default;
};

struct Tail {
  long long Schema = 1;
  std::string Note;
  std::vector<Leaf> Items;
  long long Soft = 0;
  std::string Hard;
  std::string Upper;  // "ID", beside the enclosing record's "id"

  static constexpr auto Fields() {
    return Record<Tail>("Tail", "test.Tail", Field("schema", &Tail::Schema).WriteOnly(),
                        Field("note", &Tail::Note).OmitEmpty(),
                        Field("items", &Tail::Items).OmitEmpty(),
                        Group<Tail>("limits", "tailLimits", "test.tailLimits",
                                    Field("soft", &Tail::Soft), Field("hard", &Tail::Hard)),
                        Field("ID", &Tail::Upper).OmitEmpty());
  }
  bool operator==(const Tail&) const = default;
};

struct Composed {
  Head Start;
  std::string ID;
  Middle Centre;
  long long Count = 0;
  Tail End;

  static constexpr auto Fields() {
    using C = Composed;
    // Each Embed() puts the part's keys at its own place in the table. The order must give the
    // same sequence as Spread's table: three keys from Start, "id", five from Centre, "count",
    // then those of End.
    return Record<C>("Spread", "test.Spread", Embed(&C::Start), Field("id", &C::ID),
                     Embed(&C::Centre), Field("count", &C::Count), Embed(&C::End));
  }
  bool operator==(const Composed&) const = default;
};

// The same Go struct with its first and last parts as base classes: their fields are the
// record's own, as Go's promoted fields are.
struct Promoted : Head, Tail {
  // Promoted declares no Zero() of its own, so the name Promoted::Zero finds Head's, which returns
  // a Head and not a whole Promoted. Fields() has to be declared here, since the two inherited
  // ones would be ambiguous.
  std::string ID;
  Middle Centre;
  long long Count = 0;

  static constexpr auto Fields() {
    using P = Promoted;
    // Placement in this table decides the key order, not the list of base classes: Tail is the
    // second base, but its keys come after "count".
    return Record<P>("Spread", "test.Spread", EmbedBase<Head>(), Field("id", &P::ID),
                     Embed(&P::Centre), Field("count", &P::Count), EmbedBase<Tail>());
  }
  bool operator==(const Promoted&) const = default;
};

// The inline form against which the other two are measured. Its members and table must follow any
// change to Head, Core, Middle or Tail.
struct Spread {
  std::string Kind;
  long long Wide = 0;
  long long Version = 2;
  std::string ID;
  std::string Blob;
  unsigned long long Pid = 0;
  std::string Cgroup;
  std::vector<std::string> Tags;
  std::optional<Leaf> Extra;
  long long Count = 0;
  long long Schema = 1;
  std::string Note;
  std::vector<Leaf> Items;
  long long Soft = 0;
  std::string Hard;
  std::string Upper;

  static constexpr auto Fields() {
    using S = Spread;
    return Record<S>("Spread", "test.Spread", Field("kind", &S::Kind),
                     Field("wide", &S::Wide).Int64(), Field("version", &S::Version),
                     Field("id", &S::ID), Field("blob", &S::Blob).Base64(), Field("pid", &S::Pid),
                     Field("cgroup", &S::Cgroup).OmitEmpty(),
                     Field("tags", &S::Tags).NullWhenEmpty(), Field("extra", &S::Extra),
                     Field("count", &S::Count), Field("schema", &S::Schema).WriteOnly(),
                     Field("note", &S::Note).OmitEmpty(), Field("items", &S::Items).OmitEmpty(),
                     Group<S>("limits", "tailLimits", "test.tailLimits", Field("soft", &S::Soft),
                              Field("hard", &S::Hard)),
                     Field("ID", &S::Upper).OmitEmpty());
  }
  // Has to agree with Head::Zero(), as Version is this record's own field here. Otherwise "{}"
  // would give version 2 in this form and 0 in the others.
  static Spread Zero() {
    Spread s;
    s.Version = 0;
    return s;
  }
};

// Version is 2 because a fresh C++ record is written, not a decoded one. "cgroup", "note", "items"
// and "ID" are missing as empty marked fields, and the empty "tags" is null.
constexpr std::string_view kSpreadDefault =
    R"({"kind":"","wide":0,"version":2,"id":"","blob":"","pid":0,"tags":null,"extra":null,)"
    R"("count":0,"schema":1,"limits":{"soft":0,"hard":""}})";
constexpr std::string_view kSpreadFilled =
    R"({"kind":"k","wide":-9223372036854775808,"version":3,"id":"i","blob":"AP8=","pid":7,)"
    R"("cgroup":"/c","tags":["t"],"extra":{"count":1,"name":"e"},"count":5,"schema":1,)"
    R"("note":"n","items":[{"count":2},{"count":3,"name":"x"}],"limits":{"soft":4,"hard":"h"},)"
    R"("ID":"U"})";

Spread spreadFilled() {
  Spread s;
  s.Kind = "k";
  // The smallest 64-bit value is built by subtraction because 9223372036854775808 does not fit a
  // long long, and the minus sign is applied only after the literal is read.
  s.Wide = -9223372036854775807 - 1;
  s.Version = 3;
  s.ID = "i";
  s.Blob = std::string("\x00\xff", 2);
  s.Pid = 7;
  s.Cgroup = "/c";
  s.Tags = {"t"};
  s.Extra = Leaf{1, "e"};
  s.Count = 5;
  s.Note = "n";
  s.Items = {{2, ""}, {3, "x"}};
  s.Soft = 4;
  s.Hard = "h";
  s.Upper = "U";
  // Schema is not set above; the 1 in kSpreadFilled is its member default.
  return s;
}

TEST(RecordEmbed, WritesAnEmbeddedPartAsItsFieldsInline) {
  EXPECT_EQ(encode(Spread{}), kSpreadDefault);
  EXPECT_EQ(encode(Composed{}), kSpreadDefault);
  EXPECT_EQ(encode(spreadFilled()), kSpreadFilled);
  auto composed = DecodeRecordStrict<Composed>(Decode(kSpreadFilled).value());
  ASSERT_TRUE(composed) << composed.error().Message();
  EXPECT_EQ(encode(*composed), kSpreadFilled);
  // The top-level key "pid" has found its way through both embedded levels.
  EXPECT_EQ(composed->Centre.Process.Pid, 7u);
  EXPECT_EQ(composed->Centre.Blob, std::string("\x00\xff", 2));
  EXPECT_EQ(composed->End.Hard, "h");
  EXPECT_EQ(RecordKeys<Composed>(), RecordKeys<Spread>());

  // A part is compared and copied whole.
  Composed other = *composed;
  EXPECT_EQ(other, *composed);
  // Changes one member two levels down to show that the comparison reaches it; copying the part
  // back then restores equality.
  other.Centre.Process.Cgroup = "/d";
  EXPECT_NE(other, *composed);
  other.Centre.Process = composed->Centre.Process;
  EXPECT_EQ(other, *composed);
}

TEST(RecordEmbed, WritesABasePartAsItsFieldsInline) {
  EXPECT_EQ(encode(Promoted{}), kSpreadDefault);
  auto promoted = DecodeRecordStrict<Promoted>(Decode(kSpreadFilled).value());
  ASSERT_TRUE(promoted) << promoted.error().Message();
  EXPECT_EQ(encode(*promoted), kSpreadFilled);
  EXPECT_EQ(promoted->Kind, "k");  // a base part's field, reached as the record's own
  EXPECT_EQ(promoted->Version, 3);
  EXPECT_EQ(promoted->Hard, "h");
  EXPECT_EQ(promoted->Centre.Process.Pid, 7u);
  EXPECT_EQ(RecordKeys<Promoted>(), RecordKeys<Spread>());

  // Read where absent, a base part is its own zero value (Head's Zero(), not its C++ default).
  auto bare = DecodeRecord<Promoted>(Decode("{}").value());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Version, 0);
  // Schema is write-only and Tail has no Zero(), so the member default stays, unlike Version
  // above.
  EXPECT_EQ(bare->Schema, 1);

  // A base part is compared and copied whole.
  Promoted other = *promoted;
  // The cast assigns only the Tail part of the object and leaves Head and the record's own members
  // alone.
  static_cast<Tail&>(other) = Tail{};
  EXPECT_NE(other, *promoted);
  static_cast<Tail&>(other) = static_cast<const Tail&>(*promoted);
  EXPECT_EQ(other, *promoted);
}

// What each decoder makes of a document: the record it gives, written again, or its error.
template <typename R>
std::vector<std::string> outcomes(std::string_view doc, const R& filled) {
  auto show = [](const Result<R>& r) { return r ? encode(*r) : "error: " + r.error().Message(); };
  std::vector<std::string> out;
  // The order of the results matters: when the tree can be built, DecodeRecord's comes first and
  // DecodeRecordStrict's second, and the caller checks those two by index. The later entries are
  // compared only between the three forms.
  const Result<Json> tree = Decode(doc);
  if (tree) {
    out.push_back(show(DecodeRecord<R>(*tree)));
    out.push_back(show(DecodeRecordStrict<R>(*tree)));
    for (Unknown unknown : {Unknown::kIgnore, Unknown::kRefuse}) {
      // A new copy for each mode, because ReadRecord changes the record it is given. Starting from
      // filled values shows what absent keys and nulls leave in place.
      R into = filled;
      const Status read = ReadRecord(*tree, into, unknown);
      out.push_back(read ? encode(into) : "error: " + read.error().Message());
    }
  } else {
    out.push_back("error: " + tree.error().Message());
  }
  // These two take the text itself, so they run even when no tree could be built.
  out.push_back(show(ParseRecordStrict<R>(doc)));
  out.push_back(show(UnmarshalStrict<R>(doc)));
  return out;
}

TEST(RecordEmbed, DecodesAndFailsExactlyAsTheInlineForm) {
  // A default string_view is empty, and the loop below reads an empty expectation as "must
  // succeed".
  constexpr std::string_view kOk;
  struct Case {
    std::string_view doc;
    std::string_view lenient;  // DecodeRecord's error, or kOk
    std::string_view strict;   // DecodeRecordStrict's error, or kOk
  } cases[] = {
      {"{}", kOk, kOk},
      {"null", kOk, kOk},
      {"[]", "json: cannot unmarshal array into Go value of type test.Spread",
       "json: cannot unmarshal array into Go value of type test.Spread"},
      {R"({"id":"only"})", kOk, kOk},
      {kSpreadFilled, kOk, kOk},
      // Unknown keys: a part's member name and a group's keys are no keys at this level.
      {R"({"zzz":1,"pid":2,"aaa":3})", kOk, R"(json: unknown field "aaa")"},
      {R"({"Process":{"pid":1}})", kOk, R"(json: unknown field "Process")"},
      {R"({"kind":"k","soft":1})", kOk, R"(json: unknown field "soft")"},
      {R"({"limits":{"soft":1,"x":2}})", kOk, R"(json: unknown field "x")"},
      {R"({"extra":{"count":1,"y":1}})", kOk, R"(json: unknown field "y")"},
      {R"({"items":[{"count":1},{"z":1}]})", kOk, R"(json: unknown field "z")"},
      // Keys match letter case aside, the exact key first.
      {R"({"KIND":"a","Pid":4,"BLOB":"AP8=","Cgroup":"/c","LIMITS":{"SOFT":3},"Note":"n"})", kOk,
       kOk},
      {R"({"Kind":"folded","kind":"exact","CGROUP":"/f","cgroup":"/e"})", kOk, kOk},
      {R"({"ID":"upper","id":"lower"})", kOk, kOk},
      {R"({"Id":"folded"})", kOk, kOk},
      // Wrong kinds name the record the part is embedded in, as Go names a promoted field.
      {R"({"kind":1})",
       "json: cannot unmarshal number into Go struct field Spread.kind of type string",
       "json: cannot unmarshal number into Go struct field Spread.kind of type string"},
      {R"({"wide":"1"})",
       "json: cannot unmarshal string into Go struct field Spread.wide of type int64",
       "json: cannot unmarshal string into Go struct field Spread.wide of type int64"},
      {R"({"blob":5})",
       "json: cannot unmarshal number into Go struct field Spread.blob of type []uint8",
       "json: cannot unmarshal number into Go struct field Spread.blob of type []uint8"},
      {R"({"blob":"A!=="})", "illegal base64 data at input byte 1",
       "illegal base64 data at input byte 1"},
      {R"({"PID":-1})",
       "json: cannot unmarshal number -1 into Go struct field Spread.pid of type uint64",
       "json: cannot unmarshal number -1 into Go struct field Spread.pid of type uint64"},
      {R"({"cgroup":[]})",
       "json: cannot unmarshal array into Go struct field Spread.cgroup of type string",
       "json: cannot unmarshal array into Go struct field Spread.cgroup of type string"},
      {R"({"tags":{}})",
       "json: cannot unmarshal object into Go struct field Spread.tags of type []string",
       "json: cannot unmarshal object into Go struct field Spread.tags of type []string"},
      {R"({"extra":{"count":"1"}})",
       "json: cannot unmarshal string into Go struct field leaf.extra.count of type uint64",
       "json: cannot unmarshal string into Go struct field leaf.extra.count of type uint64"},
      {R"({"items":[7]})",
       "json: cannot unmarshal number into Go struct field Spread.items of type test.leaf",
       "json: cannot unmarshal number into Go struct field Spread.items of type test.leaf"},
      {R"({"limits":[]})",
       "json: cannot unmarshal array into Go struct field Spread.limits of type test.tailLimits",
       "json: cannot unmarshal array into Go struct field Spread.limits of type test.tailLimits"},
      {R"({"limits":{"hard":1}})",
       "json: cannot unmarshal number into Go struct field tailLimits.limits.hard of type string",
       "json: cannot unmarshal number into Go struct field tailLimits.limits.hard of type string"},
      // The first mismatch in table order, across the parts.
      {R"({"note":1,"count":true,"pid":"x"})",
       "json: cannot unmarshal string into Go struct field Spread.pid of type uint64",
       "json: cannot unmarshal string into Go struct field Spread.pid of type uint64"},
      // A part's write-only field is known and not read.
      {R"({"schema":"any"})", kOk, kOk},
      // Null leaves a plain value and empties a list, inside parts as beside them.
      {R"({"kind":null,"pid":null,"tags":null,"extra":null,"items":null,"limits":null})", kOk, kOk},
      // Repeated keys: member by member, the last decides and lists decode into what was there.
      {R"({"items":[{"count":1},{"count":2}],"items":[{"name":"a"}],"items":[{},{}],)"
       R"("pid":1,"Pid":2})",
       kOk, kOk},
  };
  // The three records hold the same values in different layouts. ReadRecord decodes over them, so
  // any difference in the starting values would show up as a false difference in the results.
  const Spread spread = spreadFilled();
  const Composed composed = DecodeRecord<Composed>(Decode(kSpreadFilled).value()).value();
  const Promoted promoted = DecodeRecord<Promoted>(Decode(kSpreadFilled).value()).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::vector<std::string> inline_form = outcomes(c.doc, spread);
    EXPECT_EQ(outcomes(c.doc, composed), inline_form);
    EXPECT_EQ(outcomes(c.doc, promoted), inline_form);
    // Guards the indexing below, which reads the first two entries.
    ASSERT_GE(inline_form.size(), 2u);
    const std::string_view expected[] = {c.lenient, c.strict};
    for (size_t i = 0; i < 2; ++i) {
      if (expected[i].empty()) {
        EXPECT_FALSE(inline_form[i].starts_with("error: ")) << inline_form[i];
      } else {
        EXPECT_EQ(inline_form[i], "error: " + std::string(expected[i]));
      }
    }
  }
}

// A part's key beside the same key would be hidden by Go; the table refuses it at compile time.
struct Clash {
  std::string Kind;
  Head Start;
  static constexpr auto Fields() {
    // "kind" appears twice once Head's fields are put inline, as the record's own key and as the
    // part's.
    return Record<Clash>("Clash", "test.Clash", Field("kind", &Clash::Kind), Embed(&Clash::Start));
  }
};
// Reading the constant for a clashing table does not itself stop the build, which is what lets the
// false result be asserted here.
static_assert(!record_detail::kKeysDistinct<Clash>);
// Composed has both "id" and "ID", so keys that differ only in letter case count as distinct.
static_assert(record_detail::kKeysDistinct<Composed>);

struct BaseClash : Head {
  // The C++ name differs from Head's Kind on purpose in the sense that matters here: it is the
  // JSON key "kind" that is repeated, not the member name.
  std::string Other;
  static constexpr auto Fields() {
    return Record<BaseClash>("BaseClash", "test.BaseClash", Field("kind", &BaseClash::Other),
                             EmbedBase<Head>());
  }
};
static_assert(!record_detail::kKeysDistinct<BaseClash>);
static_assert(record_detail::kKeysDistinct<Promoted>);

}  // namespace
}  // namespace harbex::sys
