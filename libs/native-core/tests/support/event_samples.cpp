/*
 * Turns an event kind known only at run time into payloads of the matching type. sample_payloads
 * expands over the index of each kind, the index equal to the requested kind picks its payload
 * type, and that type's own member list decides which values are filled in. The second helper
 * opens a database for store tests and throws on failure, so a test never goes on with a
 * half-prepared one.
 */
#include "support/event_samples.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "zephalt/core/migrations.hpp"

namespace zephalt::testing {
namespace {

using namespace zephalt::core;
using namespace zephalt::core::events;

// The branch is picked by the exact member type. A type without a branch is taken for an
// enumeration, so a new kind of member needs a branch of its own here.
template <typename T>
T sample_value(std::string_view key, bool full) {
  if constexpr (std::is_same_v<T, std::string>) {
    return full ? std::string(key) + " \"quoted\" \\ tab\t caf\u00e9 \u65e5\u672c" : std::string();
  } else if constexpr (std::is_same_v<T, OptionalText>) {
    return full ? OptionalText(std::string(key) + "-\u00e9") : std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    return full;
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) {
    return full ? std::numeric_limits<T>::max() : T{0};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // A signed number has two extremes, so the second sample holds the minimum and not zero.
    return full ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return full ? T{"appearance.theme", "b", ""} : T{};
  } else if constexpr (std::is_same_v<T, std::vector<Scope>>) {
    return full ? T{Scope::Destructive, Scope::FilesystemRead, Scope::NetworkOther} : T{};
  } else if constexpr (std::is_same_v<T, TobrenixIntelligence>) {
    return full ? TobrenixIntelligence{TobrenixIntelligence::Provider{"claude-code"}}
                : TobrenixIntelligence{TobrenixIntelligence::Local{}};
  } else {
    // An enumeration: its last value, or its first.
    return full ? enum_values<T>().back() : enum_values<T>().front();
  }
}

template <typename P>
EventPayload sample_of(bool full) {
  P payload{};
  // The fold assigns the members one by one through their field pointers. The key becomes part of
  // each text, so two swapped text members show up as different values.
  std::apply(
      [&](const auto&... m) {
        ((payload.*(m.field) = sample_value<std::remove_cvref_t<decltype(payload.*(m.field))>>(m.key, full)), ...);
      },
      P::members());
  return EventPayload(std::move(payload));
}

template <std::size_t... I>
std::vector<EventPayload> samples_for(EventKind kind, std::index_sequence<I...>) {
  // The full sample is pushed first, then the other one. Both arms of the conditional end in 0 to
  // share a type, and an index that does not match adds nothing.
  std::vector<EventPayload> out;
  ((static_cast<std::size_t>(kind) == I
        ? (out.push_back(sample_of<std::variant_alternative_t<I, EventPayloadVariant>>(true)),
           out.push_back(sample_of<std::variant_alternative_t<I, EventPayloadVariant>>(false)), 0)
        : 0),
   ...);
  return out;
}

}  // namespace

std::vector<EventPayload> sample_payloads(EventKind kind) {
  return samples_for(kind, std::make_index_sequence<kEventKindCount>{});
}

Connection open_migrated_database(const std::filesystem::path& folder) {
  auto conn = open_database(folder / "zephalt.db");
  if (!conn) throw std::runtime_error(conn.error().full_text());
  auto migrated = run_migrations(*conn, folder / "backups");
  if (!migrated) throw std::runtime_error(migrated.error().full_text());
  if (auto wal = set_wal_journal(*conn); !wal) throw std::runtime_error(wal.error().full_text());
  return std::move(*conn);
}

}  // namespace zephalt::testing
