// One field table per record, from which its JSON encoder and decoders are derived.
//
// A record lists its fields once, in the order Go's encoding/json writes them (the order of the
// Go struct), in a static member function `Fields()`:
//
//   struct HostReleaseRecord {
//     unsigned long long Sequence = 0;
//     std::string Version;
//     static constexpr auto Fields() {
//       return sys::Record<HostReleaseRecord>(
//           "HostReleaseRecord", "host.HostReleaseRecord",
//           sys::Field("sequence", &HostReleaseRecord::Sequence),
//           sys::Field("version", &HostReleaseRecord::Version).OmitEmpty());
//     }
//   };
//
// The first name is the Go struct name that type-mismatch texts carry ("Go struct field
// HostReleaseRecord.sequence"), the second the Go type that a value of the wrong kind is named by
// ("into Go value of type host.HostReleaseRecord").
//
// What a member's C++ type means:
//   std::string, bool         Go string, bool
//   long long                 Go int (.Int64() for int64), named so in mismatch texts
//   unsigned long long        Go uint64;  unsigned int: Go uint32;  double: Go float64
//   std::vector<std::string>  Go []string;  std::map<std::string, std::string>: map[string]string
//   a record (has Fields())   a nested object, decoded with its path from the top
//   std::vector<record>       a list of nested objects
//   std::optional<T>          Go *T: null when absent (or left out with .OmitEmpty())
// A std::string marked .Base64() is a Go []byte (base64 text).
// A list marked .NullWhenEmpty() is written null when empty, as Go writes a nil slice (the
// record's zero value); a null read back is the empty list again.
//
// A part several records share is declared once, as a record of its own, and embedded as Go
// embeds a struct: sys::Embed(&R::member) writes and reads the part's keys at the embedding
// record's level, in the embed's place in the table, exactly as if the part's field specs (with
// their own rules) stood there, so moving fields into a part changes no byte and no error text.
//
//   struct RuntimeIdentity {
//     long long HostPID = 0;
//     std::string Cgroup;
//     bool operator==(const RuntimeIdentity&) const = default;
//     static constexpr auto Fields() {
//       return sys::Record<RuntimeIdentity>(
//           "RuntimeIdentity", "host.RuntimeIdentity",
//           sys::Field("host_pid", &RuntimeIdentity::HostPID),
//           sys::Field("cgroup", &RuntimeIdentity::Cgroup).OmitEmpty());
//     }
//   };
//   struct HealthRecord {
//     long long Schema = 1;
//     RuntimeIdentity Identity;  // copied and compared whole
//     std::string Phase;
//     static constexpr auto Fields() {
//       return sys::Record<HealthRecord>(
//           "HealthRecord", "host.HealthRecord", sys::Field("schema", &HealthRecord::Schema),
//           sys::Embed(&HealthRecord::Identity), sys::Field("phase", &HealthRecord::Phase));
//     }
//   };
//
// writes {"schema":1,"host_pid":7,"cgroup":"/x","phase":"up"}; "host_pid" is a key of
// HealthRecord to both decoders, and a mismatch there is "Go struct field HealthRecord.host_pid",
// as Go names a promoted field. The part's own names serve only where it is written alone. A part
// may embed a part and hold a group; a key named twice at one level (a part's key beside the same
// key) fails to compile, since Go would hide one of them.
//
// Where callers should reach a part's fields as the record's own, as Go's promoted fields are
// reached (`record.HostPID`), the part is a base class of the record and sys::EmbedBase<Part>()
// takes its place in the table, with the same effect on bytes and texts as sys::Embed:
//
//   struct HealthRecord : RuntimeIdentity {
//     long long Schema = 1;
//     static constexpr auto Fields() {
//       return sys::Record<HealthRecord>("HealthRecord", "host.HealthRecord",
//                                        sys::Field("schema", &HealthRecord::Schema),
//                                        sys::EmbedBase<RuntimeIdentity>());
//     }
//   };
//
// A record made so declares its own Fields() (a base's would otherwise stand for it, which fails
// to compile) and its own Zero() where it needs one; a base's Zero() is used for the base only.
//
// Encoding writes every field in table order; .OmitEmpty() leaves a field out when it is Go's
// "empty" (false, 0, "", an empty list or map, an absent optional; a nested record never is).
// Decoding follows Go's Unmarshal: keys matched as FindField does, an absent key or null leaves
// the field as it is, a value of the wrong kind fails with Go's text naming the innermost record
// and the dotted path from the top ("HostReleaseRecord.desired.sequence"). Go reports the first
// mismatch in document order, these decoders the first in table order. The strict decoder also
// refuses an unknown key at every level (Go's DisallowUnknownFields).
//
// UnmarshalStrict decodes as Go's json.Decoder with DisallowUnknownFields decodes one document
// into a fresh record: member by member in document order, so that what a decoded tree has lost
// still counts (see there).
//
// Decoding starts from the record Go decodes into: its zero value. A record whose C++ defaults are
// the values it is written with (schema 1) and whose readers must see Go's zero when a key is
// absent declares `static T Zero()`; any other record starts from T{} with each embedded part at
// its own zero value.
#pragma once

