// The path rule every command family uses for a word that names a file or folder.

#include "zephalt/permissions/command/paths.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "zephalt/base/text.hpp"
#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/paths.hpp"

namespace zephalt::permissions::command {

namespace {

// Turns one word of a command into scopes, reasons and a recorded path on the analysis passed in
// by the caller. A word first goes through the PowerShell drive test, which can settle it at once;
// otherwise it is checked against the working folder and the workspace root. The working folder is
// read from the analysis, so a folder change must be applied before the words after it are
// checked. Raw disk devices are recognised by a separate test that changes no state.
constexpr std::string_view kRelativeToUnknown = "The path is relative to a folder Zephalt can't determine.";

// The letters before the first ":" when there are two or more of them and nothing else.
std::optional<std::string> powershell_drive(std::string_view text) {
  const auto colon = text.find(':');
  // A colon at index 1 follows a Windows drive letter, as in "C:\x", so a name needs two letters
  // or more: "Env:PATH" gives "env".
  if (colon == std::string_view::npos || colon < 2) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!core::is_ascii_letter(c)) return std::nullopt;
  }
  return ascii_lower(text.substr(0, colon));
}

}  // namespace

PathCheck check_path_in_folder(const CommandAnalysis& analysis, std::string_view word) {
  const auto root = analysis.workspace_root ? std::optional<std::string_view>(*analysis.workspace_root) : std::nullopt;
  switch (analysis.working_folder.state) {
    case WorkingFolder::State::Unset:
      return check_path(analysis.path_context, root, std::nullopt, word);
    case WorkingFolder::State::Known:
      return check_path(analysis.path_context, root, std::string_view(analysis.working_folder.path), word);
    case WorkingFolder::State::Unknown:
      break;
  }
  // An absolute word does not depend on the working folder, so it can still be judged against the
  // workspace root.
  if (looks_absolute(word)) return check_path(analysis.path_context, root, std::nullopt, word);
  // For a relative word the root is left out too, since its place can't be known, and whatever
  // reason the check gave is replaced.
  PathCheck check = check_path(analysis.path_context, std::nullopt, std::nullopt, word);
  check.reason = std::string(kRelativeToUnknown);
  return check;
}

void check_command_path(CommandAnalysis& analysis, std::string_view word, PathAccess access) {
  // A word of white space alone still names a file to the shell ("> ' '" creates one): only an
  // empty word names nothing. Such a name is judged as one that can't be interpreted.
  if (word.empty()) return;
  const std::string_view text = trim_unicode_space(word);

  if (const auto drive = powershell_drive(text)) {
    // These drives hold no files, so the word gets no path check and no entry in analysis.paths.
    if (*drive == "env" || *drive == "cert" || *drive == "variable") {
      analysis.add_scope(Scope::CredentialsAccess);
      analysis.add_reason("The command reads environment variables or certificates.");
      return;
    }
    static constexpr std::array<std::string_view, 9> kOutsideDrives{"hku",   "hklm",  "hkcu",     "hkcr",    "hkcc",
                                                                    "wsman", "alias", "registry", "function"};
    if (std::find(kOutsideDrives.begin(), kOutsideDrives.end(), *drive) != kOutsideDrives.end()) {
      analysis.add_scope(Scope::FilesystemOutsideWorkspace);
      if (access == PathAccess::Write) analysis.add_scope(Scope::TerminalExecute);
      analysis.add_reason("The command uses a PowerShell drive outside the workspace.");
      return;
    }
  }

  PathCheck check = check_path_in_folder(analysis, text);
  if (check.outside) {
    analysis.add_scope(Scope::FilesystemOutsideWorkspace);
    if (check.reason) analysis.add_reason_owned(check.shown_path + ": " + *check.reason);
  }
  if (check.unanalysable) analysis.note_opaque("names a path Zephalt can't interpret safely");
  if (check.network_share) analysis.add_scope(Scope::NetworkOther);
  if (check.secret) {
    analysis.add_scope(Scope::CredentialsAccess);
    analysis.add_reason_owned(check.shown_path + " may contain credentials.");
  }
  switch (access) {
    case PathAccess::Read:
      analysis.add_scope(Scope::FilesystemRead);
      break;
    case PathAccess::Write:
      analysis.add_scope(Scope::FilesystemWrite);
      if (check.inside_git) {
        analysis.add_scope(Scope::TerminalExecute);
        analysis.add_reason("Changing files inside .git can make Git run code.");
      }
      break;
    // Run adds no file scope of its own, but the findings above still apply to the script.
    case PathAccess::Run:
      break;
  }
  // The check is moved from here, so this has to stay its last use.
  analysis.paths.push_back(std::move(check));
}

// Matches by prefix on trimmed, lower-cased text, so "/dev/sda1" is caught by "/dev/sd".
bool is_disk_device(std::string_view text) {
  const std::string lower = ascii_lower(trim_unicode_space(text));
  static constexpr std::array<std::string_view, 11> kPrefixes{
      "/dev/sd",          "/dev/hd",    "/dev/vd",     "/dev/xvd",    "/dev/nvme",
      "/dev/disk",        "/dev/rdisk", "/dev/mmcblk", "/dev/mapper", "\\\\.\\physicaldrive",
      "//./physicaldrive"};
  for (std::string_view p : kPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  // Any name behind the backslash device prefix counts, "\\.\C:" included, while the forward-slash
  // form matches only with physicaldrive after it.
  return lower.size() >= 4 && lower.starts_with("\\\\.\\");
}

}  // namespace zephalt::permissions::command
