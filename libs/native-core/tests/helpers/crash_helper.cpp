// Test helper: runs a core on a data folder with two live shells and writes events without end,
// printing the id of each started terminal and the sequence number of every committed event,
// until it is killed.
//   crash_helper <data folder> <folder A> <folder B>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/core/terminals.hpp"
#include "zephalt/core/workspaces.hpp"

using namespace zephalt::core;

namespace {

void say(const std::string& line) {
  // The newline is joined on first so the line goes out in one write call. Going around stdio
  // leaves nothing in a user-space buffer to be lost when the process is killed.
  const std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

// Holds the database lock from the insert to the publish. The row is inserted and the shell
// started inside one transaction, and the terminal is registered and announced only after the
// commit.
Status start_terminal(CoreRuntime& core, const Workspace& workspace, const std::string& id) {
  DbLock db = core.lock_db();
  auto tx = ZEP_TRY(Transaction::begin(*db));
  ZEP_TRY(
      db->execute("INSERT INTO terminals (id, workspace_id, shell_id, title, position, created_at) VALUES (?1, ?2, "
                  "'sh', 'sh', ?3, ?4)",
                  {id, workspace.id, ZEP_TRY(next_terminal_position(*db, workspace.id)), now_timestamp()}));
  // The sleep keeps the shell alive for ten minutes, so it is still running when the kill comes.
  zephalt::pty::ShellInfo shell("sh", "sh", "/bin/sh", {"-c", "sleep 600"});
  auto started = ZEP_TRY(start_terminal_session(core, *db, id, workspace.id, workspace.root_path, shell, 80, 24));
  if (auto committed = tx.commit(); !committed) {
    // A failed commit does not end the shell, which is already running, so it is stopped by hand.
    started.session->stop();
    return committed;
  }
  core.terminals().insert(id, started.generation, started.session);
  core.events().publish(started.event);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path data_dir = argv[1];
  if (auto made = create_data_dir(data_dir); !made) {
    say("failed " + made.error().full_text());
    return 1;
  }
  auto logging = log::init_logging(data_dir / "logs");
  auto started = start_core(data_dir, "9.9.9-crash", ReleaseChannel::Beta);
  if (!started) {
    say("failed " + started.error().full_text());
    return 1;
  }
  CoreRuntime& core = **started;
  std::atomic<std::int64_t> last_seq{0};
  (void)core.events().subscribe([&](const events::EventEnvelope& envelope) {
    last_seq.store(envelope.seq);
    return true;
  });

  auto workspace = open_workspace(core, argv[2]);
  if (!workspace) return 1;
  for (int i = 0; i < 2; ++i) {
    const std::string id = new_id();
    if (auto started = start_terminal(core, *workspace, id); !started) {
      say("failed " + started.error().full_text());
      return 1;
    }
    // Printed only after start_terminal has committed, so a reader can expect a row for each id it
    // sees.
    say("terminal " + id);
  }
  say("ready");
  for (unsigned i = 0;; ++i) {
    // Even i opens folder A and odd i folder B. A failed open prints nothing and the loop goes on.
    if (auto opened = open_workspace(core, argv[2 + (i % 2)]); opened) say("seq " + std::to_string(last_seq.load()));
  }
}
