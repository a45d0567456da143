/*
 * Loads the settings from key and value rows, checks JSON patches to them and stores the accepted
 * changes. Loading is lenient: a value that can't be used is logged by key and the default stays.
 * Patches are strict: an unknown member or a wrong value refuses the whole patch. An update
 * compares the patch with the loaded settings inside a write transaction, writes the members that
 * differ and appends one event naming their keys. The functions taking the runtime hold the
 * database lock around those taking a connection.
 */
#include "zephalt/core/settings.hpp"

#include <utility>
#include <vector>

#include "zephalt/base/json_read.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/text.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/vocabulary_json.hpp"

namespace zephalt::core {

namespace {

constexpr std::string_view kSettingsLogTarget = "zephalt_core::settings";

void warn_invalid(std::string_view key) {
  log::warn(kSettingsLogTarget, "settings.invalid_value", {{"key", std::string(key)}});
}

// Reads the value of one known key into the settings; false when the value is refused.
bool read_member(Settings& settings, std::string_view key, const nlohmann::json& value) {
  // Each branch assigns only after its check has passed, so a refused value leaves the setting as
  // it was.
  if (key == kThemeKey) {
    auto theme = setting_enum_from_json<Theme>(value);
    if (!theme) return false;
    settings.theme = *theme;
  } else if (key == kMotionKey) {
    auto motion = setting_enum_from_json<Motion>(value);
    if (!motion) return false;
    settings.motion = *motion;
  } else if (key == kDensityKey) {
    auto density = setting_enum_from_json<Density>(value);
    if (!density) return false;
    settings.density = *density;
  } else if (key == kSidebarCollapsedKey) {
    if (!value.is_boolean()) return false;
    settings.sidebar_collapsed = value.get<bool>();
  }
  // A key without a branch ends here too and counts as accepted. A new setting therefore needs a
  // branch above as well as its place in is_known_key; with only the latter, its stored value
  // would be ignored without a warning.
  return true;
}

bool is_known_key(std::string_view key) {
  return key == kThemeKey || key == kMotionKey || key == kDensityKey || key == kSidebarCollapsedKey;
}

// A null leaves out empty, just as an absent member does, so it means "no change" and not "back to
// the default". The refusal lists the names from EnumNames, in the form "a", "b", so a new enum
// value shows up there by itself.
template <typename E>
Status read_patch_enum(std::optional<E>& out, const nlohmann::json& value, std::string_view member) {
  if (value.is_null()) return {};
  auto read = setting_enum_from_json<E>(value);
  if (!read) {
    std::string names;
    for (auto name : EnumNames<E>::names) {
      if (!names.empty()) names += ", ";
      names += '"';
      names += name;
      names += '"';
    }
    return fail(json_value_error("member \"" + std::string(member) + "\": expected one of " + names));
  }
  out = *read;
  return {};
}

// The message names its member outright, so a second boolean setting can't share this function as
// it is.
Status read_patch_bool(std::optional<bool>& out, const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return fail(json_value_error("member \"sidebarCollapsed\": expected a boolean"));
  out = value.get<bool>();
  return {};
}

// Matches the JSON member names that Settings::serialize writes; the keys of the stored rows are
// separate constants.
Status read_patch_member(SettingsPatch& patch, std::string_view name, const nlohmann::json& value) {
  if (name == "theme") return read_patch_enum(patch.theme, value, name);
  if (name == "motion") return read_patch_enum(patch.motion, value, name);
  if (name == "density") return read_patch_enum(patch.density, value, name);
  if (name == "sidebarCollapsed") return read_patch_bool(patch.sidebar_collapsed, value);
  return fail(json_value_error("unknown member \"" + shown_value(name) +
                               "\", expected one of \"theme\", \"motion\", \"density\", \"sidebarCollapsed\""));
}

}  // namespace

// Starts from a default Settings, so a key without a row keeps its default. A database error ends
// the load, while an unusable value costs only its own row.
Result<Settings> Settings::load(Connection& conn) {
  Settings settings;
  Statement stmt = ZEP_TRY(conn.prepare("SELECT key, value FROM settings"));
  while (ZEP_TRY(stmt.step())) {
    const Row row = stmt.row();
    std::string key = ZEP_TRY(row.text(0));
    std::string text = ZEP_TRY(row.text(1));
    // A value that is not JSON is reported whatever its key; a readable one under an unknown key
    // is dropped silently.
    auto value = read_json(text);
    if (!value) {
      warn_invalid(key);
      continue;
    }
    if (is_known_key(key) && !read_member(settings, key, *value)) warn_invalid(key);
  }
  return settings;
}

nlohmann::ordered_json Settings::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["theme"] = std::string(enum_name(theme));
  out["motion"] = std::string(enum_name(motion));
  out["density"] = std::string(enum_name(density));
  out["sidebarCollapsed"] = sidebar_collapsed;
  return out;
}

