/*
 * Runs queued functions on named threads whose number grows on demand up to a limit and does not
 * shrink until the pool stops. spawn queues a task and may add a thread, and each thread loops in
 * run, taking the oldest task first. The queue and the counters are guarded by one mutex. Threads
 * hold their own reference to State, so one that outlives the pool after a timed-out stop still
 * has valid data.
 */
#include "zephalt/desktop/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "zephalt/desktop/crash_log.hpp"

namespace zephalt::desktop {

struct TaskPool::State {
  std::string name;
  std::size_t max_threads = 1;
  mutable std::mutex mutex;
  std::condition_variable work;      // a task was queued, or the pool stops
  std::condition_variable finished;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t alive = 0;
  bool stopping = false;

  // Called with the lock held.
  void add_thread(const std::shared_ptr<State>& self) {
    ++alive;
    threads.emplace_back([self] { self->run(); });
  }

  void run() {
    // Linux keeps 15 bytes of a thread's name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    enable_crash_stack_on_this_thread();
    std::unique_lock lock(mutex);
    while (true) {
      ++idle;
      work.wait(lock, [this] { return stopping || !queue.empty(); });
      --idle;
      // Checked before the queue, so no further task starts once the pool is stopping.
      if (stopping) break;
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        report_fault("unknown:0", e.what());
      } catch (...) {
        report_fault("unknown:0", "");
      }
      // Destroys the task's captures while the lock is free; a destructor among them that used
      // this pool would otherwise block on the mutex.
      task = nullptr;
      lock.lock();
    }
    --alive;
    finished.notify_all();
  }
};

TaskPool::TaskPool(std::string name, std::size_t min_threads, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max_threads = std::max<std::size_t>(max_threads, 1);
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < std::min(min_threads, state_->max_threads); ++i) state_->add_thread(state_);
}

TaskPool::~TaskPool() {
  std::unique_lock lock(state_->mutex);
  // True after an earlier stop, including one that timed out and detached its threads, so
  // destruction does not wait for those.
  const bool already = state_->stopping && state_->threads.empty();
  lock.unlock();
  if (!already) (void)stop(std::chrono::milliseconds::max());
}

bool TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
    // A woken thread counts as idle until it takes its task, so idle is compared with the queue
    // length and not with zero. With one idle thread and two queued tasks, 1 < 2 adds a thread.
    if (state_->idle < state_->queue.size() && state_->threads.size() < state_->max_threads) {
      state_->add_thread(state_);
    }
  }
  state_->work.notify_one();
  return true;
}

// Drops tasks that have not started and waits for running ones up to the limit. A task must not
// call this on its own pool without a limit, since its thread would wait for itself.
bool TaskPool::stop(std::chrono::milliseconds limit) {
  std::vector<std::thread> threads;
  bool all_ended = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
    state_->work.notify_all();
    auto ended = [this] { return state_->alive == 0; };
    if (limit == std::chrono::milliseconds::max()) {
      state_->finished.wait(lock, ended);
      all_ended = true;
    } else {
      all_ended = state_->finished.wait_for(lock, limit, ended);
    }
    threads = std::move(state_->threads);
    state_->threads.clear();
  }
  for (std::thread& thread : threads) {
    if (all_ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  return all_ended;
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

std::unique_ptr<TaskPool> make_worker_pool() {
  // hardware_concurrency may return 0, so at least two threads are made.
  const std::size_t n = std::max(2u, std::thread::hardware_concurrency());
  return std::make_unique<TaskPool>("zephalt-worker", n, n);
}

// Starts empty and grows to 64 threads. The name has 16 characters, so thread names lose the last
// one.
std::unique_ptr<TaskPool> make_blocking_pool() { return std::make_unique<TaskPool>("zephalt-blocking", 0, 64); }

}  // namespace zephalt::desktop
