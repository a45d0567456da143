#pragma once
// The steps of a thread's worker: applying the session's events and recording what writes that
// failed left. They sit below the runtime's public face: only the worker, the session's end and
// this library's tests reach them.

#include <string_view>

#include "zephalt/threads/runtime.hpp"

namespace zephalt::threads {

class WorkerSteps {
 public:
  static void apply_or_keep(ThreadRuntime& runtime, ThreadHandle& handle, ThreadHandleState& state,
                            const providers::ThreadEvent& event) {
    runtime.apply_or_keep(handle, state, event);
  }
  [[nodiscard]] static core::Status record_unsaved(ThreadRuntime& runtime, ThreadHandle& handle,
                                                   ThreadHandleState& state) {
    return runtime.record_unsaved(handle, state);
  }
  static void note_write_failure(ThreadRuntime& runtime, ThreadHandle& handle, ThreadHandleState& state,
                                 const core::ZepError& error, std::string_view event) {
    runtime.note_write_failure(handle, state, error, event);
  }
};

}  // namespace zephalt::threads