// Takes an object, or an array that gives the members by position: [null, null, null, true] sets
// sidebar_collapsed and nothing else. The first refused member ends the reading with its error.
Result<SettingsPatch> SettingsPatch::from_json(const nlohmann::json& value) {
  // The order gives the array form its meaning, so reordering changes how existing arrays are
  // read. The error text below spells out the 4 and has to follow the size of this list.
  static constexpr std::array<std::string_view, 4> kMembers{"theme", "motion", "density", "sidebarCollapsed"};
  SettingsPatch patch;
  if (value.is_object()) {
    // An empty object passes and gives an empty patch; it is update_settings that refuses it.
    for (const auto& [name, member] : value.items()) ZEP_TRY(read_patch_member(patch, name, member));
    return patch;
  }
  if (value.is_array()) {
    if (value.size() != kMembers.size()) {
      return fail(
          json_value_error("an array patch must hold exactly 4 elements, found " + std::to_string(value.size())));
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) ZEP_TRY(read_patch_member(patch, kMembers[i], value[i]));
    return patch;
  }
  return fail(json_value_error(std::string("expected a settings patch object, found ") + value.type_name()));
}

ZepError empty_settings_patch_error() {
  return ZepError(ErrorKind::Validation, "empty_settings_patch", "No settings were provided to update.");
}

Result<Settings> update_settings(Connection& conn, events::EventBus& bus, const SettingsPatch& patch) {
  // Loading, comparing and writing share one transaction, so the comparison holds for the very
  // rows that are then written.
  return events::write_transaction(conn, bus, [&](events::EventBatch& batch) -> Result<Settings> {
    if (patch.empty()) return fail(empty_settings_patch_error());
    // Goes through the lenient load, so a missing or unusable row counts here as its default.
    const Settings current = ZEP_TRY(Settings::load(conn));

    // The changes, always in member order: stored key and compact JSON text of the new value.
    std::vector<std::pair<std::string_view, std::string>> changes;
    // load reads each stored value as JSON, so a name must be stored with its quotes: dark becomes
    // "dark". The bare true and false used for the boolean are JSON already.
    auto quoted = [](std::string_view name) { return nlohmann::json(std::string(name)).dump(); };
    if (patch.theme && *patch.theme != current.theme) changes.emplace_back(kThemeKey, quoted(enum_name(*patch.theme)));
    if (patch.motion && *patch.motion != current.motion) {
      changes.emplace_back(kMotionKey, quoted(enum_name(*patch.motion)));
    }
    if (patch.density && *patch.density != current.density) {
      changes.emplace_back(kDensityKey, quoted(enum_name(*patch.density)));
    }
    if (patch.sidebar_collapsed && *patch.sidebar_collapsed != current.sidebar_collapsed) {
      changes.emplace_back(kSidebarCollapsedKey, *patch.sidebar_collapsed ? "true" : "false");
    }

    // Taken once, so the rows changed by one update carry the same updated_at.
    const std::string now = now_timestamp();
    for (const auto& [key, value] : changes) {
      // The upsert keeps one row per key, whether or not the setting was stored before.
      ZEP_TRY(
          conn.execute("INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                       {key, value, now}));
    }
    // A patch that repeats the current values succeeds without writing a row or an event. The
    // event carries the keys alone, so a listener has to load the settings to learn the new
    // values.
    if (!changes.empty()) {
      events::SettingsChanged payload;
      for (const auto& change : changes) payload.keys.emplace_back(change.first);
      ZEP_TRY(batch.append(
          events::NewEvent{.correlation = {}, .payload = std::move(payload), .source = events::EventSource::Core}));
    }

    // Builds the result in memory instead of loading again; members equal to the current ones are
    // assigned too, which changes nothing.
    Settings updated = current;
    if (patch.theme) updated.theme = *patch.theme;
    if (patch.motion) updated.motion = *patch.motion;
    if (patch.density) updated.density = *patch.density;
    if (patch.sidebar_collapsed) updated.sidebar_collapsed = *patch.sidebar_collapsed;
    return updated;
  });
}

Result<Settings> load_settings(CoreRuntime& core) {
  DbLock db = core.lock_db();
  return Settings::load(*db);
}

// The lock is held until the connection's overload has returned, so no other holder of it can come
// between the load and the writes.
Result<Settings> update_settings(CoreRuntime& core, const SettingsPatch& patch) {
  DbLock db = core.lock_db();
  return update_settings(*db, core.events(), patch);
}

}  // namespace zephalt::core
