/*
 * Converts event payloads to and from JSON by walking P::members(), the list of keys and field
 * pointers that a payload type supplies. Writing goes through a JSON tree (write_payload) or
 * straight to text (append_payload_text). Reading starts at read_payload_in when the kind is
 * known, or at deserialize_tagged, which finds the kind first; both pick a reader from a table
 * indexed by kind. A new member type needs a branch in both writers and in the reader, and the
 * build stops without one.
 */
#pragma once
// The event payloads' writers and readers, as templates over the two JSON forms. Each form is
// instantiated in a translation unit of its own (payload*.cpp) so that they build in parallel.

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "zephalt/base/json_text.hpp"
#include "zephalt/base/utf8.hpp"
#include "zephalt/core/events/payload.hpp"
#include "zephalt/core/vocabulary_json.hpp"

namespace zephalt::core::events::payload_codec {

using nlohmann::json;
using nlohmann::ordered_json;

// A type listed here is written through enum_name and read through enum_from_json; an enumeration
// left out of the list reaches the static_assert in the writers and the reader.
template <typename T>
inline constexpr bool is_vocabulary_enum =
    std::is_same_v<T, ReleaseChannel> || std::is_same_v<T, ThreadStatus> || std::is_same_v<T, MessageRole> ||
    std::is_same_v<T, ApprovalDecision> || std::is_same_v<T, PermissionMode> || std::is_same_v<T, Scope> ||
    std::is_same_v<T, InputSource>;

// ---- writing ---------------------------------------------------------------------------------
// J is nlohmann::json for the storage form (objects keep their keys sorted) or ordered_json for
// the page form (objects keep the order members are written in, the declared order).

template <typename J, typename T>
J write_value(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::uint64_t> ||
                std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint32_t>) {
    return J(value);
  } else if constexpr (std::is_same_v<T, OptionalText>) {
    // An absent text is written as null, so the key stays in the object; read_member takes null
    // and a missing key alike.
    return value ? J(*value) : J(nullptr);
  } else if constexpr (is_vocabulary_enum<T>) {
    return J(std::string(enum_name(value)));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<Scope>>) {
    J out = J::array();
    for (const auto& element : value) out.push_back(write_value<J>(element));
    return out;
  } else if constexpr (std::is_same_v<T, TobrenixIntelligence>) {
    J out = J::object();
    if (const auto* provider = std::get_if<TobrenixIntelligence::Provider>(&value.value)) {
      out["kind"] = "provider";
      out["providerId"] = provider->provider_id;
    } else {
      out["kind"] = "local";
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this member type");
  }
}

template <typename J, typename P>
J write_payload(const P& payload) {
  J out = J::object();
  // The comma fold runs left to right, so members are added in the order of P::members();
  // ordered_json keeps that order and json sorts it. emplace leaves an existing key alone, so keys
  // must differ within one payload.
  std::apply([&](const auto&... m) { (out.emplace(std::string(m.key), write_value<J>(payload.*(m.field))), ...); },
             P::members());
  return out;
}

// ---- writing the stored text straight, without a tree -------------------------------------------
// The same bytes as the sorted tree's dump(): keys in ascending byte order, strings escaped as the
// JSON library does (the short escapes, other control characters as \u00xx, everything else as
// is), and text that is not UTF-8 refused.

// The text as a JSON string; false (nothing useful written) when it is not UTF-8.
inline bool append_utf8_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  append_json_string(out, text);
  return true;
}

// On false, out may already hold part of the value, so the caller has to discard it as a whole;
// storage_text does so by returning an error.
template <typename T>
bool append_text_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return append_utf8_string(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
    return true;
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                       std::is_same_v<T, std::uint32_t>) {
    // The longest values have 20 characters (18446744073709551615, or -9223372036854775808 with
    // its sign), so to_chars cannot run out of room and its error code need not be looked at.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, written.ptr);
    return true;
  } else if constexpr (std::is_same_v<T, OptionalText>) {
    if (!value) {
      out.append("null");
      return true;
    }
    return append_utf8_string(out, *value);
  } else if constexpr (is_vocabulary_enum<T>) {
    return append_utf8_string(out, enum_name(value));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<Scope>>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      if (!append_text_value(out, element)) return false;
    }
    out.push_back(']');
    return true;
  } else if constexpr (std::is_same_v<T, TobrenixIntelligence>) {
    if (const auto* provider = std::get_if<TobrenixIntelligence::Provider>(&value.value)) {
      // These literals must keep the member order of the sorted tree: kind before providerId.
      out.append(R"({"kind":"provider","providerId":)");
      if (!append_utf8_string(out, provider->provider_id)) return false;
      out.push_back('}');
    } else {
      out.append(R"({"kind":"local"})");
    }
    return true;
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this member type");
  }
}