#include <any>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sys/base64.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::sys {

template <typename T>
concept RecordType = requires {
  T::Fields();
};

// How one field is written and read, beside its key and member.
struct FieldRules {
  bool omit_empty = false;  // left out when empty
  bool int64 = false;       // a long long named "int64" rather than "int"
  bool base64 = false;      // a std::string held as Go []byte
  bool write_only = false;  // written, known to the strict decoder, read by the record's own rule
  bool null_empty = false;  // an empty list written as null (Go's nil slice), not []
};

template <typename T, typename M>
struct FieldSpec {
  std::string_view key;
  M T::*member;
  FieldRules rules;

  constexpr FieldSpec OmitEmpty() const { return with(&FieldRules::omit_empty); }
  constexpr FieldSpec Int64() const { return with(&FieldRules::int64); }
  constexpr FieldSpec Base64() const { return with(&FieldRules::base64); }
  constexpr FieldSpec WriteOnly() const { return with(&FieldRules::write_only); }
  constexpr FieldSpec NullWhenEmpty() const { return with(&FieldRules::null_empty); }

 private:
  constexpr FieldSpec with(bool FieldRules::*flag) const {
    FieldSpec f = *this;
    f.rules.*flag = true;
    return f;
  }
};

template <typename T, typename M>
constexpr FieldSpec<T, M> Field(std::string_view key, M T::*member) {
  return {key, member, {}};
}

// A nested object whose fields are members of the enclosing record itself: the C++ record keeps
// them flat while the file nests them under `key` (a Go struct field of struct type `name`).
template <typename T, typename... F>
struct GroupSpec {
  std::string_view key;
  std::string_view name;
  std::string_view go_type;
  std::tuple<F...> fields;
};

template <typename T, typename... F>
constexpr GroupSpec<T, F...> Group(std::string_view key, std::string_view name,
                                   std::string_view go_type, F... fields) {
  return {key, name, go_type, {fields...}};
}

// A member that is itself a record, embedded as Go embeds a struct: its keys sit at the enclosing
// record's level, in this place of the table, encoded and decoded exactly as if its field specs
// (with their own rules) were written here. A mismatch names the enclosing record, as Go names a
// promoted field by the outer struct; the embedded record's own names are not used.
template <typename T, typename M>
struct EmbedSpec {
  using Member = M;
  M T::*member;
};

template <typename T, typename M>
constexpr EmbedSpec<T, M> Embed(M T::*member) {
  static_assert(RecordType<M>, "sys::Embed takes a member that is itself a record (has Fields())");
  return {member};
}

