#include "zephalt/desktop/exit.hpp"

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/log_recorder.hpp"
#include "support/thread_bed.hpp"
#include "zephalt/desktop/page_load.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/start.hpp"

namespace {

using namespace zephalt;
using zephalt::testing::LiveThread;
using zephalt::testing::ThreadBed;

TEST(ExitApp, LiveThreadsStopWithTheReasonThenTheRunEndsOnce) {
  ThreadBed bed;
  LiveThread first(bed);
  LiveThread second(bed);
  const std::string idle = bed.add_thread(core::ThreadStatus::Idle);  // no session: left alone
  zephalt::testing::LogRecorder logs;
  desktop::AppState state;
  state.runtime = bed.core;

  desktop::exit_app(state, bed.runtime.get());
  for (const LiveThread* live : {&first, &second}) {
    const auto record = bed.record(live->id);
    EXPECT_EQ(record.status, core::ThreadStatus::Interrupted);
    EXPECT_EQ(record.current_activity, "Zephalt closed");
    EXPECT_FALSE(live->handle->state().session);
  }
  EXPECT_EQ(bed.record(idle).status, core::ThreadStatus::Idle);
  EXPECT_TRUE(bed.core->shutdown_done());
  EXPECT_EQ(bed.text("SELECT type FROM events ORDER BY seq DESC LIMIT 1"), "app.stopped");
  EXPECT_EQ(logs.count("thread.shutdown_failed"), 0u);

  // A second exit event adds nothing.
  const auto events = bed.number("SELECT COUNT(*) FROM events");
  desktop::exit_app(state, bed.runtime.get());
  EXPECT_EQ(bed.number("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(bed.number("SELECT COUNT(*) FROM events WHERE type = 'app.stopped'"), 1);
}

TEST(ExitApp, AFailedStopIsLoggedAndTheRestOfTheExitStillRuns) {
  ThreadBed bed;
  LiveThread refused(bed);
  LiveThread other(bed);
  bed.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON threads WHEN OLD.id = '" + refused.id +
           "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
  zephalt::testing::LogRecorder logs;
  desktop::AppState state;
  state.runtime = bed.core;

  desktop::exit_app(state, bed.runtime.get());
  const auto failed = logs.with_event("thread.shutdown_failed", "WARN");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["target"], "zephalt_threads::runtime");
  EXPECT_EQ(failed[0]["fields"]["thread_id"], refused.id);
  EXPECT_EQ(bed.record(other.id).status, core::ThreadStatus::Interrupted);
  EXPECT_TRUE(bed.core->shutdown_done());
  EXPECT_EQ(bed.text("SELECT type FROM events ORDER BY seq DESC LIMIT 1"), "app.stopped");
}

// Threads made as the window makes them, each with its agent's session and worker.
std::vector<std::string> create_threads(ThreadBed& bed, std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    threads::CreateThreadRequest request;
    request.provider_id = "claude-code";
    request.workspace_id = bed.workspace_id;
    request.prompt = "Go";
    const auto created = threads::create_thread(*bed.runtime, request);
    EXPECT_TRUE(created) << created.error().full_text();
    if (created) ids.push_back(created->id);
  }
  return ids;
}

TEST(ExitApp, AQuitOnAFreeDatabaseStoresWhatTheAgentsSaidBeforeItAndShowsNoLoss) {
  constexpr std::size_t kThreads = 3;
  // Enough that the workers still hold most of it when the quit comes, and few enough that a
  // loaded machine running the sanitizers stores them well within the quit's longest wait (a fixed
  // 15 s; 900 messages took longer on two busy cores beside other builds).
  constexpr int kMessages = 100;
  ThreadBed bed;
  bed.providers->insert("claude-code", bed.entry());
  const std::vector<std::string> ids = create_threads(bed, kThreads);
  ASSERT_EQ(ids.size(), kThreads);
  // The agents stream fast: the quit comes while their workers still hold most of it.
  for (std::size_t t = 0; t < kThreads; ++t) {
    bed.provider->emit(t, providers::event::Status{core::ThreadStatus::Thinking, std::nullopt});
    for (int i = 0; i < kMessages; ++i) {
      bed.provider->emit(t, providers::event::MessageCompleted{"m" + std::to_string(i), "Said " + std::to_string(i)});
    }
    bed.provider->emit(t, providers::event::MessageDelta{"cut", "Said as the quit came"});
  }
  desktop::AppState state;
  state.runtime = bed.core;
  desktop::exit_app(state, bed.runtime.get());

  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const auto record = bed.record(id);
    EXPECT_EQ(record.error_code, std::nullopt) << record.error_message.value_or("");
    EXPECT_EQ(record.status, core::ThreadStatus::Interrupted);
    EXPECT_EQ(record.current_activity, "Zephalt closed");
    EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE role = 'assistant' AND thread_id = '" + id + "'"),
              kMessages + 1);
    EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE provider_message_id = 'cut' AND thread_id = '" +
                         id + "'"),
              1);
  }
  EXPECT_EQ(bed.number("SELECT count(*) FROM events WHERE type = 'thread.failed'"), 0);
  bed.provider->close_all();
}

