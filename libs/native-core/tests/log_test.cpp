#include "zephalt/base/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/base/platform/clock.hpp"

namespace fs = std::filesystem;
namespace zlog = zephalt::core::log;
using zephalt::core::ErrorKind;
using zephalt::core::platform::SystemTime;

namespace {

// 2025-03-05T09:05:03.042123999Z
constexpr std::int64_t kMarch5 = 1741165503;
std::atomic<std::int64_t> g_seconds{kMarch5};
std::atomic<std::uint32_t> g_nanos{42'123'999};
SystemTime fake_clock() { return SystemTime{g_seconds.load(), g_nanos.load()}; }

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZEPHALT_LOG");
    g_seconds = kMarch5;
    g_nanos = 42'123'999;
    zephalt::core::platform::set_clock_for_testing(&fake_clock);
  }
  void TearDown() override {
    zephalt::core::platform::set_clock_for_testing(nullptr);
    ::unsetenv("ZEPHALT_LOG");
  }
  fs::path logs() const { return dir_.path() / "data" / "logs"; }
  fs::path today() const { return logs() / "zephalt.2025-03-05.log"; }

  zephalt::testing::TempDir dir_;
};

}  // namespace

TEST(LogFilter, Table) {
  const auto level_of = [](const std::string& name) {
    if (name == "error") return zlog::Level::Error;
    if (name == "warn") return zlog::Level::Warn;
    if (name == "info") return zlog::Level::Info;
    if (name == "debug") return zlog::Level::Debug;
    return zlog::Level::Trace;
  };
  for (const auto& [number, cols] : zephalt::testing::read_table("log_filter_cases.tsv")) {
    ASSERT_EQ(cols.size(), 4u) << "log_filter_cases.tsv line " << number;
    std::optional<std::string> value = cols[0];
    if (cols[0] == "<absent>")
      value.reset();
    else if (cols[0] == "<empty>")
      value = "";
    else if (cols[0] == "<invalid-utf8>")
      value = "debug\xff";
    const auto filter = zlog::LogFilter::from_env_value(value ? std::optional<std::string_view>(*value) : std::nullopt);
    EXPECT_EQ(filter.enabled(level_of(cols[1]), cols[2]), cols[3] == "1")
        << "log_filter_cases.tsv line " << number << ": '" << cols[0] << "' " << cols[1] << " " << cols[2];
  }
}

TEST(LogFormat, LineShapeAndMemberOrder) {
  std::string out;
  const std::vector<zlog::Field> fields{{"count", 3},      {"first_run", true},
                                        {"ratio", 0.5},    {"text", "a \"quoted\"\nline\x01"},
                                        {"bad", "x\xffy"}, {"nothing", nullptr}};
  zlog::format_record(out, SystemTime{kMarch5, 42'123'999}, zlog::Level::Info, "zephalt_core::runtime", "app.started",
                      fields);
  EXPECT_EQ(out, R"({"timestamp":"2025-03-05T09:05:03.042123Z","level":"INFO","fields":{"event":"app.started",)"
                 R"("count":3,"first_run":true,"ratio":0.5,"text":"a \"quoted\"\nline\u0001","bad":"x)"
                 "\xEF\xBF\xBD"
                 R"(y","nothing":null},"target":"zephalt_core::runtime"})"
                 "\n");
  EXPECT_EQ(zlog::log_file_name(SystemTime{kMarch5, 0}), "zephalt.2025-03-05.log");
  out.clear();
  zlog::append_log_timestamp(out, SystemTime{946684799, 999'999'999});  // last microsecond of 1999, truncated
  EXPECT_EQ(out, "1999-12-31T23:59:59.999999Z");
}