// One function per member, so that append_payload_text can hold them in an array and call them in
// an order other than the declared one.
template <typename P, std::size_t I>
bool append_member(std::string& out, const P& payload) {
  constexpr auto member = std::get<I>(P::members());
  if (!append_utf8_string(out, member.key)) return false;
  out.push_back(':');
  return append_text_value(out, payload.*(member.field));
}

template <typename P>
bool append_payload_text(std::string& out, const P& payload) {
  using Writer = bool (*)(std::string&, const P&);
  // The member writers in ascending order of their keys, sorted once per type.
  static const auto writers = []<std::size_t... I>(std::index_sequence<I...>) {
    // The array keeps the keys as views for the rest of the program, so the keys from P::members()
    // must refer to static text.
    std::array<std::pair<std::string_view, Writer>, sizeof...(I)> all{
        {{std::get<I>(P::members()).key, &append_member<P, I>}...}};
    // Gives the key order nlohmann::json has: members declared as threadId, messageId are written
    // as messageId, threadId. Uppercase letters sort before lowercase ones.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return all;
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(P::members())>>{});
  out.push_back('{');
  bool first = true;
  for (const auto& [key, write] : writers) {
    if (!first) out.push_back(',');
    first = false;
    if (!write(out, payload)) return false;
  }
  out.push_back('}');
  return true;
}

// ---- reading ---------------------------------------------------------------------------------

inline ZepError bad(std::string reason) { return json_value_error(std::move(reason)); }

// How a payload value is met. A payload kept as a value until the kind is known (every stored
// event) accepts an enumeration object holding null or {}; a payload read straight after its tag
// accepts only null there.
enum class Walk : std::uint8_t { Kept, AfterTag };

template <typename T, Walk W, typename J>
Result<T> read_value(const J& value);

// Accepts only integers from 0 to the maximum of T; a number held as floating point, such as 3.0,
// is refused.
template <typename T, typename J>
Result<T> read_unsigned(const J& value) {
  std::uint64_t number = 0;
  // Asked first because is_number_integer() is true for unsigned numbers too, and reading those as
  // int64_t would turn values above 9223372036854775807 negative.
  if (value.is_number_unsigned()) {
    number = value.template get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_number = value.template get<std::int64_t>();
    if (signed_number < 0) return fail(bad("expected a non-negative integer"));
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return fail(bad("expected an integer"));
  }
  // For uint32_t, 4294967295 passes and 4294967296 fails; for uint64_t the test is never true.
  if (number > std::numeric_limits<T>::max()) return fail(bad("integer out of range"));
  return static_cast<T>(number);
}

template <typename J>
Result<std::int64_t> read_signed(const J& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    // An unsigned 9223372036854775807 converts; one more is refused, as the cast would make it
    // negative.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(bad("integer out of range"));
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return fail(bad("expected an integer"));
}

// Reads what write_value makes of a TobrenixIntelligence. Members other than those looked up are
// ignored, so a local value that also has a providerId is still local.
template <typename J>
Result<TobrenixIntelligence> read_intelligence(const J& value) {
  if (!value.is_object()) return fail(bad("expected an object"));
  const auto kind = value.find("kind");
  if (kind == value.end()) return fail(bad("missing kind"));
  if (!kind->is_string()) return fail(bad("kind must be a string"));
  const auto& name = kind->template get_ref<const std::string&>();
  if (name == "local") return TobrenixIntelligence{TobrenixIntelligence::Local{}};
  if (name == "provider") {
    const auto id = value.find("providerId");
    if (id == value.end()) return fail(bad("missing providerId"));
    if (!id->is_string()) return fail(bad("providerId must be a string"));
    return TobrenixIntelligence{TobrenixIntelligence::Provider{id->template get<std::string>()}};
  }
  return fail(bad("unknown kind"));
}

