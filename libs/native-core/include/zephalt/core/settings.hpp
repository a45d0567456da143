#pragma once
// The user's appearance and layout preferences, one row of `settings` per preference, each value
// stored as compact JSON text. Loading is tolerant: a row that cannot be read leaves its
// preference at the default and is logged once at WARN (the stored value never is).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/core/db.hpp"
#include "zephalt/core/vocabulary.hpp"

namespace zephalt::core {

class CoreRuntime;

namespace events {
class EventBus;
}

enum class Theme : std::uint8_t { System, Light, Dark };
enum class Motion : std::uint8_t { System, Reduced, Full };
enum class Density : std::uint8_t { Comfortable, Compact };

ZEP_ENUM_NAMES(Theme, "system", "light", "dark");
ZEP_ENUM_NAMES(Motion, "system", "reduced", "full");
ZEP_ENUM_NAMES(Density, "comfortable", "compact");

// Storage keys, one per preference.
inline constexpr std::string_view kThemeKey = "appearance.theme";
inline constexpr std::string_view kMotionKey = "appearance.motion";
inline constexpr std::string_view kDensityKey = "appearance.density";
inline constexpr std::string_view kSidebarCollapsedKey = "layout.sidebarCollapsed";

struct Settings {
  Theme theme = Theme::System;
  Motion motion = Motion::System;
  Density density = Density::Comfortable;
  bool sidebar_collapsed = false;

  // Reads every row of `settings` on a connection whose lock the caller holds. A row whose value
  // is not JSON or not a valid value for its key keeps the default and logs WARN
  // "settings.invalid_value" with the key; rows under other keys are ignored.
  // Fails only when the query (or reading a row) fails.
  [[nodiscard]] static Result<Settings> load(Connection& conn);

  // {"theme", "motion", "density", "sidebarCollapsed"} in that order.
  [[nodiscard]] nlohmann::ordered_json serialize() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A change to the preferences: a member that is absent leaves that preference as it is.
struct SettingsPatch {
  std::optional<Theme> theme;
  std::optional<Motion> motion;
  std::optional<Density> density;
  std::optional<bool> sidebar_collapsed;

  [[nodiscard]] bool empty() const noexcept { return !theme && !motion && !density && !sidebar_collapsed; }

  // Reads a patch: an object whose members may only be "theme", "motion", "density" and
  // "sidebarCollapsed" (absent or null = unchanged), or an array of exactly four such values in
  // that order. The error's message says what was refused.
  [[nodiscard]] static Result<SettingsPatch> from_json(const nlohmann::json& value);

  friend bool operator==(const SettingsPatch&, const SettingsPatch&) = default;
};

// Reads one preference value: a JSON string equal to one of the type's names (case included), or
// an object with exactly one member, named by one of the type's names, whose value is null.
template <typename E>
[[nodiscard]] std::optional<E> setting_enum_from_json(const nlohmann::json& value) {
  if (value.is_string()) return enum_from_name<E>(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return enum_from_name<E>(value.begin().key());
  }
  return std::nullopt;
}

// Applies a patch in one transaction on a connection whose lock the caller holds for the whole
// call: refuses an empty patch, compares with the settings as they stand inside the transaction,
// upserts only the preferences that change (all with the same `updated_at`), appends one
// "settings.changed" event naming their keys when there is at least one, commits and publishes
// that event on the bus. Gives the settings after the change.
// Errors: empty_settings_patch_error(); the converted SQLite error (nothing is written then).
[[nodiscard]] Result<Settings> update_settings(Connection& conn, events::EventBus& bus, const SettingsPatch& patch);

// The same two under the core runtime's connection lock, which each takes itself.
[[nodiscard]] Result<Settings> load_settings(CoreRuntime& core);
[[nodiscard]] Result<Settings> update_settings(CoreRuntime& core, const SettingsPatch& patch);

// "empty_settings_patch" (Validation): "No settings were provided to update."
[[nodiscard]] ZepError empty_settings_patch_error();

}  // namespace zephalt::core
