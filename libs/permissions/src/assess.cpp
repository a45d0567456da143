/*
 * Turns an action an agent asks for into an ActionAssessment: the scopes it needs, the reasons to
 * show, the hosts and paths it touches, and a fingerprint and coverage text for a grant.
 * assess_action picks the assessor by the type held in the variant; commands go through a
 * CommandAnalysis and file actions through file_access_scope. Input that can't be read with
 * certainty sets opaque, which finish() turns into not_grantable. A result is complete only after
 * finish() and then clean_shown_text, which the assessors leave to assess_action, while
 * file_access_scope runs both itself.
 */
#include "zephalt/permissions/assess.hpp"

#include <algorithm>

#include "text.hpp"
#include "zephalt/core/migrations.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/command/url.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/network.hpp"
#include "zephalt/permissions/paths.hpp"
#include "zephalt/permissions/store.hpp"

namespace zephalt::permissions {
namespace {

using namespace std::string_literals;

constexpr std::string_view kHooksReason = "Git may run repository hooks for this operation.";

std::string cut(std::string_view text) { return std::string(detail::first_chars(text, kMaxAgentTextChars)); }
std::string trimmed_cut(std::string_view text) { return cut(detail::trim_unicode(text)); }
bool is_blank(std::string_view text) { return detail::trim_unicode(text).empty(); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Scans one code point at a time; decode_utf8 moves pos forward, so the loop has no step of its
// own. Bytes that aren't valid UTF-8 count as hidden too. Unlike the scan of whole lines in
// analyze_command, tab and line breaks get no exemption here.
bool has_control_or_invisible(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = detail::decode_utf8(text, pos);
    if (cp == detail::kInvalidCodePoint || core::is_control_char(cp) || core::is_invisible_char(cp)) {
      return true;
    }
  }
  return false;
}

// Reasons, shown paths and the coverage carry agent text: escape what can't be seen and redact
// secrets before anything is stored or shown.
void clean_shown_text(ActionAssessment& a) {
  for (std::string& reason : a.reasons) reason = clean_agent_text(reason);
  for (PathCheck& check : a.paths) {
    check.shown_path = clean_agent_text(check.shown_path);
    if (check.reason) check.reason = clean_agent_text(*check.reason);
  }
  a.grant_coverage = clean_agent_text(a.grant_coverage);
}

ActionAssessment assess_command(const CommandAction& action, std::optional<std::string_view> root,
                                const PathContext& ctx) {
  ActionAssessment a;
  const bool has_command = !is_blank(action.command);
  const std::string source = has_command ? action.command : join(action.argv, " ");

  CommandAnalysis analysis;
  analysis.path_context = ctx;
  if (root) analysis.workspace_root = std::string(*root);
  // The folder has to be settled before the analysis starts, because relative paths in the command
  // are judged against it. A blank cwd leaves the analysis with its default folder.
  if (!is_blank(action.cwd)) {
    const PathCheck check = check_path(ctx, root, std::nullopt, action.cwd);
    const auto folder = resolve_command_path(ctx, root, action.cwd, check);
    if (check.outside) {
      analysis.add_scope(Scope::FilesystemOutsideWorkspace);
      analysis.add_reason("The command runs in a folder outside the workspace.");
    }
    // Being outside the workspace doesn't make a folder unknown: that only adds a scope and a
    // reason, and the folder is still used if it resolves and can be analysed.
    if (folder && !check.unanalysable) {
      analysis.working_folder = WorkingFolder::known(*folder);
    } else {
      analysis.working_folder = WorkingFolder::unknown();
      analysis.note_opaque("its working folder can't be interpreted safely");
    }
  }

  // The outer optional tells whether this form was given, the inner one whether its exact words
  // are certain. "ls" can yield an inner text, while "ls > out" yields an empty inner value, since
  // a redirection makes analyze_simple_command return false.
  std::optional<std::optional<std::string>> from_text;
  std::optional<std::optional<std::string>> from_argv;
  if (has_command) from_text = command::analyze_command(analysis, action.command, 0);
  if (!action.argv.empty()) {
    // The arguments skip the shell parser: each entry becomes one word, whatever spaces or
    // operators it holds. That also skips analyze_command's scan for hidden characters, so the
    // scan is done here.
    command::SimpleCommand simple;
    bool hidden = false;
    for (const std::string& entry : action.argv) {
      hidden = hidden || has_control_or_invisible(entry);
      simple.words.push_back(command::make_word(entry));
    }
    if (hidden) analysis.note_opaque("contains control or invisible characters");
    const bool literal = command::analyze_simple_command(analysis, simple, 0);
    // Both arms have the type std::optional<std::string>, so an uncertain command still fills the
    // outer optional and counts as given below.
    from_argv = literal ? std::optional<std::string>(join(action.argv, " ")) : std::nullopt;
  }
  // Without this case an empty command would reach the fallback below with no scopes and pass as
  // TerminalReadOnly.
  if (!has_command && action.argv.empty()) {
    analysis.note_opaque("the command is empty");
    analysis.add_scope(Scope::TerminalExecute);
  }

  // Two forms have to give the same text before it is shown: "ls -l" with {"ls", "-a"} leaves
  // command_text empty.
  if (from_text && from_argv) {
    if (*from_text == *from_argv) a.command_text = *from_text;
  } else if (from_text) {
    a.command_text = *from_text;
  } else if (from_argv) {
    a.command_text = *from_argv;
  }
  if (analysis.opaque) a.command_text.reset();

  a.scopes = std::move(analysis.scopes);
  a.reasons = std::move(analysis.reasons);
  a.hosts = std::move(analysis.hosts);
  a.paths = std::move(analysis.paths);
  a.opaque = analysis.opaque;
  if (a.has_scope(Scope::TerminalExecute)) std::erase(a.scopes, Scope::TerminalReadOnly);
  // A command that raised no scope is read-only. This has to be said here, since finish() takes an
  // empty list as unknown and makes it TerminalExecute and opaque.
  if (a.scopes.empty()) a.add_scope(Scope::TerminalReadOnly);

  // The identity of a command is its exact text where it runs: hashed whole, never cut or
  // re-spaced, so two different commands can't share a standing grant.
  a.fingerprint = "command:" + core::sha256_hex(source) + "@" + action.cwd;
  // The paths were moved over without add_path, so its not_grantable rule didn't run in this
  // function. The test here is stricter: a secret or .git path counts whether it is read or
  // written.
  a.not_grantable = std::ranges::any_of(a.paths, [](const PathCheck& c) { return c.secret || c.inside_git; });
  a.grant_coverage = "only this exact command, in this folder";
  return a;
}

// Normalises the manager and the packages first, so the order, repeats and the manager's letter
// case don't change the fingerprint: "NPM" with {b, a, b} becomes "package:npm:a,b".
ActionAssessment assess_package(const PackageInstallAction& action, std::optional<std::string_view> root,
                                const PathContext& ctx) {
  ActionAssessment a;
  const std::string manager = detail::ascii_lower(trimmed_cut(action.manager));
  std::vector<std::string> packages;
  for (const std::string& p : action.packages) packages.push_back(trimmed_cut(p));
  std::ranges::sort(packages);
  packages.erase(std::unique(packages.begin(), packages.end()), packages.end());

  a.fingerprint = "package:" + manager + ":" + join(packages, ",");
  a.add_scope(Scope::PackageInstall);
  const bool recognisable = !manager.empty() && std::ranges::all_of(manager, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
  if (!recognisable) {
    a.opaque = true;
    a.add_reason("The package manager name is not recognizable.");
  }
  static constexpr std::array<std::string_view, 19> kWholeComputer{
      "brew",  "apt",  "apt-get", "yum",  "dnf", "pacman", "apk",           "zypper",     "choco",     "winget",
      "scoop", "snap", "flatpak", "port", "gem", "pipx",   "cargo-install", "go-install", "npm-global"};
  if (std::ranges::find(kWholeComputer, manager) != kWholeComputer.end()) {
    a.add_scope(Scope::FilesystemOutsideWorkspace);
    a.add_reason("The package manager installs for the whole computer.");
  }
  for (const std::string& p : packages) {
    const std::string lower = detail::ascii_lower(p);
    if (lower.find("://") != std::string::npos || lower.starts_with("git+") || lower.starts_with("github:")) {
      a.add_reason_owned(p + " is installed from a URL, not the registry.");
      std::string_view rest = lower;
      while (rest.starts_with("git+")) rest.remove_prefix(4);
      if (auto host = url_host(rest)) a.add_host(*host);
      a.add_scope(Scope::NetworkOther);
    } else if (lower.starts_with("file:")) {
      // Five is the length of "file:", so "file:../lib" is checked as "../lib". The package source
      // is only read, hence false for write_or_delete.
      a.add_path(check_path(ctx, root, std::nullopt, std::string_view(lower).substr(5)), false);
    } else if (lower.starts_with('.') || lower.starts_with('/') || lower.find('\\') != std::string::npos) {
      a.add_path(check_path(ctx, root, std::nullopt, lower), false);
    }
    if (p.starts_with('-')) {
      a.opaque = true;
      a.add_reason_owned("\u201C" + p + "\u201D looks like an option, not a package.");
    }
  }
  std::vector<std::string> words{manager, "install"};
  words.insert(words.end(), packages.begin(), packages.end());
  a.command_text = collapse_whitespace(join(words, " "));
  a.grant_coverage = "only installing " + (packages.empty() ? "the project's dependencies"s : join(packages, ", ")) +
                     " with " + manager;
  return a;
}

ActionAssessment assess_git(const GitAction& action) {
  ActionAssessment a;
  const std::string op(enum_name(action.operation));
  const std::optional<std::string> remote = action.remote ? std::optional(trimmed_cut(*action.remote)) : std::nullopt;
  a.fingerprint = "git:" + op + ":" + remote.value_or("");
  // An operation without a case would leave the scopes empty, which finish() turns into
  // TerminalExecute and opaque. Commit, checkout, push and pull carry TerminalExecute because Git
  // can run hooks during them.
  switch (action.operation) {
    case GitOperation::Status:
    case GitOperation::Diff:
    case GitOperation::Log:
      a.add_scope(Scope::GitRead);
      break;
    case GitOperation::Commit:
    case GitOperation::Checkout:
      a.add_scope(Scope::GitCommit);
      a.add_scope(Scope::TerminalExecute);
      a.add_reason(kHooksReason);
      break;
    case GitOperation::Branch:
      a.add_scope(Scope::GitCommit);
      break;
    case GitOperation::Push:
      a.add_scope(Scope::GitPush);
      a.add_scope(Scope::TerminalExecute);
      a.add_reason(kHooksReason);
      break;
    case GitOperation::Pull:
      a.add_scope(Scope::GitCommit);
      a.add_scope(Scope::NetworkOther);
      a.add_scope(Scope::TerminalExecute);
      break;
    case GitOperation::Reset:
      a.add_scope(Scope::GitCommit);
      a.add_scope(Scope::Destructive);
      a.add_reason("A reset can discard uncommitted work.");
      break;
    case GitOperation::Other:
      a.add_scope(Scope::GitCommit);
      a.add_scope(Scope::TerminalExecute);
      a.opaque = true;
      a.add_reason("Zephalt doesn't know exactly which Git operation this is.");
      break;
  }
  if (!remote) {
    a.command_text = "git " + op;
    a.grant_coverage = "only git " + op;
  } else {
    if (auto host = url_host(*remote)) a.add_host(*host);
    a.command_text = "git " + op + " " + *remote;
    a.grant_coverage = "only git " + op + " to " + *remote;
  }
  return a;
}

ActionAssessment assess_network(const NetworkAction& action) {
  ActionAssessment a;
  const auto host = normalize_host(action.host);
  const std::string raw = trimmed_cut(action.host);
  // Outer: a URL was given; inner: its host could be read.
  std::optional<std::optional<std::string>> url_target;
  if (action.url) url_target.emplace(url_host(*action.url));
  a.fingerprint = "network:" + (host ? *host : raw);
  // The order of the tests matters: each branch may dereference what the ones before it have
  // proved present, and the documentation list is reached only when the URL is missing or leads to
  // the stated host.
  if (!host) {
    a.add_scope(Scope::NetworkOther);
    a.opaque = true;
    a.add_reason_owned("\u201C" + raw + "\u201D is not a plain host name.");
  } else if (url_target && !*url_target) {
    a.add_scope(Scope::NetworkOther);
    a.opaque = true;
    a.add_reason("Zephalt couldn't read the host of the URL.");
  } else if (url_target && **url_target != *host) {
    a.add_scope(Scope::NetworkOther);
    a.opaque = true;
    a.add_reason_owned("The URL goes to " + **url_target + ", not " + *host + ".");
  } else if (command::host_in_list(*host, command::documentation_hosts())) {
    a.add_scope(Scope::NetworkDocs);
  } else {
    a.add_scope(Scope::NetworkOther);
  }
  if (host) {
    a.add_host(*host);
    a.command_text = *host;
    a.grant_coverage = "requests to " + *host;
    if (url_target && *url_target && **url_target != *host) a.add_host(**url_target);
  } else {
    a.grant_coverage = "only this request";
  }
  return a;
}

ActionAssessment assess_browser(const BrowserAction& action) {
  ActionAssessment a;
  const std::string verb = detail::ascii_lower(detail::trim_unicode(action.action));
  const std::optional<std::string> host = action.url ? url_host(*action.url) : std::nullopt;
  a.fingerprint = "browser:" + verb + ":" + host.value_or("");
  static constexpr std::array<std::string_view, 17> kNavigate{
      "navigate",   "goto",     "go_to", "open",     "visit", "load",    "reload", "back",  "forward",
      "screenshot", "snapshot", "read",  "get_text", "text",  "console", "wait",   "scroll"};
  const auto is = [&](std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, verb) != names.end();
  };
  // A verb missing from the list falls to BrowserInteract, so an unknown or empty verb is never
  // taken for mere navigation.
  a.add_scope(std::ranges::find(kNavigate, verb) != kNavigate.end() ? Scope::BrowserNavigate : Scope::BrowserInteract);
  if (is({"eval", "execute", "evaluate", "run_script"})) {
    a.add_reason("The agent wants to run JavaScript inside the page.");
  } else if (is({"upload", "file_upload", "set_input_files"})) {
    a.opaque = true;
    a.add_reason("Uploading sends a file from this computer to the page.");
  } else if (is({"download"})) {
    a.add_scope(Scope::FilesystemWrite);
  }
  // A blank URL and "about:" pages have no host to read, so they aren't treated as unreadable
  // addresses.
  if (action.url && !is_blank(*action.url) && !host && !detail::trim_unicode(*action.url).starts_with("about:")) {
    a.add_scope(Scope::NetworkOther);
    a.opaque = true;
    a.add_reason("Zephalt couldn't read the page's address.");
  }
  if (host) {
    if (!is_local_host(*host)) {
      a.add_scope(command::host_in_list(*host, command::documentation_hosts()) ? Scope::NetworkDocs
                                                                               : Scope::NetworkOther);
    }
    a.add_host(*host);
  }
  // Without a host the joined text ends in a space, which the trim removes: "scroll " becomes
  // "scroll".
  a.command_text = std::string(detail::trim_unicode(verb + " " + host.value_or("")));
  a.grant_coverage = "only \u201C" + verb + "\u201D" + (host ? " on " + *host : "");
  return a;
}

}  // namespace

// Splits at Unicode white space and writes the words back with one space between them. start marks
// the first byte of the word being read, or is npos between words. A space goes out only before a
// word that isn't the first, so both ends come out bare: "  a \t b " gives "a b".
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  const auto flush = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(start, end - start));
    start = std::string_view::npos;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = detail::decode_utf8(text, pos);
    if (detail::is_unicode_space(cp)) {
      flush(at);
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  flush(text.size());
  return out;
}

