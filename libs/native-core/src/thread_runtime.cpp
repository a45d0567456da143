/*
 * Builds two ready-made errors with fixed codes: an Internal one for a thread runtime that can't
 * be used, a Validation one for a bad workspace id.
 */
#include "zephalt/core/thread_runtime.hpp"

namespace zephalt::core {

ZepError threads_unavailable_error() {
  return ZepError(ErrorKind::Internal, "threads_unavailable",
                  "Zephalt's thread runtime isn't available. Restart Zephalt; if this keeps happening, export "
                  "diagnostics.");
}

ZepError invalid_workspace_id_error() {
  return ZepError(ErrorKind::Validation, "invalid_workspace_id", "That workspace reference isn't valid.");
}

}  // namespace zephalt::core
