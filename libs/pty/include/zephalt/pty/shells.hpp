#pragma once
// Which interactive shells this computer offers. Detection runs once at start-up; the list it
// returns is never changed afterwards.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zephalt::pty {

struct ShellInfo {
  ShellInfo() = default;
  // A shell that is not (yet) the default.
  ShellInfo(std::string id, std::string name, std::filesystem::path program, std::vector<std::string> args)
      : id(std::move(id)), name(std::move(name)), program(std::move(program)), args(std::move(args)) {}

  std::string id;                 // "bash", "zsh", "fish", "pwsh", "sh", ...
  std::string name;               // display name: "Bash", "PowerShell 7", ...
  std::filesystem::path program;  // absolute path of the program, as found (not canonicalised)
  std::vector<std::string> args;  // arguments after the program
  bool is_default = false;        // true for the first entry only

  friend bool operator==(const ShellInfo&, const ShellInfo&) = default;
};

// The form the front end receives: {"id", "name", "isDefault"}; program and arguments stay inside.
void to_json(nlohmann::ordered_json& json, const ShellInfo& shell);

// What detection reads of the user's account. The default reads the process environment and the
// password entry of the current user; tests put fakes in its place.
struct ShellLookup {
  // The value of an environment variable, or nothing when it is unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // The login shell of the user's password entry, or nothing.
  std::function<std::optional<std::string>()> account_shell;

  [[nodiscard]] static ShellLookup system();
};

// The user's login shell first (and default), then "bash", "zsh", "fish", "pwsh" and "sh" as found
// on PATH, each id and each program at most once. Never fails: what cannot be found is left out.
[[nodiscard]] std::vector<ShellInfo> detect_shells();
[[nodiscard]] std::vector<ShellInfo> detect_shells(const ShellLookup& lookup);

}  // namespace zephalt::pty