template <typename T, Walk W, typename J>
Result<T> read_value(const J& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(bad("expected a string"));
    return value.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(bad("expected true or false"));
    return value.template get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) {
    return read_unsigned<T>(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_signed(value);
  } else if constexpr (is_vocabulary_enum<T>) {
    // After the tag, {"x":null} passes on to enum_from_json while {"x":{}} stops here. Plain
    // strings, and objects with no member or several, are left for enum_from_json to judge.
    if (W == Walk::AfterTag && value.is_object() && value.size() == 1 && !value.begin().value().is_null()) {
      return fail(bad("an enumeration object read after its tag must hold null"));
    }
    return enum_from_json<T>(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<Scope>>) {
    if (!value.is_array()) return fail(bad("expected an array"));
    T out;
    out.reserve(value.size());
    // W is passed down so that elements follow the same rule as single members; one bad element
    // fails the whole array. The inner parentheses keep the comma of the template arguments from
    // splitting the macro's argument.
    for (const auto& element : value) out.push_back(ZEP_TRY((read_value<typename T::value_type, W>(element))));
    return out;
  } else if constexpr (std::is_same_v<T, TobrenixIntelligence>) {
    return read_intelligence(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this member type");
  }
}

// Reads one member of a payload object by exact key.
template <typename T, Walk W, typename J>
Result<T> read_member(const J& object, std::string_view key) {
  const auto found = object.find(key);
  if constexpr (std::is_same_v<T, OptionalText>) {
    if (found == object.end() || found->is_null()) return OptionalText{};
    if (!found->is_string()) return fail(bad(std::string(key) + ": expected a string or null"));
    return OptionalText{found->template get<std::string>()};
  } else {
    if (found == object.end()) return fail(bad(std::string(key) + ": missing"));
    auto value = read_value<T, W>(*found);
    if (!value) return fail(bad(std::string(key) + ": " + value.error().message()));
    return value;
  }
}

// Builds a P by reading its members in declared order. Keys of the object that P does not list are
// not looked at, so extra members do not fail the read.
template <typename P, Walk W, typename J>
Result<EventPayload> read_payload_as(const J& object) {
  if (!object.is_object()) return fail(bad("the payload must be an object"));
  P payload{};
  // Set by the lambda of the failing member, since a lambda inside std::apply cannot return from
  // this function. The && fold then skips the members after it, and the half-filled payload is
  // discarded.
  std::optional<ZepError> error;
  std::apply(
      [&](const auto&... m) {
        // Stops at the first member that fails.
        (void)((error ? false : [&] {
          using T = std::remove_cvref_t<decltype(payload.*(m.field))>;
          auto value = read_member<T, W>(object, m.key);
          if (!value) {
            error = std::move(value).error();
            return false;
          }
          payload.*(m.field) = std::move(*value);
          return true;
        }()) && ...);
      },
      P::members());
  if (error) return fail(std::move(*error));
  return EventPayload(std::move(payload));
}

template <typename J>
using PayloadReader = Result<EventPayload> (*)(const J&);

template <typename J, Walk W, std::size_t... I>
constexpr std::array<PayloadReader<J>, kEventKindCount> make_readers(std::index_sequence<I...>) {
  return {&read_payload_as<std::variant_alternative_t<I, EventPayloadVariant>, W, J>...};
}
template <typename J, Walk W>
constexpr auto kReaders = make_readers<J, W>(std::make_index_sequence<kEventKindCount>{});

// The kind named by the tag's value: a string, or an object whose one member names the kind and holds null.
template <typename J>
Result<EventKind> read_kind(const J& value) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = value.template get_ptr<const std::string*>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    // The key belongs to the object, not to the temporary iterator, so the pointer remains valid
    // while value lives.
    name = &value.begin().key();
  } else {
    return fail(bad("type: expected a kind name"));
  }
  if (auto kind = kind_from_name(*name)) return *kind;
  return fail(bad("type: unknown kind"));
}

// W defaults to Kept, which is what EventPayload::read_payload and a payload met before its tag
// use.
template <Walk W = Walk::Kept, typename J>
Result<EventPayload> read_payload_in(EventKind kind, const J& payload) {
  const auto index = static_cast<std::size_t>(kind);
  // Keeps an EventKind cast from an arbitrary number from indexing past the table.
  if (index >= kEventKindCount) return fail(bad("unknown kind"));
  return kReaders<J, W>[index](payload);
}

// The member order picks the walk. A json tree yields payload before type, whatever order the text
// had, so its payload is read as Kept; an ordered_json with type first is read as AfterTag.
template <typename J>
Result<EventPayload> deserialize_tagged(const J& tagged) {
  if (!tagged.is_object()) return fail(bad("expected an object with type and payload"));
  // Members are met in the order the object yields them. A reader that meets the payload before
  // the tag keeps the payload value until the kind is known.
  std::optional<EventKind> kind;
  // Points into tagged, so the payload is not copied while it waits for the kind.
  const J* kept_payload = nullptr;
  std::optional<Result<EventPayload>> result;
  for (auto it = tagged.begin(); it != tagged.end(); ++it) {
    const EnvelopeKey key = match_envelope_key(it.key());
    if (key == EnvelopeKey::Other) continue;
    if (result) return fail(bad("a further type or payload after the payload was read"));
    if (key == EnvelopeKey::Tag) {
      if (kind) return fail(bad("a second type"));
      kind = ZEP_TRY(read_kind(it.value()));
      if (kept_payload != nullptr) result = read_payload_in(*kind, *kept_payload);
    } else {
      if (kept_payload != nullptr) return fail(bad("a second payload"));
      kept_payload = &it.value();
      if (kind) result = read_payload_in<Walk::AfterTag>(*kind, *kept_payload);
    }
  }
  // An empty object, or one with only a payload, reports the missing type.
  if (!result) return fail(bad(kind ? "missing payload" : "missing type"));
  return std::move(*result);
}

}  // namespace zephalt::core::events::payload_codec