ActionAssessment file_access_scope(std::string_view path, std::optional<std::string_view> root, FileAccess access,
                                   const PathContext& ctx) {
  ActionAssessment a;
  const std::string verb = access == FileAccess::Read ? "read" : access == FileAccess::Write ? "write" : "delete";
  PathCheck check = check_path(ctx, root, std::nullopt, path);
  // special and subject are worked out now, because check is moved into add_path before the last
  // use of either.
  const bool special = check.outside || check.unanalysable || check.secret || check.inside_git;
  const std::string subject = check.relative_path ? *check.relative_path : trimmed_cut(path);

  // Reading or changing an ordinary workspace file is covered for the whole workspace, so its
  // fingerprint holds no path, as in "file.read". A delete or a special path gets one of its own,
  // such as "file.delete:src/a.txt".
  a.fingerprint = (access != FileAccess::Delete && !special) ? "file." + verb : "file." + verb + ":" + subject;
  a.add_scope(access == FileAccess::Read ? Scope::FilesystemRead : Scope::FilesystemWrite);
  a.command_text = verb + " " + subject;
  if (access == FileAccess::Delete) {
    // An empty relative path is the workspace root itself. For other paths outside Git data the
    // file system decides, and it is asked only when both a relative path and a root are known.
    bool folder = check.inside_git || (check.relative_path && check.relative_path->empty());
    if (!folder && check.relative_path && root) {
      std::string full(*root);
      if (!full.ends_with('/')) full += '/';
      full += *check.relative_path;
      folder = ctx.fs->is_directory(full);
    }
    if (folder) {
      a.add_scope(Scope::Destructive);
      a.add_reason("Deleting a folder or Git data removes everything inside it.");
    }
  }
  a.add_path(std::move(check), access != FileAccess::Read);
  // The same test as for the fingerprint above: the wording has to match what that fingerprint
  // covers, so change both together.
  if (access != FileAccess::Delete && !special) {
    a.grant_coverage =
        access == FileAccess::Read ? "reading any file in this workspace" : "changing any file in this workspace";
  } else {
    a.grant_coverage = "only " + verb + "s of " + subject;
  }
  a.finish();
  clean_shown_text(a);
  return a;
}

