// Policy evaluation latency of one command action (workspace lookup, analysis, assessment, the
// live-grant query, per-scope decisions and the reason), as median and p99, with 0, 100 and
// 10,000 live grants of other threads and workspaces stored, next to the command analysis alone
// measured in the same run and next to its floor: the analysis plus what every evaluation must
// ask afresh (the workspace folder's resolution and the grant read). Grants that cannot apply are
// never read (the grant query is served by the per-thread, per-workspace and rule indexes), so the
// ratio should stay flat as they grow.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zephalt/base/ids.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/permissions/store.hpp"
#include "zephalt/permissions/testing/fakes.hpp"

namespace {

using namespace zephalt;
using namespace zephalt::permissions;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRuns = 2000;
constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kCommand = "npm run build -- --mode production && git status";

volatile std::size_t g_sink = 0;

struct Stats {
  double median_ns;
  double p99_ns;
};

// One sample of each function in turn, so that a change of load on the machine during the run
// falls on all of them alike rather than on one block of samples.
template <typename... F>
std::array<Stats, sizeof...(F)> measure_in_turns(F&&... fns) {
  for (int i = 0; i < 50; ++i) (fns(), ...);  // warm up
  std::array<std::vector<double>, sizeof...(F)> samples;
  for (auto& s : samples) s.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    std::size_t at = 0;
    (
        [&] {
          const auto start = SteadyClock::now();
          fns();
          samples[at++].push_back(std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count());
        }(),
        ...);
  }
  std::array<Stats, sizeof...(F)> out;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    std::ranges::sort(samples[k]);
    out[k] = {samples[k][samples[k].size() / 2], samples[k][samples[k].size() * 99 / 100]};
  }
  return out;
}

void add_grants(core::CoreRuntime& core, int count, const std::string& workspace_id) {
  auto db = core.lock_db();
  auto tx = core::Transaction::begin(*db).value();
  for (int i = 0; i < count; ++i) {
    PermissionGrant grant;
    grant.id = core::new_id();
    if (i % 2 == 0) {
      grant.kind = GrantKind::Thread;
      grant.thread_id = core::new_id();
      grant.workspace_id = workspace_id;
    } else {
      grant.kind = GrantKind::Workspace;
      grant.workspace_id = core::new_id();
    }
    grant.scopes = {Scope::TerminalExecute};
    grant.fingerprint = "command:" + std::to_string(i);
    grant.expires_at_ms = kNow + 3'600'000;
    if (!insert_grant(*db, grant, "source")) std::abort();
  }
  if (!tx.commit()) std::abort();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/zephalt-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  (void)core::create_data_dir(dir / "data");
  auto started = core::start_core(dir / "data", "bench", core::ReleaseChannel::Development);
  if (!started) {
    std::fprintf(stderr, "core: %s\n", started.error().full_text().c_str());
    return 1;
  }
  std::shared_ptr<core::CoreRuntime> core = *started;
  std::filesystem::create_directories(dir / "ws" / "src");
  std::ofstream(dir / "ws" / "src" / "main.rs") << "fn main() {}\n";
  const std::string root = std::filesystem::canonical(dir / "ws").string();

  const std::string thread_id = core::new_id();
  const std::string workspace_id = core::new_id();
  auto threads = std::make_shared<testing::FakeThreadAccess>();
  threads->put(
      ThreadView{thread_id, "t", "claude-code", "Claude Code", workspace_id, "ws", PermissionMode::Approve, {}});
  auto workspaces = std::make_shared<testing::FixedWorkspaces>();
  workspaces->put(workspace_id, root);
  PermissionService service(core, workspaces, threads, std::make_shared<testing::FixedClock>(kNow));
  {
    auto db = core->lock_db();
    (void)db->execute(
        "INSERT INTO approvals (id, origin_kind, action_id, request, decision, allowed_decisions, fingerprint, "
        "grant_coverage, permission_mode, status, created_at) VALUES ('source', 'user', 'a', '{}', "
        "'{\"effect\":\"ask\"}', '[]', 'f', 'c', 'approve', 'pending', 't')");
  }

  NormalizedAction action;
  action.id = "bench";
  action.thread_id = thread_id;
  action.workspace_id = workspace_id;
  action.provider_id = "claude-code";
  action.action = CommandAction{kCommand, {}, ""};

  const auto analysis_once = [&] {
    CommandAnalysis a;
    a.workspace_root = root;
    auto text = command::analyze_command(a, kCommand, 0);
    g_sink = g_sink + a.scopes.size() + (text ? text->size() : 0);
  };
  // What an evaluation can't leave out beyond the analysis: resolving the workspace folder on the
  // file system and one read of the grants that apply (both asked afresh every time).
  const auto floor_once = [&] {
    CommandAnalysis a;
    a.workspace_root = root;
    auto text = command::analyze_command(a, kCommand, 0);
    auto folder = native_file_system().canonical(root);
    auto db = core->lock_db();
    auto grants = load_live_grants(*db, thread_id, workspace_id, kNow);
    g_sink = g_sink + a.scopes.size() + (text ? text->size() : 0) + (folder ? folder->size() : 0) +
             (grants ? grants->size() : 0);
  };
  const auto evaluate_once = [&] {
    const PolicyDecision d = service.evaluate(action, PermissionMode::Approve);
    g_sink = g_sink + d.reason.size();
  };
  std::printf("%-14s %12s %12s %16s %16s %14s\n", "live grants", "median ns", "p99 ns", "median ratio", "p99 ratio",
              "over floor");
  int stored = 0;
  for (int target : {0, 100, 10'000}) {
    add_grants(*core, target - stored, workspace_id);
    stored = target;
    const auto [eval, floor, analysis] = measure_in_turns(evaluate_once, floor_once, analysis_once);
    if (target == 0) {
      std::printf("(command analysis alone: median %.0f ns, p99 %.0f ns)\n", analysis.median_ns, analysis.p99_ns);
    }
    std::printf("%-14d %12.0f %12.0f %15.1fx %15.1fx %13.2fx\n", target, eval.median_ns, eval.p99_ns,
                eval.median_ns / analysis.median_ns, eval.p99_ns / analysis.p99_ns, eval.median_ns / floor.median_ns);
  }
  core->shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