TEST(LogFormat, EachValueIsRedactedAndTheLineStaysOneJsonObject) {
  std::string out;
  const std::vector<zlog::Field> fields{{"key", "appearance.theme"},
                                        {"error", "failed: -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA"},
                                        {"url", "https://admin:hunter22@db.example.com/app"},
                                        {"a", "redis://default:secret"},
                                        {"b", "x@y"},
                                        {"nested", {{"api_key=abcdefgh", {"Bearer abcdefghij"}}}}};
  zlog::format_record(out, SystemTime{kMarch5, 0}, zlog::Level::Error, "zephalt_core::runtime", "ipc.command_failed",
                      fields);
  ASSERT_EQ(out.back(), '\n');
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  const auto line = nlohmann::ordered_json::parse(out);
  const auto& f = line["fields"];
  EXPECT_EQ(f["key"], "appearance.theme");
  EXPECT_EQ(f["error"], "failed: [REDACTED]");
  EXPECT_EQ(f["url"], "https://[REDACTED]@db.example.com/app");
  EXPECT_EQ(f["a"], "redis://default:secret");
  EXPECT_EQ(f["b"], "x@y");
  EXPECT_EQ(f["nested"].dump(), R"({"api_key=[REDACTED]":["Bearer [REDACTED]"]})");
  EXPECT_EQ(line["target"], "zephalt_core::runtime");
  std::vector<std::string> members;
  for (auto it = line.begin(); it != line.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
}

TEST(RecordQueue, FullQueueDropsWithoutWaiting) {
  auto queue = std::make_shared<zlog::RecordQueue>(3);
  zlog::RedactingFileWriter writer(queue);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(writer.write("line " + std::to_string(i) + "\n"), 7u);
  EXPECT_EQ(queue->size(), 3u);
  EXPECT_EQ(queue->dropped(), 2u);
  std::deque<std::string> taken;
  ASSERT_TRUE(queue->take(taken));
  EXPECT_EQ(taken, (std::deque<std::string>{"line 0\n", "line 1\n", "line 2\n"}));  // the newest were dropped
  EXPECT_EQ(writer.write("bad \xff\n"), 6u);
  taken.clear();
  ASSERT_TRUE(queue->take(taken));
  EXPECT_EQ(taken.front(), "bad \xEF\xBF\xBD\n");
}

TEST_F(LogTest, WritesTheRecordLineByteExactAndKeepsTheSettingsKey) {
  auto guard = zlog::init_logging(logs());
  ASSERT_TRUE(guard) << guard.error().full_text();
  zlog::warn("zephalt_core::settings", "settings.invalid_value", {{"key", "appearance.theme"}});
  zlog::debug("zephalt_core::settings", "not.written");
  guard->release();
  EXPECT_EQ(
      read_all(today()),
      R"({"timestamp":"2025-03-05T09:05:03.042123Z","level":"WARN","fields":{"event":"settings.invalid_value","key":"appearance.theme"},"target":"zephalt_core::settings"})"
      "\n");
  struct stat st {};
  ASSERT_EQ(::stat(logs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(today().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, DebugValueWritesDebugRecordsAndEmptyValueWritesNothing) {
  ::setenv("ZEPHALT_LOG", "debug", 1);
  {
    auto guard = zlog::init_logging(logs());
    ASSERT_TRUE(guard);
    zlog::debug("zephalt_pty", "pty.read_ended", {{"error", "eof"}});
  }
  ::setenv("ZEPHALT_LOG", "", 1);
  {
    auto guard = zlog::init_logging(logs());
    ASSERT_TRUE(guard);
    zlog::error("zephalt_core::runtime", "app.stop_record_failed");
  }
  const auto lines = read_lines(today());
  ASSERT_EQ(lines.size(), 1u);  // two starts on one day share the file
  EXPECT_NE(lines[0].find("pty.read_ended"), std::string::npos);
}

TEST_F(LogTest, RecordsBeforeSetUpAndAfterReleaseGoNowhere) {
  EXPECT_FALSE(zlog::enabled(zlog::Level::Error, "zephalt_core::db"));
  zlog::error("zephalt_core::db", "before.setup");
  auto guard = zlog::init_logging(logs());
  ASSERT_TRUE(guard);
  EXPECT_TRUE(zlog::enabled(zlog::Level::Error, "zephalt_core::db"));
  zlog::info("zephalt_core::db", "during");
  guard->release();
  EXPECT_FALSE(zlog::enabled(zlog::Level::Error, "zephalt_core::db"));
  zlog::error("zephalt_core::db", "after.release");
  const auto lines = read_lines(today());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"during\""), std::string::npos);
}

TEST_F(LogTest, ReleaseWritesEveryQueuedRecord) {
  auto guard = zlog::init_logging(logs());
  ASSERT_TRUE(guard);
  for (int i = 0; i < 2000; ++i) zlog::info("zephalt_core::db", "database.migration_applied", {{"version", i}});
  guard->release();
  const auto lines = read_lines(today());
  ASSERT_EQ(lines.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(nlohmann::json::parse(lines[i])["fields"]["version"], i) << i;
}

TEST_F(LogTest, SmallQueueUnderABurstDropsButNeverBlocks) {
  auto guard = zlog::init_logging(logs(), zlog::LoggingOptions{.queue_capacity = 4});
  ASSERT_TRUE(guard);
  for (int i = 0; i < 20000; ++i) zlog::info("zephalt_core::db", "burst", {{"i", i}});
  guard->release();
  const auto lines = read_lines(today());
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 20000u);
  for (const auto& l : lines) EXPECT_TRUE(nlohmann::json::accept(l)) << l;
}

TEST_F(LogTest, RecordAfterUtcMidnightGoesToTheNewDatesFile) {
  g_seconds = kMarch5 + (86400 - 32703) - 1;  // 2025-03-05T23:59:59
  auto guard = zlog::init_logging(logs());
  ASSERT_TRUE(guard);
  zlog::info("zephalt_core::runtime", "before.midnight");
  ASSERT_TRUE(zlog::flush_for_testing());
  g_seconds = g_seconds + 1;  // 2025-03-06T00:00:00
  zlog::info("zephalt_core::runtime", "after.midnight");
  guard->release();
  const auto first = read_lines(logs() / "zephalt.2025-03-05.log");
  const auto second = read_lines(logs() / "zephalt.2025-03-06.log");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].find("before.midnight"), std::string::npos);
  EXPECT_NE(second[0].find("after.midnight"), std::string::npos);
  EXPECT_NE(second[0].find("2025-03-06T00:00:00.042123Z"), std::string::npos);
}

