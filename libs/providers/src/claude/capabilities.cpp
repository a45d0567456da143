#include "zephalt/providers/claude/capabilities.hpp"

#include <array>
#include <string_view>

namespace zephalt::providers::claude {
namespace {

using core::PermissionMode;

// The agent's own tools that write, schedule or reach past the workspace, removed in every mode but
// bypass: file edits and web access, then the worktree, subagent, scheduling, messaging and background
// workflow tools of the pinned program (tests/data/claude_tools.tsv classifies every tool it lists).
// A subagent can be started in a git branch and checkout of its own, and a rule can name the subagent
// tool only by the kind of subagent, so the tool goes as a whole: Task, the name the program lists it
// by, which also removes it under the name the model is offered, Agent.
// clang-format off
constexpr std::array<std::string_view, 13> kToolNames{
    "Edit",           "Write",        "NotebookEdit", "WebFetch",   "WebSearch",
    "EnterWorktree",  "ExitWorktree", "Task",         "CronCreate", "CronDelete",
    "ScheduleWakeup", "SendMessage",  "Workflow"};
// clang-format on

// clang-format off
constexpr std::array<std::string_view, 18> kCredentialPatterns{
    "//**/.env",          "//**/.env.*",         "//**/.npmrc",     "//**/.pypirc",         "//**/.netrc",
    "//**/_netrc",        "//**/.git-credentials", "//**/id_rsa*",  "//**/id_ecdsa*",       "//**/id_ed25519*",
    "//**/secrets.json",  "//**/credentials.json", "~/.ssh/**",     "~/.aws/**",            "~/.azure/**",
    "~/.config/gcloud/**", "~/.kube/**",          "~/.docker/config.json"};
// clang-format on

constexpr std::array<std::string_view, 2> kShellTools{"Bash", "PowerShell"};

// The same files named anywhere in a shell command, whatever the program that reads them: the agent
// checks the paths of the commands it knows against the Read rules, but not a file an option names
// that it doesn't know (`git blame --ignore-revs-file ~/.git-credentials` quotes the token back in
// its error). The agent matches these after removing quotes and escapes; a name it can't see (a glob,
// a variable) makes the command one that would ask, which is refused.
// clang-format off
constexpr std::array<std::string_view, 17> kCredentialNames{
    ".env",     ".npmrc",   ".pypirc",   ".netrc",      "_netrc",       ".git-credentials", "id_rsa",
    "id_ecdsa", "id_ed25519", "secrets.json", "credentials.json", ".ssh", ".aws",        ".azure",
    "gcloud",   ".kube",    ".docker"};
// clang-format on

// clang-format off
constexpr std::array<std::string_view, 29> kRemotePrograms{
    "gh",   "vercel", "netlify", "wrangler", "firebase", "flyctl",    "fly",        "heroku", "railway", "surge",
    "aws",  "gcloud", "az",      "azd",      "doctl",    "kubectl",   "helm",       "terraform", "tofu", "pulumi",
    "cdk",  "sam",    "serverless", "sls",   "eb",       "stripe",    "ssh",        "scp",    "sftp"};

constexpr std::array<std::string_view, 23> kRemoteCommands{
    "git push",      "git send-pack", "git http-push", "git svn dcommit", "git p4 submit",     "git subtree push",
    "npm publish",   "pnpm publish",  "yarn publish",  "yarn npm publish", "bun publish",      "cargo publish",
    "twine upload",  "poetry publish", "uv publish",   "flit publish",    "hatch publish",     "gem push",
    "dotnet nuget push", "nuget push", "mvn deploy",   "docker push",     "podman push"};
// clang-format on

constexpr std::array<std::string_view, 2> kWildcardCommands{"git * push", "npm * publish"};

constexpr std::string_view kDenySentence =
    "Zephalt always denies git push, package publishes, deploy and cloud CLIs, gh and ssh, and reading credential "
    "files such as .env and SSH keys, whatever your Claude Code settings allow.";
constexpr std::string_view kSettingsSentence =
    "Other commands follow Claude Code's own rules, including your Claude Code user settings (allow rules and "
    "hooks), and a push written in an unusual form is decided by them. Zephalt approvals and Custom rules for each "
    "action arrive with provider panes.";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string rule(std::string_view tool, std::string_view inner) {
  std::string text(tool);
  text += '(';
  text += inner;
  text += ')';
  return text;
}

std::string notes(PermissionMode mode) {
  const std::string settings_tail = std::string(kDenySentence) + " " + std::string(kSettingsSentence);
  switch (mode) {
    case PermissionMode::Plan:
      return "Claude Code can read and plan but has no tools that run commands, edit files, fetch web pages or start "
             "subagents, and your Claude Code settings are not loaded. " +
             std::string(kDenySentence);
    case PermissionMode::Approve:
      return "Reads and Claude Code's read-only commands run. Edits, web access and subagents are removed, and "
             "anything else that would ask is refused, because Zephalt can't answer Claude Code's approval prompts "
             "yet. " +
             settings_tail;
    case PermissionMode::Auto:
      return "Runs like Approve. Claude Code's own auto mode is not used, because its classifier's decisions are not "
             "your Zephalt policy. " +
             settings_tail;
    case PermissionMode::Bypass:
      return "File edits and common file commands in the workspace run without asking; anything else that would ask "
             "is refused. Claude Code's bypassPermissions mode is never used. " +
             settings_tail;
    case PermissionMode::Custom:
      break;
  }
  return {};
}

}  // namespace

std::vector<std::string> claude_mode_args(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Plan:
      return {"--restricted", "--permission-mode", "plan"};
    case PermissionMode::Bypass:
      return {"--setting-sources", "user", "--permission-mode", "acceptEdits"};
    case PermissionMode::Approve:
    case PermissionMode::Auto:
    case PermissionMode::Custom:
      break;
  }
  return {"--setting-sources", "user", "--permission-mode", "default"};
}

