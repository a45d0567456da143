/*
 * Runs the diagnostics commands and checks the report they build and the folders they open. The
 * report cases call diagnostics_get on a DesktopHarness with a started core, then change the event
 * log, the database or HOME and ask again, so that the report is seen to follow them. The folder
 * cases fill in an AppState by hand without a core and pass a RecordingOpener, so no file manager
 * starts. Member lists are compared in order, as the page receives them.
 */
#include "zephalt/desktop/diagnostics_commands.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/app_info.hpp"
#include "zephalt/core/diagnostics.hpp"
#include "zephalt/core/events/payload.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::describe;
using zephalt::testing::DesktopHarness;

// An ordered_json object iterates in insertion order, so comparing this list checks the order of
// the members as well as their presence. A plain nlohmann::json would hand them back sorted by
// name.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Sets HOME for the life of the value and puts the earlier value back afterwards.
class HomeOverride {
 public:
  explicit HomeOverride(const std::filesystem::path& home) {
    // The old text is copied before setenv runs, because the pointer getenv returns may not
    // survive a change to the same variable.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // A copy would restore HOME a second time, possibly after a later override had set it.
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  // Holds no value when HOME was not set at all, which the destructor restores by unsetting it. A
  // HOME set to empty text is kept as an empty string and set again.
  std::optional<std::string> old_;
};

// The unnamed stream is closed at the end of the statement, so the file has its full size on
// return. An existing file is replaced, not appended to.
void write_file(const std::filesystem::path& path, std::size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(DiagnosticsGet, FirstRunReport) {
  DesktopHarness h;
  auto r = diagnostics_get(h.state, h.call());
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"generatedAt", "app", "os", "uptimeMs", "startedAt", "database",
                                                   "secureStore", "paths"}));
  EXPECT_EQ((*r)["app"]["version"], "1.4.2-test");
  // The whole application information, as boot reports it.
  EXPECT_EQ((*r)["app"], zephalt::core::AppInfo::current("1.4.2-test", h.core().config().channel).to_json());
  EXPECT_EQ(keys_of((*r)["app"]),
            (std::vector<std::string>{"name", "version", "channel", "platform", "arch", "flags"}));
  EXPECT_EQ(keys_of((*r)["os"]), (std::vector<std::string>{"family", "version", "arch"}));
  EXPECT_EQ((*r)["os"]["family"], "linux");
  // The version differs between machines, so it is only compared against empty text.
  EXPECT_NE((*r)["os"]["version"], "");
  // True only for a number stored as unsigned; a signed integer fails here even when it is
  // positive.
  EXPECT_TRUE((*r)["uptimeMs"].is_number_unsigned());
  EXPECT_EQ((*r)["startedAt"], h.core().started_at());

  const auto& db = (*r)["database"];
  EXPECT_EQ(keys_of(db), (std::vector<std::string>{"schemaVersion", "latestSchemaVersion", "sizeBytes", "eventCount",
                                                   "journalMode"}));
  // A database just created by the harness is already at the newest schema, so both members show
  // the same number.
  EXPECT_EQ(db["schemaVersion"], h.core().latest_schema_version());
  EXPECT_EQ(db["latestSchemaVersion"], h.core().latest_schema_version());
  // Starting the core has recorded something by now; a lower bound keeps the test valid when
  // start-up records more.
  EXPECT_GE(db["eventCount"].get<std::int64_t>(), 1);
  EXPECT_EQ(db["journalMode"], "wal");
  EXPECT_GT(db["sizeBytes"].get<std::uint64_t>(), 0u);

  // Before any check is recorded the three members are present as nulls, not left out. Comparing
  // the dumped text covers order and values together.
  EXPECT_EQ((*r)["secureStore"].dump(), R"({"lastCheckedAt":null,"lastCheckOk":null,"backend":null})");
  EXPECT_EQ(keys_of((*r)["paths"]), (std::vector<std::string>{"dataDir", "logDir", "database"}));
}

TEST(DiagnosticsGet, LastCredentialStoreCheck) {
  DesktopHarness h;
  auto recorded = zephalt::core::EventLog::record(
      h.core(), {{}, zephalt::core::events::SecureStoreChecked{false, "Secret Service"}, {}});
  ASSERT_TRUE(recorded);
  auto r = diagnostics_get(h.state, h.call());
  ASSERT_TRUE(r) << describe(r);
  // The time comes from the stored event, not from the moment the report is made.
  EXPECT_EQ((*r)["secureStore"]["lastCheckedAt"], recorded->occurred_at);
  EXPECT_EQ((*r)["secureStore"]["lastCheckOk"], false);
  EXPECT_EQ((*r)["secureStore"]["backend"], "Secret Service");

  // A newer entry whose payload is JSON of another shape: its time, and nulls for the rest.
  {
    // The row goes in by SQL because EventLog::record is given a typed payload here and would not
    // write an array such as [true]. The database handle is given up at the end of this block,
    // before diagnostics_get needs the database itself.
    auto db = h.core().lock_db();
    ASSERT_TRUE(
        db->execute("INSERT INTO events (id, type, version, occurred_at, source, payload) VALUES "
                    "('0190a1b2-0000-7000-8000-000000000001', 'secure_store.checked', 1, "
                    "'2030-01-01T00:00:00.000Z', 'core', '[true]')"));
  }
  r = diagnostics_get(h.state, h.call());
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ((*r)["secureStore"].dump(),
            R"({"lastCheckedAt":"2030-01-01T00:00:00.000Z","lastCheckOk":null,"backend":null})");
}

