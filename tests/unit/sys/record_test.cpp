#include "sys/record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harbex::sys {
namespace {

struct Leaf {
  unsigned long long Count = 0;
  std::string Name;

  static constexpr auto Fields() {
    return Record<Leaf>("leaf", "test.leaf", Field("count", &Leaf::Count),
                        Field("name", &Leaf::Name).OmitEmpty());
  }
};

struct Inner {
  long long Schema = 1;
  Leaf Item;
  std::vector<Leaf> Items;

  static constexpr auto Fields() {
    return Record<Inner>("Inner", "test.Inner", Field("schema", &Inner::Schema),
                         Field("item", &Inner::Item), Field("items", &Inner::Items).OmitEmpty());
  }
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
  long long Wide = 0;
  unsigned long long Big = 0;
  unsigned int Small = 0;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  std::string Bytes;
  std::optional<bool> Maybe;
  Inner Nested;
  std::optional<Inner> Pointer;
  std::string Note;
  long long Group1 = 0;
  std::string Group2;

  static constexpr auto Fields() {
    using O = Outer;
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

std::string encode(const Outer& o) { return EncodeCompact(EncodeRecord(o)); }

Outer filled() {
  Outer o;
  o.Text = "t<";
  o.Flag = true;
  o.Int = -3;
  o.Wide = 9223372036854775807;
  o.Big = 18446744073709551615ull;
  o.Small = 7;
  o.List = {"x", "y"};
  o.Map = {{"b", "2"}, {"a", "1"}};
  o.Bytes = std::string("\x00\xff", 2);
  o.Maybe = false;
  o.Nested.Item = {5, "five"};
  o.Nested.Items = {{1, ""}, {2, "two"}};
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
  EXPECT_EQ(encode(*back), kFilled);
  EXPECT_EQ(back->Bytes, o.Bytes);
  EXPECT_EQ(back->Map, o.Map);
  ASSERT_EQ(back->Nested.Items.size(), 2u);
  EXPECT_EQ(back->Nested.Items[1].Name, "two");
  EXPECT_EQ(back->Group2, "g");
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
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Schema, 0);
  auto outer =
      DecodeRecord<Outer>(Decode(R"({"pointer":{},"maybe":null,"TEXT":"folded"})").value());
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->Pointer);
  EXPECT_EQ(outer->Pointer->Schema, 0);
  EXPECT_FALSE(outer->Maybe);
  EXPECT_EQ(outer->Text, "folded");  // keys match as Go matches them, letter case aside
  EXPECT_TRUE(DecodeRecord<Outer>(Json(nullptr)));
  auto array = DecodeRecord<Outer>(Decode("[]").value());
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().Message(),
            "json: cannot unmarshal array into Go value of type test.Outer");
}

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
  EXPECT_FALSE(ParseRecordStrict<Outer>(R"({"text":"a"} {})"));
  EXPECT_TRUE(ParseRecordStrict<Outer>(std::string(kFilled) + "\n"));
  EXPECT_TRUE(ParseRecordStrict<Outer>(R"({"TEXT":"a","Nested":{"Schema":1}})"));
}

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
    EXPECT_TRUE(message.ends_with(std::string(" into Go struct field ") + std::string(c.error)))
        << message;
  }
  // The value is named as Go names it.
  EXPECT_EQ(DecodeRecord<Outer>(Decode(R"({"big":-1})").value()).error().Message(),
            "json: cannot unmarshal number -1 into Go struct field Outer.big of type uint64");
  EXPECT_EQ(DecodeRecord<Outer>(Decode(R"({"bytes":"A!=="})").value()).error().Message(),
            "illegal base64 data at input byte 1");
}

TEST(Record, FirstMismatchInTableOrderWins) {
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
  auto read = DecodeRecordStrict<Identity>(Decode(R"({"schema":"any","id":"a"})").value());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Schema, 1);
  EXPECT_EQ(EncodeCompact(EncodeRecord(*read)), R"({"schema":1,"id":"a"})");
}

// Lists whose empty value is Go's nil slice: written null, and a null read back empties them.
struct NilLists {
  std::vector<Leaf> Items;
  std::vector<std::string> Names;
  std::vector<std::string> Plain;

  static constexpr auto Fields() {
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
  ASSERT_TRUE(ReadRecord(Decode(R"({"items":null,"names":null})").value(), cleared));
  EXPECT_TRUE(cleared.Items.empty());
  EXPECT_EQ(EncodeCompact(EncodeRecord(cleared)), R"({"items":null,"names":null,"plain":["p"]})");
}

}  // namespace
}  // namespace harbex::sys
