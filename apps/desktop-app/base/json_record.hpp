#pragma once
// Records read from and written to JSON by declaration instead of hand-written parsers.
//
//   struct BlockedApplication { std::string app_name; std::vector<std::string> executable_names;
//                               std::optional<std::string> block_message; };
//   const JsonRecord<BlockedApplication>& json_record(std::type_identity<BlockedApplication>) {
//     static const JsonRecord<BlockedApplication> record{{
//         field("appName", &BlockedApplication::app_name),
//         field("executableNames", &BlockedApplication::executable_names, defaulted()),
//         field("blockMessage", &BlockedApplication::block_message, defaulted().omitted_when_empty()),
//     }};
//     return record;
//   }
//   Result<BlockedApplication> app = parse_json_as<BlockedApplication>(text);
//   std::string text = dump_json(to_ordered_json(*app));
//
// The JSON type of a field follows from its C++ type: std::string (a string, never null),
// bool, the fixed-width integers (a JSON integer written without fraction or exponent that fits
// the width and sign), double (any number), nlohmann::json (any value), std::optional<T>
// (null or T), std::vector<T> (an array), std::map<std::string, T> (an object), any record
// with a json_record(std::type_identity<R>) found next to it, and any enumeration with a
// json_enum_names(std::type_identity<E>) (a fixed text per value). Other types take a
// JsonCodec specialisation, or a codec named on the field: field<MyCodec>("name", &R::m).
//
// Presence of a member: required() (the default; absent is an error), nullable() (absent reads
// as the empty value, but the array form must still hold the element), defaulted() or
// defaulted(value) (absent reads as that value in both forms, so an array may end before it).
//
// A record is read from a JSON object, or, unless its options say otherwise, from an array of
// its values in declared order: the array may stop early only where every left-off field is
// defaulted, and never has more elements than there are fields (ArrayForm::exact: exactly as
// many). Members a record does not declare are skipped, refused, or kept with extra_members().
// Duplicate members, depth and trailing text are the parser's business (parse_json_strict); a
// declared member the parser marked as given twice (DuplicateMembers::mark) is refused.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/result.hpp"

namespace tessaryn {

// Where a read failed and what was wrong; it makes the one sentence a caller sees, e.g.
// The member "policy.blockedApplications[0].appName" is missing.
class JsonReadContext {
 public:
  class [[nodiscard]] Scope {
   public:
    Scope(JsonReadContext& context, std::size_t mark) : context_(context), mark_(mark) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { context_.path_.resize(mark_); }

   private:
    JsonReadContext& context_;
    std::size_t mark_;
  };

  Scope member(std::string_view name);
  Scope element(std::size_t index);

  // Records the problem at the current path ("is missing") and returns false.
  bool fail(std::string_view problem);
  // A value of the wrong JSON type: "must be " + expected (+ " or null" right after
  // allow_null, which std::optional calls before it hands the value on).
  bool type_error(std::string_view expected);
  void allow_null(bool allowed = true) { or_null_ = allowed; }

  std::string sentence() const;

 private:
  std::string path_;
  std::string failed_path_;
  std::string problem_;
  bool or_null_ = false;
};

// How a C++ type is read from and written as JSON. Specialise it for a type of your own:
//   static bool read(const nlohmann::json& value, T& out, JsonReadContext& context);
//   static nlohmann::ordered_json write(const T& value);
template <class T>
struct JsonCodec;

enum class UnknownMembers {
  skip,    // read past them, whatever their value
  refuse,  // any member the record does not declare is an error
};

enum class ArrayForm {
  none,     // objects only
  allowed,  // an array of values in declared order, possibly shorter (see above)
  exact,    // an array with exactly one element per field
};

struct JsonRecordOptions {
  UnknownMembers unknown = UnknownMembers::skip;
  ArrayForm array_form = ArrayForm::allowed;
};

enum class Presence { required, nullable, defaulted };

struct FieldRule {
  Presence presence = Presence::required;
  // Writing: leave the member out when the value is empty (an empty optional or container)
  // instead of writing it as null or [].
  bool omit_when_empty = false;

