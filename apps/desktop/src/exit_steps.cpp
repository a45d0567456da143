/*
 * Passes the thread runtime to exit_app, or null when none was set up, holding a shared pointer to
 * it until exit_app returns.
 */
#include "zephalt/desktop/exit_steps.hpp"

#include "zephalt/desktop/exit.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::desktop {

void run_exit_steps(AppState& state, SetupServices& services) {
  std::shared_ptr<threads::ThreadRuntime> runtime;
  if (services.threads && services.threads->runtime) runtime = services.threads->runtime->runtime();
  exit_app(state, runtime.get());
}

}  // namespace zephalt::desktop