// A base class that is itself a record, embedded as sys::Embed embeds a member: its keys sit at
// the enclosing record's level, in this place of the table, with its own field specs and rules.
// Its members are the enclosing record's own, as Go promotes an embedded struct's fields.
template <typename B>
struct EmbedBaseSpec {
  using Member = B;
};

template <typename B>
constexpr EmbedBaseSpec<B> EmbedBase() {
  static_assert(RecordType<B>, "sys::EmbedBase takes a base that is itself a record");
  return {};
}

template <typename T, typename... F>
struct RecordSpec {
  std::string_view name;
  std::string_view go_type;
  std::tuple<F...> fields;
};

template <typename T, typename... F>
constexpr RecordSpec<T, F...> Record(std::string_view name, std::string_view go_type, F... fields) {
  return {name, go_type, {fields...}};
}

enum class Unknown { kIgnore, kRefuse };

namespace record_detail {

template <typename>
inline constexpr bool kIsOptional = false;
template <typename U>
inline constexpr bool kIsOptional<std::optional<U>> = true;

template <typename>
inline constexpr bool kIsRecordList = false;
template <RecordType U>
inline constexpr bool kIsRecordList<std::vector<U>> = true;

template <typename>
inline constexpr bool kIsGroup = false;
template <typename T, typename... F>
inline constexpr bool kIsGroup<GroupSpec<T, F...>> = true;

template <typename>
inline constexpr bool kIsEmbed = false;
template <typename T, typename M>
inline constexpr bool kIsEmbed<EmbedSpec<T, M>> = true;

template <typename>
inline constexpr bool kIsEmbedBase = false;
template <typename B>
inline constexpr bool kIsEmbedBase<EmbedBaseSpec<B>> = true;

// The record a table is for.
template <typename>
struct TableRecord;
template <typename T, typename... F>
struct TableRecord<RecordSpec<T, F...>> {
  using type = T;
};

template <RecordType T>
constexpr auto tableOf();

// Visits the field specs a table gives at one object level, in table order, an embedded record's
// specs in its place (and so on down), each with the record whose members it names: `holder`
// points at the record the table is for, or is nullptr where only the specs are wanted. Stops at
// the first visit that returns false; returns whether none did.
template <typename Fields, typename Holder, typename Visit>
constexpr bool forEachField(const Fields& fields, Holder holder, Visit& visit) {
  return std::apply(
      [&](const auto&... f) {
        return ([&](const auto& field) -> bool {
          using Spec = std::decay_t<decltype(field)>;
          if constexpr (kIsEmbed<Spec>) {
            const auto& inner = tableOf<typename Spec::Member>().fields;
            if constexpr (std::is_null_pointer_v<Holder>) {
              return forEachField(inner, nullptr, visit);
            } else {
              return forEachField(inner, &(holder->*field.member), visit);
            }
          } else if constexpr (kIsEmbedBase<Spec>) {
            using Base = typename Spec::Member;
            const auto& inner = tableOf<Base>().fields;
            if constexpr (std::is_null_pointer_v<Holder>) {
              return forEachField(inner, nullptr, visit);
            } else if constexpr (std::is_const_v<std::remove_pointer_t<Holder>>) {
              return forEachField(inner, static_cast<const Base*>(holder), visit);
            } else {
              return forEachField(inner, static_cast<Base*>(holder), visit);
            }
          } else {
            return visit(field, holder);
          }
        }(f) && ...);
      },
      fields);
}

template <typename Fields>
constexpr std::vector<std::string_view> keysOf(const Fields& fields) {
  std::vector<std::string_view> keys;
  auto visit = [&](const auto& field, std::nullptr_t) {
    keys.push_back(field.key);
    return true;
  };
  forEachField(fields, nullptr, visit);
  return keys;
}

// No key is named twice at one level of the table, nor inside a group. Go hides a promoted field
// that collides with another (or both), which the flat table could not follow.
template <typename Fields>
constexpr bool keysDistinct(const Fields& fields) {
  const std::vector<std::string_view> keys = keysOf(fields);
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  bool groups = true;
  auto visit = [&](const auto& field, std::nullptr_t) {
    if constexpr (kIsGroup<std::decay_t<decltype(field)>>) groups = keysDistinct(field.fields);
    return groups;
  };
  forEachField(fields, nullptr, visit);
  return groups;
}

template <RecordType T>
inline constexpr bool kKeysDistinct = keysDistinct(T::Fields().fields);

// The record's table, every use of which is checked for a key named twice.
template <RecordType T>
constexpr auto tableOf() {
  static_assert(std::is_same_v<typename TableRecord<decltype(T::Fields())>::type, T>,
                "a record declares its own Fields(): a base's table would stand for it");
  static_assert(kKeysDistinct<T>,
                "a record's table names a key twice (an embedded record's key beside the same "
                "key?): Go would hide one of them");
  return T::Fields();
}

template <typename T>
T zeroOf();

// An embedded record starts from its own zero value (its Zero() where it declares one).
template <typename T, typename Fields>
void zeroEmbeds(const Fields& fields, T& record) {
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& field) {
              using Spec = std::decay_t<decltype(field)>;
              if constexpr (kIsEmbed<Spec>) {
                record.*field.member = zeroOf<typename Spec::Member>();
              } else if constexpr (kIsEmbedBase<Spec>) {
                using Base = typename Spec::Member;
                static_cast<Base&>(record) = zeroOf<Base>();
              } else if constexpr (kIsGroup<Spec>) {
                zeroEmbeds(field.fields, record);
              }
            }(f),
            ...);
      },
      fields);
}

