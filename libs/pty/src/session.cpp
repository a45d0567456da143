/*
 * Runs a shell on a pseudo terminal and moves its bytes with three detached threads. Input goes
 * from write through a queue to the writer thread and the console; the reader thread feeds console
 * output to the state that holds the scrollback and the subscribers, and sends cursor replies back
 * through the same queue. The wait thread records the shell's end, then releases input and
 * console, which also lets the other two finish. Input, output, console, killer and exit state
 * each have their own mutex.
 */
#include "zephalt/pty/session.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/pty_platform.hpp"
#include "zephalt/base/log.hpp"

namespace zephalt::pty {
namespace {
constexpr std::string_view kLogTarget = "zephalt_pty";

PtyError spawn_error(std::string text) { return PtyError::spawn(std::move(text)); }
}  // namespace

struct SessionThreads {
  // Offers the cursor replies to the input queue while the reader holds the output lock.
  struct ReplyToInput final : detail::CursorReplySink {
    explicit ReplyToInput(PtySession& session) : session(session) {}
    void offer_replies(std::size_t count) override { SessionThreads::offer_replies(session, count); }
    PtySession& session;
  };

  // The reader calls this with output_mutex_ held, so the lock order is output_mutex_, then
  // input_mutex_. Code that takes them the other way round could deadlock with it.
  static void offer_replies(PtySession& session, std::size_t count) {
    std::lock_guard lock(session.input_mutex_);
    if (!session.input_) return;
    for (std::size_t i = 0; i < count; ++i) {
      // A full or closed queue loses the reply; the shell asked a terminal that is not listening.
      (void)session.input_->try_push(std::string(detail::kCursorReply));
    }
  }

  // Holds the queue and the console but not the session, so a writer waiting for input does not
  // keep the session alive. It ends when pop returns false or when write_all fails, as it does
  // once the console is closed.
  static void writer_loop(std::shared_ptr<detail::InputQueue> queue, std::shared_ptr<platform::Console> console) {
    try {
      std::string chunk;
      while (queue->pop(chunk)) {
        if (auto written = console->write_all(chunk); !written) {
          core::log::debug(kLogTarget, "pty.write_ended", {{"error", written.error()}});
          return;
        }
      }
    } catch (const std::exception& error) {
      core::log::debug(kLogTarget, "pty.write_ended", {{"error", error.what()}});
    }
  }

  static void reader_loop(std::shared_ptr<platform::Console> console, std::shared_ptr<PtySession> session) {
    try {
      std::vector<char> buffer(PtySession::kReadSize, '\0');
      ReplyToInput replies(*session);
      for (;;) {
        const platform::Console::Read read = console->read(buffer.data(), buffer.size());
        if (read.kind == platform::Console::Read::Kind::End) return;
        if (read.kind == platform::Console::Read::Kind::Failed) {
          core::log::debug(kLogTarget, "pty.read_ended", {{"error", read.error}});
          return;
        }
        // Taken only after the blocking read has returned, so a silent shell does not hold up
        // subscribe and unsubscribe.
        std::lock_guard lock(session->output_mutex_);
        session->output_.accept(std::string_view(buffer.data(), read.size), replies);
      }
    } catch (const std::exception& error) {
      core::log::debug(kLogTarget, "pty.read_ended", {{"error", error.what()}});
    }
  }