ActionAssessment assess_action(const ActionKind& kind, std::optional<std::string_view> root, const PathContext& ctx) {
  ActionAssessment a = std::visit(
      [&](const auto& action) -> ActionAssessment {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, FileReadAction>) {
          return file_access_scope(action.path, root, FileAccess::Read, ctx);
        } else if constexpr (std::is_same_v<T, FileWriteAction>) {
          return file_access_scope(action.path, root, FileAccess::Write, ctx);
        } else if constexpr (std::is_same_v<T, FileDeleteAction>) {
          return file_access_scope(action.path, root, FileAccess::Delete, ctx);
        } else if constexpr (std::is_same_v<T, CommandAction>) {
          return assess_command(action, root, ctx);
        } else if constexpr (std::is_same_v<T, PackageInstallAction>) {
          return assess_package(action, root, ctx);
        } else if constexpr (std::is_same_v<T, GitAction>) {
          return assess_git(action);
        } else if constexpr (std::is_same_v<T, NetworkAction>) {
          return assess_network(action);
        } else if constexpr (std::is_same_v<T, BrowserAction>) {
          return assess_browser(action);
        } else if constexpr (std::is_same_v<T, DeployAction>) {
          ActionAssessment d;
          const std::string target = trimmed_cut(action.target);
          d.fingerprint = "deploy:" + target;
          d.add_scope(Scope::DeployProduction);
          d.add_reason_owned("Deploys to " + target + ".");
          d.command_text = "deploy " + target;
          d.grant_coverage = "only deploying to " + target;
          return d;
        } else {
          // This branch takes whatever type has no branch above. opaque becomes not_grantable in
          // finish(), so a request for an unknown tool is never grantable.
          ActionAssessment t;
          const std::string tool = trimmed_cut(action.tool);
          t.fingerprint = "tool:" + tool + ":" + cut(collapse_whitespace(action.input_summary));
          t.add_scope(Scope::TerminalExecute);
          t.opaque = true;
          t.add_reason_owned("Zephalt doesn't recognize the tool \u201C" + tool +
                             "\u201D, so it treats it as able to run code.");
          t.command_text = tool;
          t.grant_coverage = "only this request";
          return t;
        }
      },
      kind);
  // File actions arrive here already finished. A second finish() changes nothing, since their
  // scopes are sorted and unique by then.
  a.finish();
  clean_shown_text(a);
  return a;
}

}  // namespace zephalt::permissions