  FieldRule omitted_when_empty() const {
    FieldRule rule = *this;
    rule.omit_when_empty = true;
    return rule;
  }
};

template <class V>
struct DefaultedRule : FieldRule {
  V value;
  DefaultedRule omitted_when_empty() const {
    DefaultedRule rule = *this;
    rule.omit_when_empty = true;
    return rule;
  }
};

inline FieldRule required() { return {Presence::required}; }
inline FieldRule nullable() { return {Presence::nullable}; }
inline FieldRule defaulted() { return {Presence::defaulted}; }
template <class V>
DefaultedRule<std::decay_t<V>> defaulted(V&& value) {
  return {{Presence::defaulted}, std::forward<V>(value)};
}

// One declared member, with the record's type erased so that the reading and writing loops
// are compiled once, not per record.
struct JsonFieldBinding {
  std::string name;
  FieldRule rule;
  std::function<bool(const nlohmann::json&, void*, JsonReadContext&)> read;
  std::function<void(void*)> set_absent;
  std::function<bool(const void*)> is_empty;
  std::function<nlohmann::ordered_json(const void*)> write;
  // Set only by extra_members(): where undeclared members are kept.
  std::function<nlohmann::json&(void*)> extras;
  std::function<const nlohmann::json&(const void*)> extras_const;
};

template <class R>
struct JsonField {
  JsonFieldBinding binding;
};

class JsonRecordBase {
 public:
  std::size_t field_count() const { return fields_.size(); }
  const JsonRecordOptions& options() const { return options_; }

 protected:
  JsonRecordBase(std::vector<JsonFieldBinding> fields, JsonRecordOptions options);
  bool read_into(const nlohmann::json& value, void* record, JsonReadContext& context) const;
  nlohmann::ordered_json write_from(const void* record) const;

 private:
  bool read_object(const nlohmann::json& value, void* record, JsonReadContext& context) const;
  bool read_array(const nlohmann::json& value, void* record, JsonReadContext& context) const;
  bool is_declared(const std::string& name) const;

  std::vector<JsonFieldBinding> fields_;
  std::optional<JsonFieldBinding> extras_;
  JsonRecordOptions options_;
};

template <class R>
class JsonRecord : public JsonRecordBase {
 public:
  JsonRecord(std::initializer_list<JsonField<R>> fields, JsonRecordOptions options = {})
      : JsonRecordBase(bindings(fields), options) {}

  bool read(const nlohmann::json& value, R& record, JsonReadContext& context) const {
    return read_into(value, &record, context);
  }
  nlohmann::ordered_json write(const R& record) const { return write_from(&record); }

