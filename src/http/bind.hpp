// Binding of a JSON request body into a record: member types checked, required
// members present and non-empty, with the texts clients of this API know:
//   Key: 'PresignPhotoRequest.Filename' Error:Field validation for 'Filename' failed on the 'required' tag
// (one line per failing member, joined by line breaks).
//
// A route's input record is declared once, as a JsonInput: its members (member
// pointer, field name, JSON name, required, an item bound), its body limit. The
// declaration is the decoder and the RecordSpec the API document describes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace tw::http {

// OptionalBool: a boolean or null, where absent and null stay apart from false.
enum class FieldType { String, Int64, Float64, Bool, OptionalBool, Object, Array, StringArray, Any };

struct FieldSpec {
  std::string_view field;  // the record member's name, e.g. "Filename"
  std::string_view json;   // its JSON key, e.g. "filename"
  FieldType type = FieldType::String;
  bool required = false;   // present and not the zero value ("" / 0 / false / null)
  // More of the member's schema in the API document (a JSON object's text, e.g.
  // its items), where its type alone does not say what its reader accepts.
  std::string_view schema = {};
  // An array's most items with the default settings (0: unbounded); the bound in
  // force is the setting the member's declaration names.
  std::size_t maxItems = 0;
};

struct RecordSpec {
  std::string_view name;  // e.g. "PresignPhotoRequest"
  std::vector<FieldSpec> fields;
};

// The refusal of an array member holding more items than its bound allows.
Error TooManyItems(std::string_view json, std::size_t items, std::size_t max);

// Parses and checks body against spec. The result is the body's object with every
// declared member present (absent or null ones set to their zero value); members
// not declared are dropped.
Result<Json> BindJSON(std::string_view body, const RecordSpec& spec);

// ---- declared input records ----

enum class Need { Optional, Required };

// One member of a declared record: what the binder checks, and how the bound
// value is stored into the record.
template <class R>
struct Member {
  FieldSpec spec;
  Status (*store)(R& into, const Json& bound);
  // The setting bounding an array member's items (null: unbounded).
  std::int64_t Config::*items = nullptr;
};

// The setting an array member's item count is bounded by, checked after the
// binder's checks and before the member's own reader.
struct ItemBound {
  std::int64_t Config::*setting = nullptr;
};

// How a bound value becomes a member of type M (the binder has checked its kind).
template <class M>
struct MemberKind;
template <>
struct MemberKind<std::string> {
  static constexpr FieldType type = FieldType::String;
  static std::string Read(const Json& v) { return v.get<std::string>(); }
};
template <>
struct MemberKind<std::int64_t> {
  static constexpr FieldType type = FieldType::Int64;
  static std::int64_t Read(const Json& v) { return v.get<std::int64_t>(); }
};
template <>
struct MemberKind<double> {
  static constexpr FieldType type = FieldType::Float64;
  static double Read(const Json& v) { return v.get<double>(); }
};
template <>
struct MemberKind<bool> {
  static constexpr FieldType type = FieldType::Bool;
  static bool Read(const Json& v) { return v.get<bool>(); }
};
template <>
struct MemberKind<std::optional<bool>> {
  static constexpr FieldType type = FieldType::OptionalBool;
  static std::optional<bool> Read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return v.get<bool>();
  }
};
template <>
struct MemberKind<std::vector<std::string>> {
  static constexpr FieldType type = FieldType::StringArray;
  // A null item reads as "".
  static std::vector<std::string> Read(const Json& v) {
    std::vector<std::string> out;
    if (v.is_array())
      for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    return out;
  }
};

template <class P>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
  using Record = R;
  using Type = M;
};

// The bound's value with the default settings, for the document (0: none).
inline std::size_t DefaultItems(ItemBound bound) {
  return bound.setting ? static_cast<std::size_t>(Config{}.*bound.setting) : 0;
}

