#include "zephalt/providers/detect.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/vocabulary.hpp"
#include "zephalt/providers/search.hpp"

namespace zephalt::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_program(const fs::path& path, const std::string& body, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << body;
  fs::permissions(path, perms);
}

// A shell script answering "--version" with `version_part` and every other call with `auth_part`.
std::string script(const std::string& version_part, const std::string& auth_part = "exit 0") {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then\n" + version_part + "\nfi\n" + auth_part + "\n";
}

EnvSnapshot snapshot_for(const fs::path& path_value, const fs::path& home) {
  EnvSnapshot snapshot;
  snapshot.vars = {{"PATH", path_value.string()}, {"HOME", home.string()}};
  return snapshot;
}

TEST(VersionScan, TableOfOutputs) {
  const auto rows = testing::read_table("version_scan.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const std::string where = "version_scan.tsv line " + std::to_string(row.line);
    ASSERT_EQ(row.cells.size(), 2u) << where;
    const auto version = scan_version(testing::unescape_cell(row.cells[0]));
    if (row.cells[1] == "-") {
      EXPECT_EQ(version, std::nullopt) << where;
    } else {
      ASSERT_TRUE(version.has_value()) << where;
      EXPECT_EQ(version->text(), row.cells[1]) << where;
    }
  }
}

TEST(VersionScan, SuffixNeverTakesPartInTheMinimumCheck) {
  const ProviderVersion minimum{2, 1, 259, ""};
  EXPECT_FALSE(scan_version("2.1.259-alpha")->older_than(minimum));
  EXPECT_FALSE(scan_version("2.1.259+1")->older_than(minimum));
  EXPECT_TRUE(scan_version("2.1.258+zzz")->older_than(minimum));
  EXPECT_TRUE(scan_version("1.99.999")->older_than(minimum));
  EXPECT_FALSE(scan_version("3.0.0")->older_than(minimum));
}

TEST(SignIn, TableOfChecks) {
  const auto rows = testing::read_table("sign_in.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const std::string where = "sign_in.tsv line " + std::to_string(row.line);
    ASSERT_EQ(row.cells.size(), 5u) << where;
    const ProviderDescription* desc = builtin_description(row.cells[0]);
    ASSERT_NE(desc, nullptr) << where;
    const AuthState got = judge_sign_in(desc->auth_markers, std::stoi(row.cells[1]),
                                        testing::unescape_cell(row.cells[2]), testing::unescape_cell(row.cells[3]));
    EXPECT_EQ(core::enum_name(got), row.cells[4]) << where;
  }
}

struct OutcomeCase {
  std::string name;
  std::string spec_id;
  std::optional<std::string> body;  // none: no program at all
  fs::perms perms;
  DetectionState state;
  std::optional<std::string> version;
  AuthState auth;
  std::optional<std::string> message;
  std::optional<std::string> error_code;
};