 private:
  static std::vector<JsonFieldBinding> bindings(std::initializer_list<JsonField<R>> fields) {
    std::vector<JsonFieldBinding> out;
    out.reserve(fields.size());
    for (const auto& field : fields) out.push_back(field.binding);
    return out;
  }
};

namespace json_detail {

template <class T>
concept HasEmpty = requires(const T& value) {
  { value.empty() } -> std::convertible_to<bool>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool is_empty(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (HasEmpty<T>) {
    return value.empty();
  } else {
    return false;
  }
}

template <class Codec, class R, class T>
JsonFieldBinding bind(std::string name, T R::*member, FieldRule rule,
                      std::function<void(void*)> set_absent) {
  using UseCodec = std::conditional_t<std::is_void_v<Codec>, JsonCodec<T>, Codec>;
  JsonFieldBinding binding;
  binding.name = std::move(name);
  binding.rule = rule;
  binding.read = [member](const nlohmann::json& value, void* record, JsonReadContext& context) {
    return UseCodec::read(value, static_cast<R*>(record)->*member, context);
  };
  binding.set_absent = std::move(set_absent);
  binding.is_empty = [member](const void* record) {
    return is_empty(static_cast<const R*>(record)->*member);
  };
  binding.write = [member](const void* record) {
    return UseCodec::write(static_cast<const R*>(record)->*member);
  };
  return binding;
}

std::string integer_range(std::int64_t min, std::uint64_t max);
std::string one_of(std::span<const std::string_view> names);

}  // namespace json_detail

template <class Codec = void, class R, class T>
JsonField<R> field(std::string name, T R::*member, FieldRule rule = required()) {
  return {json_detail::bind<Codec>(std::move(name), member, rule, [member](void* record) {
    static_cast<R*>(record)->*member = T{};
  })};
}

template <class Codec = void, class R, class T, class V>
JsonField<R> field(std::string name, T R::*member, DefaultedRule<V> rule) {
  T value(std::move(rule.value));
  return {json_detail::bind<Codec>(std::move(name), member, rule,
                                   [member, value = std::move(value)](void* record) {
                                     static_cast<R*>(record)->*member = value;
                                   })};
}

// Keeps every member the record does not declare, as a JSON object (empty when none or when
// the record came in its array form); written after the declared members.
template <class R>
JsonField<R> extra_members(nlohmann::json R::*member) {
  JsonFieldBinding binding;
  binding.extras = [member](void* record) -> nlohmann::json& {
    return static_cast<R*>(record)->*member;
  };
  binding.extras_const = [member](const void* record) -> const nlohmann::json& {
    return static_cast<const R*>(record)->*member;
  };
  return {std::move(binding)};
}

// ---- codecs of the built-in kinds ----

template <>
struct JsonCodec<std::string> {
  static bool read(const nlohmann::json& value, std::string& out, JsonReadContext& context) {
    if (!value.is_string()) return context.type_error("a string");
    out = value.get_ref<const std::string&>();
    return true;
  }
  static nlohmann::ordered_json write(const std::string& value) { return value; }
};

template <>
struct JsonCodec<bool> {
  static bool read(const nlohmann::json& value, bool& out, JsonReadContext& context) {
    if (!value.is_boolean()) return context.type_error("true or false");
    out = value.get<bool>();
    return true;
  }
  static nlohmann::ordered_json write(bool value) { return value; }
};

template <>
struct JsonCodec<double> {
  static bool read(const nlohmann::json& value, double& out, JsonReadContext& context) {
    if (!value.is_number()) return context.type_error("a number");
    out = value.get<double>();
    return true;
  }
  static nlohmann::ordered_json write(double value) { return value; }
};

template <>
struct JsonCodec<nlohmann::json> {
  static bool read(const nlohmann::json& value, nlohmann::json& out, JsonReadContext&) {
    out = value;
    return true;
  }
  static nlohmann::ordered_json write(const nlohmann::json& value) {
    return to_ordered_json(value);
  }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
           !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t>)
struct JsonCodec<T> {
  // Only JSON integers pass: a value written as 1.0, 1e2 or -0 is a float and is refused,
  // as is anything outside T's range.
  static bool read(const nlohmann::json& value, T& out, JsonReadContext& context) {
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(number);
        return true;
      }
    } else if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (number >= std::numeric_limits<T>::min() && number <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(number);
          return true;
        }
      } else {
        if (number >= 0 &&
            static_cast<std::uint64_t>(number) <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(number);
          return true;
        }
      }
    }
    return context.type_error(json_detail::integer_range(
        static_cast<std::int64_t>(std::numeric_limits<T>::min()),
        static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
  }
  static nlohmann::ordered_json write(T value) { return value; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static bool read(const nlohmann::json& value, std::optional<T>& out, JsonReadContext& context) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    context.allow_null();
    if (!JsonCodec<T>::read(value, inner, context)) return false;
    context.allow_null(false);
    out = std::move(inner);
    return true;
  }
  static nlohmann::ordered_json write(const std::optional<T>& value) {
    if (!value) return nullptr;
    return JsonCodec<T>::write(*value);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static bool read(const nlohmann::json& value, std::vector<T>& out, JsonReadContext& context) {
    if (!value.is_array()) return context.type_error("an array");
    std::vector<T> elements;
    elements.reserve(value.size());
    std::size_t index = 0;
    for (const auto& element : value) {
      auto scope = context.element(index++);
      T item{};
      if (!JsonCodec<T>::read(element, item, context)) return false;
      elements.push_back(std::move(item));
    }
    out = std::move(elements);
    return true;
  }
  static nlohmann::ordered_json write(const std::vector<T>& value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(JsonCodec<T>::write(element));
    return out;
  }
};

template <class T, class Compare>
struct JsonCodec<std::map<std::string, T, Compare>> {
  using Map = std::map<std::string, T, Compare>;
  static bool read(const nlohmann::json& value, Map& out, JsonReadContext& context) {
    if (!value.is_object()) return context.type_error("an object");
    Map members;
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto scope = context.member(it.key());
      T item{};
      if (!JsonCodec<T>::read(it.value(), item, context)) return false;
      members.emplace(it.key(), std::move(item));
    }
    out = std::move(members);
    return true;
  }
  static nlohmann::ordered_json write(const Map& value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, item] : value) out[name] = JsonCodec<T>::write(item);
    return out;
  }
};