// A member whose type says what the binder checks.
template <auto P>
Member<typename MemberOf<decltype(P)>::Record> Field(std::string_view field, std::string_view json,
                                                     Need need = Need::Optional, ItemBound bound = {}) {
  using R = typename MemberOf<decltype(P)>::Record;
  using M = typename MemberOf<decltype(P)>::Type;
  return {{field, json, MemberKind<M>::type, need == Need::Required, {}, DefaultItems(bound)},
          [](R& into, const Json& v) -> Status {
            into.*P = MemberKind<M>::Read(v);
            return {};
          },
          bound.setting};
}

// A member read by its own function, after the binder has checked it is of type
// (the kind the document states, with schema's details); its refusals keep
// read's texts.
template <auto P, auto read>
Member<typename MemberOf<decltype(P)>::Record> Field(std::string_view field, std::string_view json, FieldType type,
                                                     std::string_view schema, Need need = Need::Optional,
                                                     ItemBound bound = {}) {
  using R = typename MemberOf<decltype(P)>::Record;
  return {{field, json, type, need == Need::Required, schema, DefaultItems(bound)},
          [](R& into, const Json& v) -> Status {
            auto got = read(v);
            if (!got) return Fail(got.error());
            into.*P = std::move(*got);
            return {};
          },
          bound.setting};
}

// What a declaration's settings come to on one server: the body limit and each
// member's item bound (0: none), in the members' order.
struct InputLimits {
  std::size_t body = 0;
  std::vector<std::size_t> items;
};

// A route's input record: its members in order and the settings that limit its
// body and its array members' items.
template <class R>
class JsonInput {
 public:
  JsonInput(std::string_view name, std::int64_t Config::*limit, std::vector<Member<R>> members)
      : limit_(limit), members_(std::move(members)) {
    record_.name = name;
    for (const auto& m : members_) record_.fields.push_back(m.spec);
    defaults_ = Limits(Config{});
  }

  const RecordSpec& Record() const { return record_; }
  InputLimits Limits(const Config& cfg) const {
    InputLimits out{static_cast<std::size_t>(cfg.*limit_), {}};
    for (const auto& m : members_) out.items.push_back(m.items ? static_cast<std::size_t>(cfg.*m.items) : 0);
    return out;
  }

  // Decoded with the default settings' item bounds.
  Result<R> Decode(std::string_view body) const { return Decode(body, defaults_); }
  Result<R> Decode(std::string_view body, const InputLimits& limits) const {
    auto bound = BindJSON(body, record_);
    if (!bound) return Fail(bound.error());
    R out{};
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const Member<R>& m = members_[i];
      const Json& v = (*bound)[std::string(m.spec.json)];
      if (const std::size_t max = limits.items[i]; max && v.is_array() && v.size() > max)
        return Fail(TooManyItems(m.spec.json, v.size(), max));
      if (Status st = m.store(out, v); !st) return Fail(st.error());
    }
    return out;
  }

 private:
  RecordSpec record_;
  std::int64_t Config::*limit_;
  std::vector<Member<R>> members_;
  InputLimits defaults_;
};

// A declaration read against one server's settings: what a route's adapter decodes with.
template <class R>
class BoundInput {
 public:
  BoundInput(const JsonInput<R>& in, const Config& cfg) : in_(&in), limits_(in.Limits(cfg)) {}
  std::size_t BodyLimit() const { return limits_.body; }
  Result<R> operator()(std::string_view body) const { return in_->Decode(body, limits_); }

 private:
  const JsonInput<R>* in_;
  InputLimits limits_;
};

// The declaration of record R, found by argument-dependent lookup: each input
// record's own namespace declares
//   const http::JsonInput<R>& Declared(http::Input<R>);
// (or a MultipartInput, for a multipart form).
template <class R>
struct Input {};

template <class R>
const auto& InputOf() {
  return Declared(Input<R>{});
}

// The decoder of R as a plain function (what the body adapters take).
template <class R>
Result<R> DecodeInput(std::string_view body) {
  return InputOf<R>().Decode(body);
}

}  // namespace tw::http