TEST(ExitApp, AQuitBeforeAWorkerFirstRunsWaitsForWhatItsAgentAlreadySaid) {
  // On a loaded machine a new worker's thread can first run after the quit began: what its agent
  // said before then is still the quit's to wait for and store.
  constexpr int kMessages = 50;
  ThreadBed bed;
  bed.providers->insert("claude-code", bed.entry());
  bed.workers.hold(true);
  const std::vector<std::string> ids = create_threads(bed, 1);
  ASSERT_EQ(ids.size(), 1u);
  for (int i = 0; i < kMessages; ++i) {
    bed.provider->emit(0, providers::event::MessageCompleted{"m" + std::to_string(i), "Said " + std::to_string(i)});
  }
  desktop::AppState state;
  state.runtime = bed.core;
  auto exiting = std::async(std::launch::async, [&] { desktop::exit_app(state, bed.runtime.get()); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!bed.runtime->closing() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(bed.runtime->closing()) << "the quit never began";
  // The quit looks at the worker's queue as it begins; the worker runs after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bed.workers.hold(false);
  ASSERT_EQ(exiting.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the quit never ended";

  const auto record = bed.record(ids[0]);
  EXPECT_EQ(record.error_code, std::nullopt) << record.error_message.value_or("");
  EXPECT_EQ(record.status, core::ThreadStatus::Interrupted);
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages WHERE role = 'assistant'"), kMessages);
  bed.provider->close_all();
}

// Every commit of the core's connection takes this long, as on a slow disk.
class SlowCommits {
 public:
  SlowCommits(core::CoreRuntime& core, std::chrono::milliseconds each) : core_(core), each_(each) {
    sqlite3_commit_hook(core_.lock_db()->raw(), &SlowCommits::commit, &each_);
  }
  ~SlowCommits() { sqlite3_commit_hook(core_.lock_db()->raw(), nullptr, nullptr); }
  SlowCommits(const SlowCommits&) = delete;
  SlowCommits& operator=(const SlowCommits&) = delete;

 private:
  static int commit(void* each) {
    std::this_thread::sleep_for(*static_cast<std::chrono::milliseconds*>(each));
    return 0;
  }
  core::CoreRuntime& core_;
  std::chrono::milliseconds each_;
};

TEST(ExitApp, AQuitWaitsWhileTheWorkerStoresWhatItHeldAndSaysWhatItCouldNotStore) {
  // A queue of events the worker stores one by one. On a slow disk that takes longer than the
  // quit's first deadline, which moves on with the worker's writes; on a disk so slow that the
  // quit's longest wait can't hold it all, what is left is said lost, and why. The commits' own
  // time is most of each case's (6 s against the first deadline's 4 s, and 30 s against the
  // longest wait's 15 s), so what the machine adds to each write on a loaded machine (scheduling,
  // a busy disk) changes neither outcome: the first case leaves 90 ms a write for it.
  struct Case {
    std::chrono::milliseconds commit;
    int messages;
    bool all_stored;
  };
  for (const Case& c :
       {Case{std::chrono::milliseconds(60), 100, true}, Case{std::chrono::milliseconds(100), 300, false}}) {
    SCOPED_TRACE(c.commit.count());
    ThreadBed bed;
    bed.providers->insert("claude-code", bed.entry());
    const std::vector<std::string> ids = create_threads(bed, 1);
    ASSERT_EQ(ids.size(), 1u);
    {
      SlowCommits slow(*bed.core, c.commit);
      for (int i = 0; i < c.messages; ++i) {
        bed.provider->emit(0, providers::event::MessageCompleted{"m" + std::to_string(i), "Said " + std::to_string(i)});
      }
      desktop::AppState state;
      state.runtime = bed.core;
      auto exiting = std::async(std::launch::async, [&] { desktop::exit_app(state, bed.runtime.get()); });
      ASSERT_EQ(exiting.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the quit never ended";
    }
    const auto record = bed.record(ids[0]);
    EXPECT_EQ(record.status, core::ThreadStatus::Interrupted);
    const auto stored = bed.number("SELECT count(*) FROM thread_messages WHERE role = 'assistant'");
    if (c.all_stored) {
      EXPECT_EQ(record.error_code, std::nullopt) << record.error_message.value_or("");
      EXPECT_EQ(stored, c.messages);
    } else {
      EXPECT_LT(stored, c.messages);
      EXPECT_EQ(record.error_code, "events_not_saved");
      EXPECT_EQ(record.error_message,
                "Some of Claude Code's output couldn't be saved: Zephalt closed before it could.");
    }
    // Whatever was stored is what the agent said first, in order.
    EXPECT_EQ(bed.text("SELECT content FROM thread_messages WHERE role = 'assistant' ORDER BY seq DESC LIMIT 1"),
              "Said " + std::to_string(stored - 1));
    bed.provider->close_all();
  }
}

TEST(ExitApp, EndsInABoundedTimeWhileAnotherProgramHoldsTheDatabase) {
  // Live threads, half streaming (each with a write the hold refuses and more queued), half idle:
  // the quit's writes share one deadline, so its time doesn't grow with their number.
  constexpr std::size_t kThreads = 20;
  zephalt::testing::TempDir data;
  std::vector<std::string> ids;
  {
    ThreadBed bed(data.path() / "data");
    bed.providers->insert("claude-code", bed.entry());
    zephalt::testing::TransactionProbe probe(*bed.core);
    ids = create_threads(bed, kThreads);
    ASSERT_EQ(ids.size(), kThreads);
    bed.provider->emit(0, providers::event::MessageCompleted{"m0", "Stored before the hold."});
    // The first thread also has half an answer in memory when it is stopped under the hold.
    bed.provider->emit(0, providers::event::MessageDelta{"half", "Half said"});
    bed.provider->emit(0, providers::event::MessageCompleted{"m0b", "Stored before the hold too."});
    ASSERT_TRUE(probe.wait_for("agent.message", static_cast<int>(kThreads) + 2));
    zephalt::testing::WriteAttempts attempts(*bed.core);
    zephalt::testing::DatabaseHold hold(bed.core->config().database_path);
    for (std::size_t t = 0; t < kThreads; t += 2) {
      for (int i = 1; i <= 3; ++i) {
        bed.provider->emit(t, providers::event::MessageCompleted{"m" + std::to_string(i), "Written while held."});
      }
    }
    ASSERT_TRUE(attempts.wait(2 * static_cast<int>(kThreads))) << "the workers try their writes again";
    // The first is stopped before the quit: the half answer its end couldn't store is kept to be
    // recorded later, with no session left.
    ASSERT_TRUE(bed.runtime->stop(ids[0], "Stopped by you"));

    desktop::AppState state;
    state.runtime = bed.core;
    const auto began = std::chrono::steady_clock::now();
    auto exiting = std::async(std::launch::async, [&] { desktop::exit_app(state, bed.runtime.get()); });
    // The quit's own bound (15 s), measured from outside.
    const bool ended = exiting.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    for (std::size_t t = 0; t < kThreads; ++t) {
      EXPECT_EQ(bed.provider->session(t)->calls(), (std::vector<std::string>{"send", "stop"})) << t;
    }
    hold.release();
    ASSERT_TRUE(ended) << "quitting took longer than its bound";
    std::cout << "quit under a hold with " << kThreads << " live threads: " << took.count() << " ms\n";
    bed.provider->close_all();
  }
  // What the exit couldn't write is what the next start mends, as after a kill; what was stored stays.
  // The streaming threads lost what the hold refused, and say so and why; the idle ones lost nothing.
  ThreadBed next(data.path() / "data");
  next.runtime->recover_unfinished_threads();
  for (std::size_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const auto record = next.record(ids[t]);
    EXPECT_EQ(record.status, core::ThreadStatus::Interrupted);
    if (t % 2 == 0) {
      EXPECT_EQ(record.error_code, "events_not_saved");
      EXPECT_EQ(record.error_message,
                "Some of Claude Code's output couldn't be saved: another program kept the database busy for too long.");
    } else {
      EXPECT_EQ(record.error_code, std::nullopt) << record.error_message.value_or("");
    }
  }
  EXPECT_EQ(next.number("SELECT count(*) FROM thread_messages WHERE provider_message_id = 'm0'"), 1);
  EXPECT_EQ(next.number("SELECT count(*) FROM thread_messages WHERE provider_message_id = 'm1'"), 0);
  EXPECT_EQ(next.number("SELECT count(*) FROM events WHERE type = 'thread.failed'"), kThreads / 2);
  // Recorded once: a later start finds nothing more to record.
  next.runtime->recover_unfinished_threads();
  EXPECT_EQ(next.number("SELECT count(*) FROM events WHERE type = 'thread.failed'"), kThreads / 2);
}

TEST(ExitApp, AfterAFailedStartNothingFailsAndNothingIsLogged) {
  zephalt::testing::LogRecorder logs;
  desktop::AppState state;  // no core, no thread runtime
  desktop::exit_app(state, nullptr);
  desktop::exit_app(state, nullptr);
  EXPECT_TRUE(logs.records().empty()) << logs.records().front().dump();
}

TEST(PageLoad, ClearsOnlyThatPagesThreadStreamAndKeepsANewOne) {
  ThreadBed bed;
  LiveThread live(bed);
  desktop::AppState state;
  state.runtime = bed.core;
  desktop::TerminalViews views;
  threads::ThreadCommandState threads;
  threads.runtime = std::make_shared<threads::RuntimeHandle>(bed.runtime, 0);

  int main_seen = 0;
  int other_seen = 0;
  const auto main_id = bed.runtime->add_stream_subscriber(live.id, [&](const providers::ThreadEvent&) {
    ++main_seen;
    return true;
  });
  const auto other_id = bed.runtime->add_stream_subscriber(live.id, [&](const providers::ThreadEvent&) {
    ++other_seen;
    return true;
  });
  threads.stream_subscriptions = {{"main", main_id}, {"other", other_id}};
  const providers::ThreadEvent delta = providers::event::MessageDelta{"m1", "hello"};

  zephalt::testing::LogRecorder logs;
  desktop::on_page_load(state, views, &threads, "main", desktop::PageLoadEvent::Finished);
  bed.runtime->notify_stream_subscribers(live.id, delta);
  EXPECT_EQ(main_seen, 1) << "the end of a load changes nothing";

  desktop::on_page_load(state, views, &threads, "main", desktop::PageLoadEvent::Started);
  bed.runtime->notify_stream_subscribers(live.id, delta);
  EXPECT_EQ(main_seen, 1);
  EXPECT_EQ(other_seen, 2);
  EXPECT_EQ(threads.stream_subscriptions.count("main"), 0u);
  EXPECT_EQ(threads.stream_subscriptions.at("other"), other_id);

  // The new page subscribes; a second reload start without records, then the new one stays until
  // its own page goes.
  desktop::on_page_load(state, views, &threads, "main", desktop::PageLoadEvent::Started);
  threads.stream_subscriptions["main"] =
      bed.runtime->add_stream_subscriber(live.id, [&](const providers::ThreadEvent&) {
        ++main_seen;
        return true;
      });
  bed.runtime->notify_stream_subscribers(live.id, delta);
  EXPECT_EQ(main_seen, 2);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
