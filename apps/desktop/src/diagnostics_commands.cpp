/*
 * Answers the diagnostics report and opens the application's data and log folders. The report
 * joins a reading taken from the core with its configuration and the system version, and shows
 * paths only in their redacted form. The two folder commands share open_folder, which makes sure
 * the folder exists before handing it to the FolderOpener it was given.
 */
#include "zephalt/desktop/diagnostics_commands.hpp"

#include <system_error>

#include "platform/os_info.hpp"
#include "zephalt/base/redact.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/app_info.hpp"
#include "zephalt/core/diagnostics.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/workspaces.hpp"

namespace zephalt::desktop {

namespace {

// An absent value becomes null, so its key still appears in the report. The test is for presence,
// not truth: a last check that failed is shown as false, not null.
nlohmann::ordered_json optional_json(const auto& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A path as the diagnostics show it: "~" for the home folder, secrets redacted.
std::string shown_path(const std::filesystem::path& path) { return core::redact(core::display_path(path)); }

// ordered_json keeps insertion order, so the sections appear in the order they are assigned here.
nlohmann::ordered_json report(core::CoreRuntime& core, const core::DiagnosticsReading& reading,
                              const std::optional<std::string>& os_version) {
  const core::CoreConfig& config = core.config();
  const core::AppInfo info = core::AppInfo::current(config.app_version, config.channel);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["generatedAt"] = core::now_timestamp();
  out["app"] = info.to_json();
  out["os"] = {{"family", info.platform}, {"version", os_version.value_or("Unknown")}, {"arch", info.arch}};
  out["uptimeMs"] = core.uptime_ms();
  out["startedAt"] = core.started_at();
  const core::DatabaseSummary& db = reading.database;
  out["database"] = {{"schemaVersion", db.schema_version},
                     {"latestSchemaVersion", db.latest_schema_version},
                     {"sizeBytes", db.size_bytes},
                     {"eventCount", db.event_count},
                     {"journalMode", db.journal_mode}};
  const core::SecureStoreSummary& store = reading.secure_store;
  out["secureStore"] = {{"lastCheckedAt", optional_json(store.last_checked_at)},
                        {"lastCheckOk", optional_json(store.last_check_ok)},
                        {"backend", optional_json(store.backend)}};
  out["paths"] = {{"dataDir", shown_path(config.data_dir)},
                  {"logDir", shown_path(config.log_dir)},
                  {"database", shown_path(config.database_path)}};
  return out;
}

}  // namespace

CommandResult diagnostics_get(AppState& state, const CommandCall& /*call*/) {
  const auto core = ZEP_TRY(state.core());
  const auto reading = ZEP_TRY(logged("diagnostics_get", core::read_diagnostics(*core)));
  return report(*core, reading, platform::os_version());
}

// The command name is used only for logging a failure. A folder that already exists is no error to
// create_directories, and missing parents are created too.
CommandResult open_folder(FolderOpener& opener, const std::filesystem::path& folder, std::string_view command) {
  std::error_code ec;
  if (folder.empty()) {
    // An empty path is made an error here, so it reaches neither create_directories nor the
    // opener.
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    std::filesystem::create_directories(folder, ec);
  }
  if (ec) {
    // The message is a fixed sentence without the path; the path and the system's error number
    // travel in the cause.
    return std::unexpected(log_command_failure(
        command, core::ZepError(core::ErrorKind::Filesystem, "folder_unavailable", "Zephalt couldn't open that folder.")
                     .with_cause(core::IoError(ec.value(), "create " + folder.string()))));
  }
  if (auto shown = opener.reveal(folder); !shown) {
    return std::unexpected(log_command_failure(
        command,
        core::ZepError(core::ErrorKind::Filesystem, "open_folder_failed", "Your system couldn't open that folder.")
            .with_cause(core::TextCause(std::move(shown).error()))));
  }
  // Success has nothing to report, so the answer is JSON null.
  return nlohmann::ordered_json(nullptr);
}

// The folder comes from state.paths and not from the core, so this command, like the log folder
// one, does not ask for the core at all.
CommandResult diagnostics_open_data_dir(AppState& state, FolderOpener& opener, const CommandCall& /*call*/) {
  return open_folder(opener, state.paths.data_dir, "diagnostics_open_data_dir");
}

CommandResult diagnostics_open_log_dir(AppState& state, FolderOpener& opener, const CommandCall& /*call*/) {
  return open_folder(opener, state.paths.log_dir, "diagnostics_open_log_dir");
}

}  // namespace zephalt::desktop