TEST_F(LogTest, PruningKeepsThirteenOldFilesAndNeverTouchesOthers) {
  const auto make_files = [](const fs::path& dir, int count) {
    fs::create_directories(dir);
    for (int i = 1; i <= count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "zephalt.2025-02-%02d.log", i);
      std::ofstream(dir / name) << "old\n";
      // Oldest first, both by creation and by modification time.
      fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * (40 - i)));
    }
    std::ofstream(dir / "crash.log") << "panic\n";
    std::ofstream(dir / "notes.txt") << "mine\n";
  };
  make_files(logs(), 14);
  {
    auto guard = zlog::init_logging(logs());
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(fs::exists(logs() / "zephalt.2025-02-01.log"));
  EXPECT_TRUE(fs::exists(logs() / "zephalt.2025-02-02.log"));
  EXPECT_TRUE(fs::exists(logs() / "zephalt.2025-02-14.log"));
  EXPECT_TRUE(fs::exists(today()));
  EXPECT_TRUE(fs::exists(logs() / "crash.log"));
  EXPECT_TRUE(fs::exists(logs() / "notes.txt"));

  const fs::path other = dir_.path() / "other";
  make_files(other, 13);
  {
    auto guard = zlog::init_logging(other);
    ASSERT_TRUE(guard);
  }
  EXPECT_TRUE(fs::exists(other / "zephalt.2025-02-01.log"));  // 13 old + today's = 14
}

TEST_F(LogTest, LogFolderPathThatIsAFileFails) {
  fs::create_directories(logs().parent_path());
  std::ofstream(logs()) << "not a folder";
  auto guard = zlog::init_logging(logs());
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().category(), ErrorKind::Filesystem);
  EXPECT_EQ(guard.error().code(), "log_dir_unavailable");
  EXPECT_EQ(guard.error().message(), "Zephalt couldn't create its log folder.");
  EXPECT_NE(guard.error().source(), nullptr);
  EXPECT_FALSE(zlog::enabled(zlog::Level::Error, "zephalt_core::db"));
}

TEST_F(LogTest, SecondSetUpWhileInstalledFails) {
  auto first = zlog::init_logging(logs());
  ASSERT_TRUE(first);
  auto second = zlog::init_logging(dir_.path() / "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().category(), ErrorKind::Internal);
  EXPECT_EQ(second.error().code(), "logging_init_failed");
  EXPECT_EQ(second.error().message(), "Zephalt couldn't start logging.");
  zlog::info("zephalt_core::db", "still.logging");
  first->release();
  EXPECT_EQ(read_lines(today()).size(), 1u);
}
