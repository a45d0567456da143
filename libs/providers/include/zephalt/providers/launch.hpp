#pragma once
// How every program of the providers is started: the environment a tool's child sees, the
// command it is started as, and short checks (version, sign-in) run with a deadline.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephalt/providers/process.hpp"
#include "zephalt/providers/provider.hpp"

namespace zephalt::providers {

inline constexpr std::chrono::milliseconds kDefaultCheckTimeout{15'000};
inline constexpr std::size_t kCheckOutputBytes = 16'384;
// How long the outputs of a finished check may still arrive.
inline constexpr std::chrono::milliseconds kCheckOutputGrace{2'000};

using EnvPair = std::pair<std::string, std::string>;
// Name to value, ordered by the names' bytes, one entry per exact name.
using ChildEnv = std::map<std::string, std::string>;

// The process environment, captured once; never changes.
struct EnvSnapshot {
  std::vector<EnvPair> vars;  // in the order the system lists them; names and values as bytes
  std::optional<std::chrono::milliseconds> check_timeout;  // unset: kDefaultCheckTimeout
  bool windows_rules = false;                              // names compare without regard to ASCII case

  // The whole process environment; no check timeout; the platform's name rules.
  [[nodiscard]] static EnvSnapshot capture();
  // The value of the first variable of that name; names that are not UTF-8 never match.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] std::chrono::milliseconds check_limit() const noexcept {
    return check_timeout.value_or(kDefaultCheckTimeout);
  }
};

// The allow-listed system variables every tool's child may see.
[[nodiscard]] const std::vector<std::string_view>& child_env_allow_list();

// The pairs a tool's child may see, in snapshot order: never a name beginning with a blocked
// prefix, else an allow-listed name, one of the desc's extra names or a name beginning with one of
// its prefixes (compared after ASCII upper-casing; kept as written).
[[nodiscard]] std::vector<EnvPair> child_environment(const std::vector<EnvPair>& vars, const ProviderDescription& desc);
// The same as a map; of several pairs with the same exact name the last one wins.
[[nodiscard]] ChildEnv build_child_env(const EnvSnapshot& snapshot, const ProviderDescription& desc);

// What a caller asks to start.
struct LaunchRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;  // none: the parent's
  ChildEnv env;                                      // the child's complete environment
};

// A version or sign-in check: the working folder is TEMP, else TMPDIR, of the map when it names an
// existing folder.
[[nodiscard]] LaunchRequest check_request(std::filesystem::path program, std::vector<std::string> args,
                                          const ChildEnv& env);

// The command a request is started as: the program itself with its arguments, exactly the
// request's environment and working folder. Never through a shell.
[[nodiscard]] ChildCommand resolve_launch(const LaunchRequest& request);

struct RunOutput {
  // The first kCheckOutputBytes bytes, repaired and without terminal controls; empty when not captured.
  std::string stdout_text;
  std::string stderr_text;  // the last kStderrTailBytes bytes as stderr_text gives them
  std::chrono::milliseconds elapsed{0};
  std::int32_t exit_code = 0;
};

// Runs a short check on the calling thread: input from the null device, output to a pipe when
// captured (else the null device), errors to a pipe. Past the limit the whole tree is ended and
// the answer is TimedOut. After the exit the outputs are read for at most kCheckOutputGrace more
// (a grandchild that keeps a pipe open cannot hold the caller), then every descriptor is closed.
[[nodiscard]] std::expected<RunOutput, ProcessError> run_with_timeout(const LaunchRequest& request,
                                                                      std::chrono::milliseconds limit,
                                                                      bool capture_stdout);

}  // namespace zephalt::providers
