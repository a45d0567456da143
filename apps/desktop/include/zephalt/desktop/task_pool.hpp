#pragma once
// The host's two pools of threads: the worker pool (a fixed number of threads) that runs the
// commands that do not complete on the main thread, and the blocking pool (threads added while
// work waits, up to a cap) for commands that wait on something outside the process. A task that
// throws has its fault reported to the crash log; the pool thread goes on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zephalt::desktop {

class TaskPool {
 public:
  // `min_threads` start at once; more are added while tasks wait and fewer than `max_threads` run.
  TaskPool(std::string name, std::size_t min_threads, std::size_t max_threads);
  // Stops the pool (see stop) without a bound.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; false (the task is dropped unrun) once the pool was stopped.
  bool spawn(std::function<void()> task);

  // Refuses new tasks, drops the queued ones and waits at most `limit` for the running ones.
  // True when every thread ended and was joined; otherwise the threads still running are left to
  // end on their own (they keep the pool's shared state alive) and the answer is false.
  bool stop(std::chrono::milliseconds limit);

  [[nodiscard]] std::size_t thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The worker pool: one thread per processor (at least two).
[[nodiscard]] std::unique_ptr<TaskPool> make_worker_pool();
// The blocking pool: up to 64 threads, none until needed.
[[nodiscard]] std::unique_ptr<TaskPool> make_blocking_pool();

}  // namespace zephalt::desktop
