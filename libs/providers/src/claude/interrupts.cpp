/*
 * Lets one thread wait, up to a deadline, for the answer to an interrupt request that another
 * thread receives. arm() registers a waiter, wait() blocks on it, and complete() or close()
 * settles it; the mutex guards both the current waiter and the fields of every waiter handed out.
 * Arm before the request is sent, because complete() drops an answer that finds no waiter.
 */
#include "zephalt/providers/claude/interrupts.hpp"

#include <utility>

namespace zephalt::providers::claude {

std::shared_ptr<PendingInterrupt::Waiter> PendingInterrupt::arm(std::string request_id) {
  auto waiter = std::make_shared<Waiter>();
  waiter->request_id = std::move(request_id);
  {
    std::lock_guard lock(mutex_);
    // Only one interrupt is pending at a time. The one replaced is closed, so its wait() returns
    // Closed instead of running to its deadline.
    if (current_) current_->closed = true;
    current_ = waiter;
  }
  changed_.notify_all();
  return waiter;
}

bool PendingInterrupt::complete(std::string_view request_id, bool success) {
  {
    std::lock_guard lock(mutex_);
    // A late answer to an earlier request carries another id and must not settle the current one.
    if (!current_ || current_->request_id != request_id) return false;
    current_->answer = success;
    current_.reset();
  }
  // Waiters share one condition variable, so all are woken and each checks its own fields.
  changed_.notify_all();
  return true;
}

InterruptAnswer PendingInterrupt::wait(const std::shared_ptr<Waiter>& waiter,
                                       std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return waiter->answer.has_value() || waiter->closed; });
  // After a timeout the waiter is withdrawn, so a later answer makes complete() return false. The
  // comparison leaves a newer waiter in place.
  if (current_ == waiter) current_.reset();
  if (waiter->answer) return *waiter->answer ? InterruptAnswer::Confirmed : InterruptAnswer::Refused;
  return waiter->closed ? InterruptAnswer::Closed : InterruptAnswer::NoAnswer;
}

void PendingInterrupt::close() {
  {
    std::lock_guard lock(mutex_);
    if (!current_) return;
    current_->closed = true;
    current_.reset();
  }
  changed_.notify_all();
}

}  // namespace zephalt::providers::claude