TEST(DiagnosticsGet, PathsInsideHomeStartWithTilde) {
  DesktopHarness h;
  const auto data = h.core().config().data_dir;
  {
    // With HOME set to the parent, the data folder's own name is all that follows the tilde: for a
    // parent /tmp/x and a folder named data, the report shows ~/data, ~/data/logs and
    // ~/data/zephalt.db.
    HomeOverride home(data.parent_path());
    auto r = diagnostics_get(h.state, h.call());
    ASSERT_TRUE(r) << describe(r);
    const std::string name = data.filename().string();
    EXPECT_EQ((*r)["paths"]["dataDir"], "~/" + name);
    EXPECT_EQ((*r)["paths"]["logDir"], "~/" + name + "/logs");
    EXPECT_EQ((*r)["paths"]["database"], "~/" + name + "/zephalt.db");
  }
  {
    // The earlier override has already been undone by its destructor. This home is no parent of
    // the data folder, so the path is reported whole.
    HomeOverride home("/nonexistent-home");
    auto r = diagnostics_get(h.state, h.call());
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ((*r)["paths"]["dataDir"], data.string());
  }
}

// A missing file counts as 0 bytes rather than as an error, and the write-ahead file is added when
// it exists: 4096 + 100 = 4196. The files hold plain x characters, so the sizes have to come from
// the file system and not from SQLite.
TEST(DatabaseSize, DatabaseAndWriteAheadFileMeasuredNothingCreated) {
  zephalt::testing::TempDir dir;
  const auto db = dir / "z.db";
  const auto wal = dir / "z.db-wal";
  EXPECT_EQ(zephalt::core::database_size_bytes(db), 0u);
  write_file(db, 4096);
  EXPECT_EQ(zephalt::core::database_size_bytes(db), 4096u);
  // Opening the database to measure it could leave a write-ahead file behind; measuring must not.
  EXPECT_FALSE(std::filesystem::exists(wal));
  write_file(wal, 100);
  EXPECT_EQ(zephalt::core::database_size_bytes(db), 4196u);
}

// Notes the folder before choosing its answer, so a refused request is recorded too. With failure
// unset, reveal succeeds.
class RecordingOpener final : public FolderOpener {
 public:
  std::vector<std::filesystem::path> revealed;
  std::optional<std::string> failure;
  std::expected<void, std::string> reveal(const std::filesystem::path& folder) override {
    revealed.push_back(folder);
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

TEST(DiagnosticsOpen, RecreatesAMissingFolderAndWorksWithoutACore) {
  zephalt::testing::TempDir dir;
  zephalt::testing::LogRecorder logs;
  AppState state;  // a failed start: paths, no core
  state.paths.data_dir = dir / "data";
  state.paths.log_dir = dir / "data" / "logs";
  RecordingOpener opener;
  CommandCall call;
  auto shown = diagnostics_open_log_dir(state, opener, call);
  ASSERT_TRUE(shown) << describe(shown);
  EXPECT_TRUE(shown->is_null());
  // The folder did not exist before the call. Creating data/logs also made data, so the next
  // command finds its folder in place.
  EXPECT_TRUE(std::filesystem::is_directory(state.paths.log_dir));
  shown = diagnostics_open_data_dir(state, opener, call);
  ASSERT_TRUE(shown) << describe(shown);
  EXPECT_EQ(opener.revealed, (std::vector<std::filesystem::path>{state.paths.log_dir, state.paths.data_dir}));
  EXPECT_TRUE(logs.records().empty());
  // The report needs the core and answers an error without one, while the folder commands get by
  // with the paths alone.
  auto report = diagnostics_get(state, call);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().ipc().code, "core_unavailable");
}

TEST(DiagnosticsOpen, FailuresAreAnsweredAndLogged) {
  zephalt::testing::TempDir dir;
  zephalt::testing::LogRecorder logs;
  write_file(dir / "file", 1);
  AppState state;
  state.paths.data_dir = dir / "file" / "data";  // under a file: cannot be created
  state.paths.log_dir = dir / "logs";
  RecordingOpener opener;
  CommandCall call;
  auto unavailable = diagnostics_open_data_dir(state, opener, call);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(
      unavailable.error().to_json().dump(),
      R"({"category":"filesystem","code":"folder_unavailable","message":"Zephalt couldn't open that folder.","retryable":false})");
  // Creating the folder failed first, so the opener was not asked.
  EXPECT_TRUE(opener.revealed.empty());

  opener.failure = "no file manager";
  auto refused = diagnostics_open_log_dir(state, opener, call);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().to_json().dump(),
      R"({"category":"filesystem","code":"open_folder_failed","message":"Your system couldn't open that folder.","retryable":false})");

  // One entry for each failed command, in the order of the calls.
  const auto failed = logs.with_event("ipc.command_failed", "ERROR");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["fields"]["command"], "diagnostics_open_data_dir");
  EXPECT_EQ(failed[1]["fields"]["command"], "diagnostics_open_log_dir");
  // The opener's own reason goes to the log; the answer checked above carries just the general
  // message.
  EXPECT_NE(failed[1]["fields"]["error"].get<std::string>().find("no file manager"), std::string::npos);
}

}  // namespace