TEST(DetectProvider, OutcomesOfScriptedPrograms) {
  constexpr auto kExec = fs::perms::owner_all;
  const std::vector<OutcomeCase> cases{
      {"installed", "claude-code", script("echo '2.1.260 (Claude Code)'; exit 0", "echo signed in; exit 0"), kExec,
       DetectionState::Installed, "2.1.260", AuthState::Authenticated, std::nullopt, std::nullopt},
      {"outdated, sign-in still checked", "claude-code", script("echo 2.1.258; exit 0", "exit 1"), kExec,
       DetectionState::Outdated, "2.1.258", AuthState::NotAuthenticated,
       "Zephalt needs version 2.1.259 or later to run Claude Code threads.", std::nullopt},
      {"sign-in check with another exit", "claude-code", script("echo 2.2.0; exit 0", "exit 2"), kExec,
       DetectionState::Installed, "2.2.0", AuthState::Unknown, std::nullopt, std::nullopt},
      {"not found", "claude-code", std::nullopt, kExec, DetectionState::NotInstalled, std::nullopt, AuthState::Unknown,
       std::nullopt, std::nullopt},
      {"not executable", "claude-code", script("echo 2.1.260; exit 0"), fs::perms::owner_read | fs::perms::owner_write,
       DetectionState::NotInstalled, std::nullopt, AuthState::Unknown, std::nullopt, std::nullopt},
      {"cannot be started", "claude-code", "#!/nonexistent/interpreter\n", kExec, DetectionState::Error, std::nullopt,
       AuthState::Unknown, "The program couldn't be started.", "version_spawn_failed"},
      {"non-zero exit", "claude-code", script("echo 2.1.260; exit 3"), kExec, DetectionState::Error, std::nullopt,
       AuthState::Unknown, "The version check exited with code 3.", "version_exit_status"},
      {"time-out", "claude-code", script("exec /bin/sleep 1000"), kExec, DetectionState::Error, std::nullopt,
       AuthState::Unknown, "The version check didn't finish in time.", "version_timeout"},
      {"unreadable output", "claude-code", script("echo 'claude 2.1'; exit 0"), kExec, DetectionState::Error,
       std::nullopt, AuthState::Unknown, "The version check printed something Zephalt doesn't recognize.",
       "version_unrecognized"},
      {"no sign-in check", "gemini-cli", script("echo 0.61.0; exit 0", "exit 0"), kExec, DetectionState::Installed,
       "0.61.0", AuthState::Unknown, std::nullopt, std::nullopt},
      {"markers", "codex", script("echo 'codex-cli 0.172.0'; exit 0", "echo 'Not logged in'; exit 1"), kExec,
       DetectionState::Installed, "0.172.0", AuthState::NotAuthenticated, std::nullopt, std::nullopt},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const ProviderDescription& desc = *builtin_description(c.spec_id);
    const fs::path program = dir / "bin" / desc.program_name;
    if (c.body) write_program(program, *c.body, c.perms);
    fs::create_directories(dir / "home");
    EnvSnapshot snapshot = snapshot_for(dir / "bin", dir / "home");
    // Long enough for a loaded machine; only the time-out case ever waits for it.
    snapshot.check_timeout = c.error_code == "version_timeout" ? 300ms : 60s;

    const DetectionOutcome outcome = detect_provider(desc, snapshot);
    const ProviderDetection& d = outcome.detection;
    EXPECT_EQ(d.provider_id, desc.id);
    EXPECT_EQ(d.display_name, desc.display_name);
    EXPECT_EQ(d.state, c.state);
    EXPECT_EQ(d.version, c.version);
    EXPECT_EQ(d.auth, c.auth);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(outcome.error_code, c.error_code);
    EXPECT_EQ(d.minimum_version, desc.minimum_version_text());
    EXPECT_FALSE(d.checked_at.empty());
    const bool found = c.state != DetectionState::NotInstalled;
    EXPECT_EQ(outcome.program, found ? std::optional<fs::path>(program) : std::nullopt);
    EXPECT_EQ(d.display_path.has_value(), found);
  }
}

TEST(DetectProvider, SearchSkipsNonExecutablesAndFallsBackToHomeFolders) {
  testing::TempDir dir;
  const ProviderDescription& desc = *builtin_description("claude-code");
  write_program(dir / "a/claude", script("echo 2.1.300"), fs::perms::owner_read | fs::perms::owner_write);
  write_program(dir / "b/claude", script("echo 2.1.301"));
  write_program(dir / "home/.local/bin/claude", script("echo 2.1.302"));

  EnvSnapshot snapshot = snapshot_for(dir / "a", dir / "home");
  snapshot.vars[0].second = (dir / "a").string() + ":relative:" + (dir / "b").string();
  DetectionOutcome outcome = detect_provider(desc, snapshot);
  EXPECT_EQ(outcome.program, dir / "b/claude");
  EXPECT_EQ(outcome.detection.version, "2.1.301");

  snapshot.vars[0].second = (dir / "a").string();
  outcome = detect_provider(desc, snapshot);
  EXPECT_EQ(outcome.program, dir / "home/.local/bin/claude");
  EXPECT_EQ(outcome.detection.version, "2.1.302");
}