// Enumerations written as fixed texts. Name the values once, next to the enumeration:
//   constexpr JsonEnumName<Lifecycle> kLifecycleNames[] = {{Lifecycle::ready, "ready"}, ...};
//   constexpr std::span<const JsonEnumName<Lifecycle>> json_enum_names(
//       std::type_identity<Lifecycle>) { return kLifecycleNames; }
// Reading compares exactly (case-sensitive); a text not in the list is an error.
template <class E>
struct JsonEnumName {
  E value;
  std::string_view name;
};

template <class E>
concept JsonEnumType = std::is_enum_v<E> && requires {
  { json_enum_names(std::type_identity<E>{}) } -> std::convertible_to<std::span<const JsonEnumName<E>>>;
};

template <JsonEnumType E>
struct JsonCodec<E> {
  static bool read(const nlohmann::json& value, E& out, JsonReadContext& context) {
    const std::span<const JsonEnumName<E>> names = json_enum_names(std::type_identity<E>{});
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      for (const auto& entry : names) {
        if (entry.name == text) {
          out = entry.value;
          return true;
        }
      }
    }
    std::vector<std::string_view> texts;
    for (const auto& entry : names) texts.push_back(entry.name);
    return context.type_error(json_detail::one_of(texts));
  }
  static nlohmann::ordered_json write(E value) {
    for (const auto& entry : json_enum_names(std::type_identity<E>{})) {
      if (entry.value == value) return std::string(entry.name);
    }
    return nullptr;
  }
};

template <class T>
concept JsonRecordType = requires {
  { json_record(std::type_identity<T>{}) } -> std::same_as<const JsonRecord<T>&>;
};

template <JsonRecordType T>
struct JsonCodec<T> {
  static bool read(const nlohmann::json& value, T& out, JsonReadContext& context) {
    return json_record(std::type_identity<T>{}).read(value, out, context);
  }
  static nlohmann::ordered_json write(const T& value) {
    return json_record(std::type_identity<T>{}).write(value);
  }
};

// ---- entry points ----

// Reads a parsed value as T (a record, a list of records, ...); all or nothing.
template <class T>
Result<T> read_json_as(const nlohmann::json& value) {
  T out{};
  JsonReadContext context;
  if (!JsonCodec<T>::read(value, out, context)) return fail(context.sentence());
  return out;
}

// Reads with a record description given here rather than found through json_record().
template <class R>
Result<R> read_json_record(const nlohmann::json& value, const JsonRecord<R>& record) {
  R out{};
  JsonReadContext context;
  if (!record.read(value, out, context)) return fail(context.sentence());
  return out;
}

// Parses the text strictly (parse_json_strict), then reads it as T.
template <class T>
Result<T> parse_json_as(std::string_view text, const JsonLimits& limits = {}) {
  auto document = parse_json_strict(text, limits);
  if (!document) return fail(std::move(document.error()));
  return read_json_as<T>(*document);
}

// As parse_json_as, for a text that holds secrets or copied content: the document's strings are
// wiped once the record has been read from it.
template <class T>
Result<T> parse_json_as_wiped(std::string_view text, const JsonLimits& limits = {}) {
  auto document = parse_json_strict(text, limits);
  if (!document) return fail(std::move(document.error()));
  auto value = read_json_as<T>(*document);
  wipe_json_strings(*document);
  return value;
}

// The JSON of a value, members of records in declared order.
template <class T>
nlohmann::ordered_json to_ordered_json(const T& value) {
  return JsonCodec<T>::write(value);
}

}  // namespace tessaryn
