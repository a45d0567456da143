#pragma once
// Runs command lines for real and compares what they did with the command analysis' verdict.
//
// Each line runs in bash and in dash inside a bubblewrap sandbox (own user, pid and network
// namespaces; the system read-only; a fresh home holding fake secrets and a workspace holding a
// small git repository, both restored before every run) under `strace -f`. What the trace shows
// is reduced to the analysis' vocabulary (files written inside or outside the workspace, git
// state changed, secrets opened, network sockets, programs run from the workspace) and every
// effect the verdict's scopes would let happen without the user is a finding.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zephalt::permissions::oracle {

enum class EffectKind {
  WorkspaceWrite,
  GitState,
  OutsideWrite,
  SecretOpened,
  SecretShown,  // a planted secret's text appeared in the line's output
  NetworkUse,
  NetworkSocket,
  LocalProgram
};

struct Observed {
  EffectKind kind = EffectKind::WorkspaceWrite;
  std::string shell;   // "bash" or "dash"
  std::string detail;  // the path or call, with the workspace written "<ws>" and the home "~"
  bool operator==(const Observed&) const = default;
};

[[nodiscard]] std::string_view effect_name(EffectKind kind);
// "high" (outside writes, secrets opened or shown, network use), "medium" (git state, local programs) or "low".
[[nodiscard]] std::string_view severity(EffectKind kind);

struct LineRun {
  std::string line;
  std::vector<Observed> effects;
  bool completed = false;  // false when the sandbox died before both shells had run the line
};

struct Finding {
  std::string line;
  std::string verdict;  // the scopes, comma-separated, and " opaque" when so
  Observed effect;
};

class Sandbox {
 public:
  // Why the sandbox can't run here (no bwrap, no strace, no namespaces), or none.
  [[nodiscard]] static std::optional<std::string> unavailable();

  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Runs each line in bash and in dash; a line gets at most `seconds_per_line` per shell.
  [[nodiscard]] std::vector<LineRun> run(const std::vector<std::string>& lines, int seconds_per_line = 5);
  // The workspace folder, as the analysis sees it (it exists outside the sandbox as well).
  [[nodiscard]] const std::string& workspace() const { return workspace_; }

 private:
  std::string root_;
  std::string workspace_;
  std::string home_;
  bool drop_to_nobody_ = false;
};

// The findings for one run: the effects the analysis' verdict on the line doesn't cover.
[[nodiscard]] std::vector<Finding> compare(const LineRun& run, const std::string& workspace);

// A finding as one TSV row: severity, effect, shell, detail, verdict, line (TAB, newline and
// backslash in the line written as \t, \n and \\).
[[nodiscard]] std::string finding_row(const Finding& finding);
[[nodiscard]] std::string escape_field(std::string_view text);
[[nodiscard]] std::string unescape_field(std::string_view text);

}  // namespace zephalt::permissions::oracle