TEST(DetectProvider, LogsTheFailureAndTheFinishedDetection) {
  testing::LogRecorder log;
  testing::TempDir dir;
  write_program(dir / "bin/claude",
                script("echo 'token sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789' >&2; exit 3"));
  fs::create_directories(dir / "home");
  (void)detect_provider(*builtin_description("claude-code"), snapshot_for(dir / "bin", dir / "home"));

  const auto nonzero = log.with_event("provider.version_nonzero_exit", "WARN");
  ASSERT_EQ(nonzero.size(), 1u);
  EXPECT_EQ(nonzero[0]["fields"]["code"], 3);
  EXPECT_EQ(nonzero[0]["fields"]["stderr"].get<std::string>().find("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  const auto finished = log.with_event("provider.detection_finished", "INFO");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["fields"]["provider_id"], "claude-code");
  EXPECT_EQ(finished[0]["fields"]["state"], "Error");
  EXPECT_EQ(finished[0]["fields"]["auth"], "Unknown");
  EXPECT_EQ(finished[0]["fields"]["version"], "");
  EXPECT_EQ(finished[0]["fields"]["error_code"], "version_exit_status");
  EXPECT_TRUE(finished[0]["fields"]["duration_ms"].is_number_integer());
}

// The real agent programs, installed under tools/agents by scripts/bootstrap, run with a search
// path holding only their bin folder and node, and a fresh home where nobody is signed in. The home
// is made outside the system's temporary folder, as a user's home is: Codex prints a warning before
// its sign-in answer when its home lies under a temporary folder.
class RealAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(ZEPHALT_TEST_SCRATCH_DIR) + "/agents-XXXXXX";
    fs::create_directories(ZEPHALT_TEST_SCRATCH_DIR);
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* name : {"claude", "codex", "gemini"}) {
      ASSERT_TRUE(fs::exists(bin_ / name))
          << (bin_ / name) << " is missing: run scripts/bootstrap to install the agents";
    }
    const char* path = std::getenv("PATH");
    const auto node = find_program(split_search_path(path != nullptr ? path : ""), "node");
    ASSERT_TRUE(node.has_value()) << "node is not on PATH: run scripts/bootstrap";
    fs::create_directories(dir_ / "node");
    fs::create_symlink(*node, dir_ / "node/node");
    fs::create_directories(dir_ / "home");
  }

  EnvSnapshot snapshot(const std::string& path_value) const {
    EnvSnapshot snapshot;
    snapshot.vars = {{"PATH", path_value}, {"HOME", (dir_ / "home").string()}};
    snapshot.check_timeout = 120s;  // the first start of a large program on a loaded machine
    return snapshot;
  }

  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  const fs::path bin_{ZEPHALT_AGENT_TOOLS_BIN};
  fs::path dir_;
};

TEST_F(RealAgents, AllThreeFoundWithTheirVersionsAndNobodySignedIn) {
  const EnvSnapshot env = snapshot(bin_.string() + ":" + (dir_ / "node").string());
  struct Want {
    std::string id;
    std::string version;
    AuthState auth;
  };
  const std::vector<Want> wants{{"claude-code", "2.1.328", AuthState::NotAuthenticated},
                                {"codex", "0.172.0", AuthState::NotAuthenticated},
                                {"gemini-cli", "0.61.0", AuthState::Unknown}};
  for (const Want& want : wants) {
    SCOPED_TRACE(want.id);
    const ProviderDescription& desc = *builtin_description(want.id);
    const DetectionOutcome outcome = detect_provider(desc, env);
    EXPECT_EQ(outcome.program, bin_ / desc.program_name);
    EXPECT_EQ(outcome.detection.state, DetectionState::Installed);
    EXPECT_EQ(outcome.detection.version, want.version);
    EXPECT_EQ(outcome.detection.auth, want.auth);
    EXPECT_EQ(outcome.detection.message, std::nullopt);
    EXPECT_EQ(outcome.error_code, std::nullopt);
  }
}

TEST_F(RealAgents, NonExecutableFileEarlierOnThePathIsSkipped) {
  write_program(dir_ / "shadow/claude", script("echo 9.9.9; exit 0"), fs::perms::owner_read | fs::perms::owner_write);
  const EnvSnapshot env = snapshot((dir_ / "shadow").string() + ":" + bin_.string() + ":" + (dir_ / "node").string());
  const DetectionOutcome outcome = detect_provider(*builtin_description("claude-code"), env);
  EXPECT_EQ(outcome.program, bin_ / "claude");
  EXPECT_EQ(outcome.detection.state, DetectionState::Installed);
  EXPECT_EQ(outcome.detection.version, "2.1.328");
  EXPECT_EQ(outcome.detection.auth, AuthState::NotAuthenticated);
}

}  // namespace
}  // namespace zephalt::providers
