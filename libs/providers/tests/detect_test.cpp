#include "zephalt/providers/detect.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/cells.hpp"
#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/vocabulary.hpp"
#include "zephalt/providers/process.hpp"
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

// Answers "--version" with 9.9.9 and every other call by printing the files out and err beside it
// on standard output and standard error, then exiting with `exit_code`.
void write_answering_program(const fs::path& path, int exit_code, const std::string& out, const std::string& err) {
  fs::create_directories(path.parent_path());
  std::ofstream(path.parent_path() / "out", std::ios::binary) << out;
  std::ofstream(path.parent_path() / "err", std::ios::binary) << err;
  write_program(path,
                "#!/bin/sh\nhere=${0%/*}\nif [ \"$1\" = --version ]; then echo 9.9.9; exit 0; fi\n"
                "/bin/cat \"$here/out\"\n/bin/cat \"$here/err\" >&2\nexit " +
                    std::to_string(exit_code) + "\n");
}

TEST(SignIn, TableOfScriptedPrograms) {
  const auto rows = testing::read_table("sign_in.tsv");
  for (const auto& row : rows) {
    const std::string where = "sign_in.tsv line " + std::to_string(row.line);
    ASSERT_EQ(row.cells.size(), 6u) << where;
    const ProviderDescription* desc = builtin_description(row.cells[0]);
    ASSERT_NE(desc, nullptr) << where;
    const int exit_code = std::stoi(row.cells[1]);
    testing::TempDir dir;
    testing::LogRecorder log;
    write_answering_program(dir / "bin" / desc->program_name, exit_code, testing::expand_cell(row.cells[2]),
                            testing::expand_cell(row.cells[3]));
    fs::create_directories(dir / "home");
    EnvSnapshot snapshot = snapshot_for(dir / "bin", dir / "home");
    snapshot.check_timeout = 60s;

    const ProviderDetection d = detect_provider(*desc, snapshot).detection;
    EXPECT_EQ(d.state, DetectionState::Installed) << where;
    EXPECT_EQ(core::enum_name(d.auth), row.cells[4]) << where;
    EXPECT_EQ(d.message.value_or("-"), testing::expand_cell(row.cells[5])) << where;
    // What the check printed on its standard error is in the log whenever it exited with another code.
    const auto logged = log.with_event("provider.auth_check_nonzero_exit");
    ASSERT_EQ(logged.size(), exit_code == 0 ? 0u : 1u) << where;
    if (exit_code != 0) {
      const std::string stderr_field = logged[0]["fields"]["stderr"];
      EXPECT_EQ(stderr_field.find('\x1b'), std::string::npos) << where;
      EXPECT_EQ(logged[0]["fields"]["code"], exit_code) << where;
    }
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
      {"coloured version", "claude-code", script("printf '\\033[1m2.1.260\\033[0m (Claude Code)\\n'; exit 0"), kExec,
       DetectionState::Installed, "2.1.260", AuthState::Authenticated, std::nullopt, std::nullopt},
      {"non-zero exit with a reason", "gemini-cli",
       script("printf '\\033[31mError in /home/u/.gemini/settings.json: Expected property name\\nPlease fix the "
              "configuration file(s) and try again.\\033[0m\\n' >&2; exit 52"),
       kExec, DetectionState::Error, std::nullopt, AuthState::Unknown,
       "The version check exited with code 52. Gemini CLI said: \"Error in /home/u/.gemini/settings.json: Expected "
       "property name Please fix the configuration file(s) and try again.\"",
       "version_exit_status"},
      {"outdated, and the sign-in check says why it failed", "claude-code",
       script("echo 2.1.258; exit 0", "echo 'settings unreadable' >&2; exit 1"), kExec, DetectionState::Outdated,
       "2.1.258", AuthState::NotAuthenticated,
       "Zephalt needs version 2.1.259 or later to run Claude Code threads. The sign-in check exited with code 1. "
       "Claude Code said: \"settings unreadable\"",
       std::nullopt},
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
  write_program(
      dir / "bin/claude",
      script("printf '\\033[31mtoken sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789\\033[0m\\n' >&2; exit 3"));
  fs::create_directories(dir / "home");
  (void)detect_provider(*builtin_description("claude-code"), snapshot_for(dir / "bin", dir / "home"));

  const auto nonzero = log.with_event("provider.version_nonzero_exit", "WARN");
  ASSERT_EQ(nonzero.size(), 1u);
  EXPECT_EQ(nonzero[0]["fields"]["code"], 3);
  const std::string logged_stderr = nonzero[0]["fields"]["stderr"];
  EXPECT_TRUE(logged_stderr.starts_with("token ")) << logged_stderr;
  EXPECT_EQ(logged_stderr.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(logged_stderr.find('\x1b'), std::string::npos);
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
// path holding only their bin folder and node, and a fresh home where nobody is signed in.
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

  EnvSnapshot snapshot(const std::string& path_value, const fs::path& home) const {
    EnvSnapshot snapshot;
    snapshot.vars = {{"PATH", path_value}, {"HOME", home.string()}};
    snapshot.check_timeout = 120s;  // the first start of a large program on a loaded machine
    return snapshot;
  }
  EnvSnapshot snapshot(const std::string& path_value) const { return snapshot(path_value, dir_ / "home"); }

  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  const fs::path bin_{ZEPHALT_AGENT_TOOLS_BIN};
  fs::path dir_;
};

// Codex prints a warning before its answer when its home lies under the temporary folder (the
// default one, or the one TMPDIR names), which the answer must not depend on.
TEST_F(RealAgents, AllThreeFoundWithTheirVersionsAndNobodySignedIn) {
  const std::string path_value = bin_.string() + ":" + (dir_ / "node").string();
  testing::TempDir temp_home;  // under the temporary folder this test runs with
  const fs::path named_temp = dir_ / "named temp";
  fs::create_directories(named_temp / "home");
  EnvSnapshot in_named_temp = snapshot(path_value, named_temp / "home");
  in_named_temp.vars.emplace_back("TMPDIR", named_temp.string());
  EnvSnapshot in_default_temp = snapshot(path_value, temp_home.path());
  if (const char* tmpdir = std::getenv("TMPDIR")) in_default_temp.vars.emplace_back("TMPDIR", tmpdir);
  const std::vector<std::pair<std::string, EnvSnapshot>> homes{
      {"home outside the temporary folder", snapshot(path_value)},
      {"home in the temporary folder", in_default_temp},
      {"home in the folder TMPDIR names", in_named_temp}};
  struct Want {
    std::string id;
    std::string version;
    AuthState auth;
  };
  const std::vector<Want> wants{{"claude-code", "2.1.328", AuthState::NotAuthenticated},
                                {"codex", "0.172.0", AuthState::NotAuthenticated},
                                {"gemini-cli", "0.61.0", AuthState::Unknown}};
  for (const auto& [home, env] : homes) {
    for (const Want& want : wants) {
      SCOPED_TRACE(want.id + ", " + home);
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
}

// A key saved with Codex's own login command (nothing reaches the network): its check answers that
// a key is configured, after the warning about a home in the temporary folder.
TEST_F(RealAgents, CodexWithASavedKeyIsSignedIn) {
  testing::TempDir temp_home;
  EnvSnapshot env = snapshot(bin_.string() + ":" + (dir_ / "node").string(), temp_home.path());
  if (const char* tmpdir = std::getenv("TMPDIR")) env.vars.emplace_back("TMPDIR", tmpdir);
  const ProviderDescription& desc = *builtin_description("codex");
  ChildCommand login{bin_ / "codex", {"login", "--with-api-key"}, build_child_env(env, desc), std::nullopt};
  auto child = ChildHandle::spawn(login, Stdio::Pipe, Stdio::Null, Stdio::Null);
  ASSERT_TRUE(child.has_value()) << child.error().display();
  ASSERT_TRUE((*child)->write_stdin("sk-test-not-a-real-key-0123456789\n", 120s).has_value());
  (*child)->close_child_stdin();
  const ExitStatus exited = (*child)->wait_with_deadline(120s);
  ASSERT_TRUE(exited.has_value() && exited->has_value()) << "codex login did not finish";
  ASSERT_EQ(**exited, 0);

  const DetectionOutcome outcome = detect_provider(desc, env);
  EXPECT_EQ(outcome.detection.state, DetectionState::Installed);
  EXPECT_EQ(outcome.detection.auth, AuthState::Authenticated);
  EXPECT_EQ(outcome.detection.message, std::nullopt);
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