std::vector<std::string> claude_deny_rules(PermissionMode mode) {
  std::vector<std::string> rules;
  rules.reserve(kToolNames.size() + kCredentialPatterns.size() +
                kShellTools.size() * (kCredentialNames.size() + kRemotePrograms.size() + kRemoteCommands.size() +
                                      2 * kWildcardCommands.size()));
  if (mode != PermissionMode::Bypass) {
    for (std::string_view tool : kToolNames) rules.emplace_back(tool);
  }
  for (std::string_view pattern : kCredentialPatterns) rules.push_back(rule("Read", pattern));
  for (std::string_view tool : kShellTools) {
    for (std::string_view name : kCredentialNames) rules.push_back(rule(tool, "*" + std::string(name) + "*"));
  }
  for (std::string_view tool : kShellTools) {
    for (std::string_view program : kRemotePrograms) rules.push_back(rule(tool, std::string(program) + " *"));
    for (std::string_view command : kRemoteCommands) rules.push_back(rule(tool, std::string(command) + " *"));
    for (std::string_view command : kWildcardCommands) rules.push_back(rule(tool, std::string(command) + " *"));
    for (std::string_view command : kWildcardCommands) rules.push_back(rule(tool, command));
  }
  return rules;
}

std::string claude_provider_setting(PermissionMode mode) {
  const std::vector<std::string> rules = claude_deny_rules(mode);
  std::vector<std::string> summary;
  std::size_t credential_rules = 0;
  for (const std::string& text : rules) {
    if (text.find('(') == std::string::npos) {
      summary.push_back(text);
    } else if ((text.size() > 4 && text.starts_with("Read(")) || text.find("(*") != std::string::npos) {
      // The Read rules and the shell rules that name a credential file anywhere in a command.
      ++credential_rules;
    }
  }
  const std::size_t remote_rules = rules.size() - summary.size() - credential_rules;
  summary.push_back(std::to_string(credential_rules) + "-credential-file-rules");
  summary.push_back(std::to_string(remote_rules) + "-remote-action-rules");
  return join(claude_mode_args(mode), " ") + " --permission-prompts none " + "--disallowedTools " + join(summary, ",");
}

ProviderCapabilities claude_capabilities() {
  ProviderCapabilities capabilities;
  capabilities.streaming = true;
  capabilities.interrupt = true;
  capabilities.resume = true;
  capabilities.host_approvals = false;
  capabilities.models = {
      {"default", "Account default", true},
      {"opus", "Opus", false},
      {"sonnet", "Sonnet", false},
      {"haiku", "Haiku", false},
      {"fable", "Fable", false},
  };
  for (PermissionMode mode :
       {PermissionMode::Plan, PermissionMode::Approve, PermissionMode::Auto, PermissionMode::Bypass}) {
    capabilities.permission_mappings.push_back(
        PermissionMapping::approximate(mode, claude_provider_setting(mode), notes(mode)));
  }
  return capabilities;
}

}  // namespace zephalt::providers::claude