template <typename T>
T zeroOf() {
  // A Zero() a base declares gives the base, not T.
  if constexpr (requires {
                  { T::Zero() } -> std::same_as<T>;
                }) {
    return T::Zero();
  } else {
    T out{};
    if constexpr (RecordType<T>) zeroEmbeds(tableOf<T>().fields, out);
    return out;
  }
}

// The field a reader looks up: the last segment of a dotted path.
inline std::string_view lastSegment(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

inline std::string childPath(std::string_view path, std::string_view key) {
  std::string out(path);
  if (!out.empty()) out.push_back('.');
  out += key;
  return out;
}

template <typename M>
bool isEmpty(const M& v) {
  if constexpr (kIsOptional<M>) {
    return !v.has_value();
  } else if constexpr (RecordType<M>) {
    return false;
  } else if constexpr (std::is_same_v<M, std::string> || kIsRecordList<M> ||
                       std::is_same_v<M, std::vector<std::string>> ||
                       std::is_same_v<M, std::map<std::string, std::string>>) {
    return v.empty();
  } else {
    return v == M{};
  }
}

template <typename T, typename Fields>
void encodeFields(const Fields& fields, const T& record, Json& out);

template <typename M>
Json encodeValue(const M& v, const FieldRules& rules) {
  if constexpr (kIsOptional<M>) {
    return v ? encodeValue(*v, rules) : Json(nullptr);
  } else if constexpr (RecordType<M>) {
    Json out = Json::object();
    encodeFields(tableOf<M>().fields, v, out);
    return out;
  } else if constexpr (kIsRecordList<M> || std::is_same_v<M, std::vector<std::string>>) {
    if (rules.null_empty && v.empty()) return Json(nullptr);
    Json out = Json::array();
    for (const auto& e : v) out.push_back(encodeValue(e, rules));
    return out;
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    // std::map iterates in byte order, the order Go writes a map's keys in.
    Json out = Json::object();
    for (const auto& [k, e] : v) out[k] = e;
    return out;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return rules.base64 ? Json(Base64Encode(v)) : Json(v);
  } else {
    static_assert(std::is_same_v<M, bool> || std::is_same_v<M, long long> ||
                      std::is_same_v<M, unsigned long long> || std::is_same_v<M, unsigned int> ||
                      std::is_same_v<M, double>,
                  "a record field of a type the tables do not know");
    return Json(v);
  }
}

template <typename T, typename Fields>
void encodeFields(const Fields& fields, const T& record, Json& out) {
  auto visit = [&](const auto& field, const auto* holder) {
    if constexpr (kIsGroup<std::decay_t<decltype(field)>>) {
      Json group = Json::object();
      encodeFields(field.fields, *holder, group);
      out[std::string(field.key)] = std::move(group);
    } else {
      const auto& v = holder->*field.member;
      if (!field.rules.omit_empty || !isEmpty(v)) {
        out[std::string(field.key)] = encodeValue(v, field.rules);
      }
    }
    return true;
  };
  forEachField(fields, &record, visit);
}

template <typename T, typename Fields>
Status decodeFields(const Fields& fields, const Json& object, std::string_view type,
                    std::string_view path, T& record, Unknown unknown);

// A nested record found at `path` (an object), decoded from its zero value into `out`.
template <RecordType R>
Status decodeNested(const Json& object, std::string_view path, R& out, Unknown unknown) {
  R fresh = zeroOf<R>();
  HX_TRY(decodeFields(tableOf<R>().fields, object, tableOf<R>().name, path, fresh, unknown));
  out = std::move(fresh);
  return Ok();
}

template <typename M>
Status decodeValue(const Json& object, std::string_view type, std::string_view path, M& out,
                   const FieldRules& rules, Unknown unknown) {
  if constexpr (kIsOptional<M>) {
    using U = typename M::value_type;
    const Json* v = FindField(object, lastSegment(path));
    if (v == nullptr || v->is_null()) return Ok();
    U value = zeroOf<U>();
    HX_TRY(decodeValue(object, type, path, value, rules, unknown));
    out = std::move(value);
    return Ok();
  } else if constexpr (RecordType<M>) {
    const Json* v = HX_TRY(ReadObject(object, type, path, tableOf<M>().go_type));
    if (v == nullptr) return Ok();
    return decodeNested(*v, path, out, unknown);
  } else if constexpr (kIsRecordList<M>) {
    using U = typename M::value_type;
    const std::string list_type = "[]" + std::string(tableOf<U>().go_type);
    const Json* v = FindField(object, lastSegment(path));
    if (v != nullptr && v->is_null()) out.clear();  // Go sets a nil slice
    v = HX_TRY(ReadArray(object, type, path, list_type));
    if (v == nullptr) return Ok();
    M list;
    for (const Json& element : *v) {
      HX_TRY(RequireElementObject(element, type, path, tableOf<U>().go_type));
      U item = zeroOf<U>();
      if (element.is_object()) HX_TRY(decodeNested(element, path, item, unknown));
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return Ok();
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    bool present = false;
    return ReadStringList(object, type, path, out, present);
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    bool present = false;
    return ReadStringMap(object, type, path, out, present);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return rules.base64 ? ReadBytes(object, type, path, out) : ReadString(object, type, path, out);
  } else if constexpr (std::is_same_v<M, bool>) {
    return ReadBool(object, type, path, out);
  } else if constexpr (std::is_same_v<M, long long>) {
    return rules.int64 ? ReadInt64(object, type, path, out) : ReadInt(object, type, path, out);
  } else if constexpr (std::is_same_v<M, unsigned long long>) {
    return ReadUint64(object, type, path, out);
  } else if constexpr (std::is_same_v<M, unsigned int>) {
    return ReadUint32(object, type, path, out);
  } else {
    static_assert(std::is_same_v<M, double>, "a record field of a type the tables do not know");
    return ReadDouble(object, type, path, out);
  }
}

template <typename T, typename Field>
Status decodeField(const Field& field, const Json& object, std::string_view type,
                   std::string_view path, T& record, Unknown unknown) {
  const std::string at = childPath(path, field.key);
  if constexpr (kIsGroup<Field>) {
    const Json* v = HX_TRY(ReadObject(object, type, at, field.go_type));
    if (v == nullptr) return Ok();
    return decodeFields(field.fields, *v, field.name, at, record, unknown);
  } else {
    if (field.rules.write_only) return Ok();
    return decodeValue(object, type, at, record.*field.member, field.rules, unknown);
  }
}

template <typename T, typename Fields>
Status decodeFields(const Fields& fields, const Json& object, std::string_view type,
                    std::string_view path, T& record, Unknown unknown) {
  if (unknown == Unknown::kRefuse) HX_TRY(RefuseUnknownKeys(object, keysOf(fields)));
  Status status = Ok();
  // Stops at the first failure, as the fields are read in table order.
  auto visit = [&](const auto& field, auto* holder) {
    status = decodeField(field, object, type, path, *holder, unknown);
    return status.has_value();
  };
  forEachField(fields, &record, visit);
  return status;
}

// ---- Go's member-by-member decoding ----------------------------------------------------------
//
// A tree of DecodeInDocumentOrder is applied to the record one member at a time, as Go's decoder
// walks the text: of several keys that match one field (repeated, or differing in letter case)
// each is decoded in turn and so the last decides; a null leaves a plain value as it is but
// empties a pointer, list or map; an object decodes into the record or map an earlier member
// left; and a list decodes into the elements already there. Go keeps a slice's elements beyond
// a shorter list that replaced it in the slice's array, and a longer list after that decodes into
// them again; only null or an empty list gives a new slice. Those hidden elements are kept here
// by the list's place in the document ("RollbackTransitions[2]"), not by address, since the
// elements of a list move as it grows.
struct GoDecoding {
  Unknown unknown = Unknown::kRefuse;
  std::map<std::string, std::any> hidden;

  // The list or record at `place` was replaced: nothing it held can come back.
  void forget(const std::string& place) {
    for (auto it = hidden.lower_bound(place); it != hidden.end();) {
      const std::string& key = it->first;
      if (!key.starts_with(place)) break;
      const bool inside =
          key.size() == place.size() || key[place.size()] == '[' || key[place.size()] == '.';
      it = inside ? hidden.erase(it) : std::next(it);
    }
  }
};

// A one-member object holding `value` under the field's key, for the typed readers: they give
// Go's type checks and texts.
inline Json alone(std::string_view path, const Json& value) {
  Json object = Json::object();
  object[std::string(lastSegment(path))] = value;
  return object;
}

inline std::string placeOf(std::string_view place, std::string_view key) {
  std::string out(place);
  if (!out.empty()) out.push_back('.');
  out += key;
  return out;
}

// The table index of the field a document key names: the exact key first, else one equal to
// it without regard to letter case; -1 for none.
template <typename Fields>
int matchField(const Fields& fields, std::string_view key) {
  int exact = -1;
  int folded = -1;
  int i = 0;
  auto visit = [&](const auto& field, std::nullptr_t) {
    if (exact < 0 && field.key == key) exact = i;
    if (folded < 0 && FieldKeyMatches(key, field.key)) folded = i;
    ++i;
    return true;
  };
  forEachField(fields, nullptr, visit);
  return exact >= 0 ? exact : folded;
}

template <typename T, typename Fields>
Status applyObject(const Fields& fields, const Json& object, std::string_view type,
                   std::string_view path, const std::string& place, T& record, GoDecoding& go);

template <typename M>
Status applyValue(const Json& v, std::string_view type, std::string_view path,
                  const std::string& place, M& out, const FieldRules& rules, GoDecoding& go);

// One list (Go slice) element by element, into the elements the slice already holds.
template <typename M>
Status applyList(const Json& v, std::string_view type, std::string_view path,
                 const std::string& place, M& out, GoDecoding& go) {
  using U = typename M::value_type;
  if (v.is_null() || (v.is_array() && v.empty())) {
    out.clear();
    go.forget(place);
    return Ok();
  }
  if (!v.is_array()) {
    if constexpr (RecordType<U>) {
      const std::string list_type = "[]" + std::string(tableOf<U>().go_type);
      if (auto checked = ReadArray(alone(path, v), type, path, list_type); !checked) {
        return std::unexpected(checked.error());
      }
    } else {
      std::vector<std::string> ignored;
      bool present = false;
      HX_TRY(ReadStringList(alone(path, v), type, path, ignored, present));
    }
    return Failf("json: cannot unmarshal into list field {}.{}", type, path);
  }
  M backing = std::move(out);
  if (auto it = go.hidden.find(place); it != go.hidden.end()) {
    M& tail = std::any_cast<M&>(it->second);
    for (auto& e : tail) backing.push_back(std::move(e));
    go.hidden.erase(it);
  }
  Status status = Ok();
  for (size_t i = 0; i < v.size() && status; ++i) {
    if (i >= backing.size()) backing.push_back(zeroOf<U>());
    const Json& element = v[i];
    if (element.is_null()) continue;  // Go leaves the element as it is
    if constexpr (RecordType<U>) {
      status = RequireElementObject(element, type, path, tableOf<U>().go_type);
      if (status) {
        status = applyObject(tableOf<U>().fields, element, tableOf<U>().name, path,
                             place + "[" + std::to_string(i) + "]", backing[i], go);
      }
    } else {
      status = ReadString(alone(path, element), type, path, backing[i]);
    }
  }
  if (!status) return status;
  if (backing.size() > v.size()) {
    go.hidden[place] = M(std::make_move_iterator(backing.begin() + v.size()),
                         std::make_move_iterator(backing.end()));
    backing.resize(v.size());
  }
  out = std::move(backing);
  return Ok();
}

template <typename M>
Status applyValue(const Json& v, std::string_view type, std::string_view path,
                  const std::string& place, M& out, const FieldRules& rules, GoDecoding& go) {
  if constexpr (kIsOptional<M>) {
    if (v.is_null()) {
      out.reset();
      go.forget(place);
      return Ok();
    }
    if (!out) out.emplace(zeroOf<typename M::value_type>());
    return applyValue(v, type, path, place, *out, rules, go);
  } else if constexpr (RecordType<M>) {
    if (v.is_null()) return Ok();
    if (auto checked = ReadObject(alone(path, v), type, path, tableOf<M>().go_type); !checked) {
      return std::unexpected(checked.error());
    }
    return applyObject(tableOf<M>().fields, v, tableOf<M>().name, path, place, out, go);
  } else if constexpr (kIsRecordList<M> || std::is_same_v<M, std::vector<std::string>>) {
    return applyList(v, type, path, place, out, go);
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    // Go adds the members to the map an earlier member left, in document order; null empties it.
    bool present = false;
    return ReadStringMap(alone(path, v), type, path, out, present);
  } else {
    // A plain value: null leaves it as it is, which the typed readers do too.
    return decodeValue(alone(path, v), type, path, out, rules, go.unknown);
  }
}

template <typename T, typename Field>
Status applyField(const Field& field, const Json& v, std::string_view type, std::string_view path,
                  const std::string& place, T& record, GoDecoding& go) {
  const std::string at = childPath(path, field.key);
  const std::string here = placeOf(place, field.key);
  if constexpr (kIsGroup<Field>) {
    if (v.is_null()) return Ok();
    if (auto checked = ReadObject(alone(at, v), type, at, field.go_type); !checked) {
      return std::unexpected(checked.error());
    }
    return applyObject(field.fields, v, field.name, at, here, record, go);
  } else {
    if (field.rules.write_only) return Ok();
    return applyValue(v, type, at, here, record.*field.member, field.rules, go);
  }
}

template <typename T, typename Fields>
Status applyObject(const Fields& fields, const Json& object, std::string_view type,
                   std::string_view path, const std::string& place, T& record, GoDecoding& go) {
  for (const auto& [key, value] : object.items()) {
    const int index = matchField(fields, key);
    if (index < 0) {
      if (go.unknown == Unknown::kRefuse) {
        return Failf("json: unknown field {}", EncodeString(key));
      }
      continue;
    }
    Status status = Ok();
    int i = 0;
    auto visit = [&](const auto& field, auto* holder) {
      if (i++ != index) return true;
      status = applyField(field, value, type, path, place, *holder, go);
      return false;
    };
    forEachField(fields, &record, visit);
    HX_TRY(std::move(status));
  }
  return Ok();
}

}  // namespace record_detail

// The record as Go's encoding/json writes it: every field in table order, empty ones left out
// where the table says so.
template <RecordType T>
Json EncodeRecord(const T& record) {
  Json out = Json::object();
  record_detail::encodeFields(record_detail::tableOf<T>().fields, record, out);
  return out;
}

// The record's top-level keys in table order, an embedded part's keys in its place.
template <RecordType T>
std::vector<std::string_view> RecordKeys() {
  return record_detail::keysOf(record_detail::tableOf<T>().fields);
}

// Decodes `value` into `out` as Go's Unmarshal into an existing record does: an object or null
// (which changes nothing), any other kind is "json: cannot unmarshal array into Go value of type
// host.T".
template <RecordType T>
Status ReadRecord(const Json& value, T& out, Unknown unknown = Unknown::kIgnore) {
  constexpr auto table = record_detail::tableOf<T>();
  HX_TRY(RequireObject(value, table.go_type));
  if (value.is_null()) return Ok();
  return record_detail::decodeFields(table.fields, value, table.name, "", out, unknown);
}

// The lenient decoder: unknown keys are ignored.
template <RecordType T>
Result<T> DecodeRecord(const Json& value) {
  T out = record_detail::zeroOf<T>();
  HX_TRY(ReadRecord(value, out));
  return out;
}

// The strict decoder: an unknown key at any level is `json: unknown field "k"`; at each level
// the first unknown key in sorted order is named (a decoded object has lost document order).
template <RecordType T>
Result<T> DecodeRecordStrict(const Json& value) {
  T out = record_detail::zeroOf<T>();
  HX_TRY(ReadRecord(value, out, Unknown::kRefuse));
  return out;
}

// The strict decoder over the file's bytes: exactly one JSON value (white space around it
// allowed), and a top-level unknown key named in document order, as Go names it.
template <RecordType T>
Result<T> ParseRecordStrict(std::string_view bytes) {
  const Json value = HX_TRY(Decode(bytes));
  if (value.is_object()) {
    const ScannedObject scanned = HX_TRY(ScanObject(bytes));
    HX_TRY(RefuseUnknownKeys(scanned, RecordKeys<T>()));
  }
  return DecodeRecordStrict<T>(value);
}

// The strict decoder as Go's json.Decoder with DisallowUnknownFields and a check that nothing
// but white space follows decodes a file: exactly one JSON value, an object (or null, which
// leaves the zero record), every member applied in document order (GoDecoding: the last of
// several keys for one field decides, repeated objects and lists decode into what the earlier
// ones left), and an unknown key at any level refused.
template <RecordType T>
Result<T> UnmarshalStrict(std::string_view bytes) {
  const Json value = HX_TRY(DecodeInDocumentOrder(bytes));
  constexpr auto table = record_detail::tableOf<T>();
  HX_TRY(RequireObject(value, table.go_type));
  T out = record_detail::zeroOf<T>();
  if (value.is_null()) return out;
  record_detail::GoDecoding go;
  HX_TRY(record_detail::applyObject(table.fields, value, table.name, "", "", out, go));
  return out;
}

}  // namespace harbex::sys