  static void wait_loop(std::shared_ptr<platform::Process> process, std::shared_ptr<PtySession> session,
                        PtyExitHandler on_exit) {
    const platform::Process::Ended ended = process->wait_for_end();
    // The flag overrides the exit code: a shell that ends with code 0 after stop was requested is
    // reported as killed and not successful.
    const bool stop_requested = session->stop_requested_.load();
    {
      // stop signals under the same lock, so its kill comes either before the reap or finds the
      // process marked as reaped.
      std::lock_guard lock(session->killer_mutex_);
      process->reap();
    }
    PtyExitState state;
    state.exited = true;
    state.code = ended.waited ? ended.code : 1;
    state.success = ended.waited && ended.code == 0 && !ended.signalled && !stop_requested;
    state.killed = stop_requested;
    {
      // Recorded before the handler runs, and the lock is dropped again, so the handler can call
      // exit_state and see the end. Closing the console does not wait for the reader, so the last
      // output may still arrive during or after the handler.
      std::lock_guard lock(session->exit_mutex_);
      session->exit_ = state;
    }
    session->release_input();
    session->release_console();
    try {
      if (on_exit) on_exit(state);
    } catch (...) {
      // The handler's failure is its own; the session has recorded its end either way.
    }
  }
};

PtySession::PtySession(Private, std::shared_ptr<platform::Console> console, std::shared_ptr<detail::InputQueue> queue,
                       std::shared_ptr<platform::Process> process)
    : console_(std::move(console)), input_(detail::InputSender(std::move(queue))), killer_(std::move(process)) {}

PtySession::~PtySession() {
  if (console_) console_->close();
}

PtyResult<std::shared_ptr<PtySession>> PtySession::spawn(PtySpawnSpec launch, PtyExitHandler on_exit) {
  if (!launch.program.is_absolute()) {
    core::log::warn(kLogTarget, "pty.program_not_absolute");
    return std::unexpected(spawn_error("the shell must be given as an absolute path"));
  }
  const std::string program = launch.program.string();
  // The resolved path serves only the checks below. The shell is started under the path as given,
  // so a program reached through a link still sees that name in argv[0].
  const std::optional<std::string> canonical = platform::canonical_path(program);
  if (!canonical) return std::unexpected(spawn_error("the shell program no longer exists; choose another shell"));
  switch (platform::file_kind(*canonical)) {
    case platform::FileKind::Missing:
      return std::unexpected(spawn_error("the shell program no longer exists; choose another shell"));
    case platform::FileKind::Folder:
      return std::unexpected(spawn_error("the shell is not a program file"));
    case platform::FileKind::File:
      break;
  }

  auto opened = platform::open_console(launch.cols, launch.rows);
  if (!opened) return std::unexpected(spawn_error(std::move(opened).error()));

  platform::Command command;
  command.program = program;
  command.argv.reserve(launch.args.size() + 1);
  command.argv.push_back(program);
  for (std::string& arg : launch.args) command.argv.push_back(std::move(arg));
  command.cwd = launch.cwd.string();
  command.env = detail::build_environment(platform::process_environment(), launch.env_remove, launch.env);

  auto process = platform::spawn_process(command, opened->child_side);
  // Closed whether or not the spawn worked. While this process kept the shell's side open, the
  // reader would not get the error that tells it nobody holds the terminal any more.
  platform::close_fd(opened->child_side);
  if (!process) return std::unexpected(spawn_error(std::move(process).error()));

  auto queue = std::make_shared<detail::InputQueue>(kInputCapacity);
  auto session = std::make_shared<PtySession>(Private{}, opened->console, queue, *process);

  try {
    // Named as they start, so that the names are in place when spawn returns.
    std::thread writer(SessionThreads::writer_loop, queue, opened->console);
    platform::set_thread_name(writer, "zephalt-pty-writer");
    writer.detach();
    std::thread reader(SessionThreads::reader_loop, opened->console, session);
    platform::set_thread_name(reader, "zephalt-pty-reader");
    reader.detach();
    std::thread waiter(SessionThreads::wait_loop, *process, session, std::move(on_exit));
    platform::set_thread_name(waiter, "zephalt-pty-wait");
    waiter.detach();
  } catch (const std::system_error& error) {
    {
      // Threads started so far are detached and cannot be joined; releasing input and console
      // below ends them. The kill must come first, or wait_for_end would block until the shell
      // exits by itself. on_exit is not called on this path.
      std::lock_guard lock(session->killer_mutex_);
      (*process)->kill_session();
    }
    session->release_input();
    session->release_console();
    // The wait thread did not start: collect the shell here.
    (void)(*process)->wait_for_end();
    std::lock_guard lock(session->killer_mutex_);
    (*process)->reap();
    return std::unexpected(spawn_error(error.what()));
  }
  return session;
}

// Success means queued, not yet written to the terminal. A full queue gives busy instead of
// waiting; after the release of the input it is always exited.
PtyResult<void> PtySession::write(std::string_view bytes) {
  std::lock_guard lock(input_mutex_);
  if (!input_) return std::unexpected(PtyError::exited());
  switch (input_->try_push(std::string(bytes))) {
    case detail::InputQueue::Offer::Queued:
      return {};
    case detail::InputQueue::Offer::Full:
      return std::unexpected(PtyError::busy());
    case detail::InputQueue::Offer::Closed:
      break;
  }
  return std::unexpected(PtyError::exited());
}

PtyResult<void> PtySession::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(console_mutex_);
  // Once the console has been released, a late resize counts as success.
  if (!console_) return {};
  if (auto resized = console_->resize(cols, rows); !resized) return std::unexpected(PtyError::io(resized.error()));
  return {};
}

std::uint64_t PtySession::subscribe(PtyOutputCallback callback, PtySnapshotStep snapshot) {
  const std::uint64_t id = next_subscriber_id_.fetch_add(1);
  // The reader delivers output under this lock, so no chunk falls between the history and the
  // first callback or appears in both. When `snapshot` returns false nothing is registered, and
  // unsubscribing the returned id does nothing.
  std::lock_guard lock(output_mutex_);
  const std::string history = output_.scrollback.contiguous();
  if (snapshot(history)) output_.subscribers.insert_or_assign(id, std::move(callback));
  return id;
}

void PtySession::unsubscribe(std::uint64_t id) {
  // Declared before the lock so that it is destroyed after the unlock: the callback's captured
  // state is not torn down under output_mutex_.
  PtyOutputCallback removed;
  std::lock_guard lock(output_mutex_);
  if (auto found = output_.subscribers.find(id); found != output_.subscribers.end()) {
    removed = std::move(found->second);
    output_.subscribers.erase(found);
  }
}

void PtySession::stop() {
  {
    std::lock_guard lock(exit_mutex_);
    if (exit_.exited) return;
  }
  // Set before the signal, so that wait_loop, which reads it after the shell has ended, sees it
  // for a shell killed here. stop does not wait for that end; exit_state changes later.
  stop_requested_.store(true);
  {
    std::lock_guard lock(killer_mutex_);
    killer_->kill_session();  // a shell that is already gone cannot be killed; that is fine
  }
  release_input();
  release_console();
}

PtyExitState PtySession::exit_state() const {
  std::lock_guard lock(exit_mutex_);
  return exit_;
}

void PtySession::release_input() noexcept {
  // Outlives the lock, so the sender is destroyed after the unlock. A second call swaps in nothing
  // and has no effect.
  std::optional<detail::InputSender> sender;
  std::lock_guard lock(input_mutex_);
  sender.swap(input_);
}

void PtySession::release_console() noexcept {
  std::shared_ptr<platform::Console> console;
  std::lock_guard lock(console_mutex_);
  console.swap(console_);
  // Wakes the reader and the writer, which hold their own references, so the descriptors stay open
  // until the last of them lets go.
  if (console) console->close();
}

}  // namespace zephalt::pty
