// The destructive family: deleting files and folders, erasing disks, changing the whole computer,
// stopping other programs, broad permission changes and raw copies to disk devices.

#include "support.hpp"
#include "zephalt/base/text.hpp"

namespace zephalt::permissions::command {
using namespace family_support;
namespace {

constexpr std::string_view kRecursiveDelete = "The command deletes folders recursively.";
constexpr std::string_view kBroadDelete = "The command can delete many files or files outside the workspace.";
constexpr std::string_view kFormat = "The command formats a disk.";
constexpr std::string_view kStop = "The command can stop other programs.";
constexpr std::string_view kStopAll = "The command can stop every program you own.";
constexpr std::string_view kPermissions = "The command changes permissions broadly.";
constexpr std::string_view kRawDisk = "dd writes directly to a disk device.";

// Programs in this list are handled with slash switches off, so for them a word such as /s is
// never read as the recursive switch.
constexpr std::string_view kDeleteDash[] = {"rm", "ri", "srm", "trash", "shred", "unlink", "wipe", "remove-item"};
constexpr std::string_view kDeleteSlash[] = {"rd", "del", "erase"};
// clang-format off
constexpr std::string_view kDisk[] = {
    "fdisk", "gdisk", "zpool", "format", "sfdisk", "parted", "wipefs", "mkswap", "cipher", "fsutil", "bcdedit",
    "wbadmin", "sdelete", "diskpart", "vssadmin", "diskutil", "lvremove", "vgremove", "badblocks", "clear-disk",
    "cryptsetup", "format-volume", "set-partition", "initialize-disk", "remove-partition"};
constexpr std::string_view kSystemWide[] = {
    "shutdown", "reboot", "halt", "poweroff", "init", "logoff", "stop-computer", "restart-computer", "systemctl",
    "launchctl", "sc", "net", "netsh", "reg", "set-executionpolicy", "set-mppreference", "setenforce",
    "iptables", "ufw"};
// These verbs are compared with the first argument alone, lower-cased, and just for the five
// programs check_destructive names beside the list: systemctl, sc, net, netsh and reg.
constexpr std::string_view kReadVerbs[] = {"qc", "show", "view", "user", "query", "status", "config", "queryex",
                                            "is-active", "list-units", "localgroup"};
// clang-format on
constexpr std::string_view kStopPrograms[] = {"killall", "pkill", "taskkill", "stop-process", "spps", "tskill"};
constexpr std::string_view kPermDash[] = {"chmod", "chown", "chgrp", "chattr", "setfacl", "set-acl"};
constexpr std::string_view kPermSlash[] = {"icacls", "cacls", "attrib", "takeown"};

// A PowerShell switch may carry its value after a colon (-Recurse:$true); the switch counts
// whatever the value says.
std::string switch_name(std::string_view lowered_word) {
  // A lone "-" and words without a dash come back whole, so a colon in a path or in a slash switch
  // is never cut. "-recurse:$true" becomes "-recurse".
  if (lowered_word.size() > 1 && lowered_word[0] == '-') {
    auto colon = lowered_word.find(':');
    if (colon != std::string_view::npos) return std::string(lowered_word.substr(0, colon));
  }
  return std::string(lowered_word);
}

using core::is_ascii_letter;

// Reads the PowerShell and Unix spellings in one pass over lower-cased words, so -R and -r are the
// same here. It looks at each word by itself and stops at the first match.
bool delete_is_recursive(Words words, bool slash) {
  constexpr std::string_view recurse = "recurse";
  for (const auto& w : words) {
    std::string l = switch_name(ascii_lower(w.text));
    if (one_of(l, {"-recurse", "--recursive", "--no-preserve-root"})) return true;
    if (slash && l == "/s") return true;
    // Skips plain words and remaining long options. The size test also guarantees that the text
    // after the dash isn't empty; an empty text would count as a beginning of "recurse" below, so
    // "-:x", cut down to "-", has to go here.
    if (l.size() < 2 || l[0] != '-' || l[1] == '-') continue;
    std::string_view rest = std::string_view(l).substr(1);
    // PowerShell accepts shortened parameter names, so -r, -rec and -recurse all match as
    // beginnings of "recurse".
    if (rest.size() <= 7 && recurse.starts_with(rest)) return true;
    // Short clusters: in "-rf" the rest is "rf", which doesn't begin "recurse" but has two
    // letters, one of them r. The limit of four letters keeps "-force", with five, from passing
    // for a cluster because of its r.
    if (rest.size() <= 4 && std::all_of(rest.begin(), rest.end(), is_ascii_letter) && contains(rest, "r")) {
      return true;
    }
  }
  return false;
}

// GNU rm reads -r in a cluster of any length (-fvvvr) and any unique beginning of its long
// options (--r for --recursive, --no for --no-preserve-root).
bool rm_is_recursive(Words words) {
  // Works on the text as typed, unlike delete_is_recursive, so both r and R are tested below.
  for (const auto& w : words) {
    const std::string_view t = w.text;
    if (t == "--") break;
    if (t.starts_with("--")) {
      const std::string_view name = t.substr(0, t.find('='));
      // The name ends before any "=". It needs three characters because a bare "--", as left by
      // "--=x", would begin both long options.
      if (name.size() >= 3 && (std::string_view("--recursive").starts_with(name) ||
                               std::string_view("--no-preserve-root").starts_with(name))) {
        return true;
      }
    } else if (t.size() > 1 && t[0] == '-' && (contains(t, "r") || contains(t, "R"))) {
      return true;
    }
  }
  return false;
}

// Rates a delete in two steps: a recursive one is destructive at once, and any other is
// destructive when it looks broad. Deleting one plain file inside the workspace keeps just
// FilesystemWrite from this rule.
void delete_rule(CommandAnalysis& a, std::string_view program, Words words, bool slash) {
  bool recursive = delete_is_recursive(words, slash) || (program == "rm" && rm_is_recursive(words));
  a.add_scope(Scope::FilesystemWrite);
  // The path list may already hold entries from earlier checks. Remembering its length lets the
  // loop below judge just the paths that check_operands adds for this delete.
  std::size_t before = a.paths.size();
  std::size_t operands = check_operands(a, words, PathAccess::Write, slash);
  if (recursive) {
    a.add_scope(Scope::Destructive);
    a.add_reason(kRecursiveDelete);
    // The operands were checked before this point, so their paths are recorded even for a
    // recursive delete; leaving here gives one reason, not two.
    return;
  }
  // With no operand the line doesn't show what will be deleted, so the command counts as broad.
  // srm, wipe and shred count as broad whatever they are given.
  bool broad = operands == 0 || one_of(program, {"srm", "wipe", "shred"});
  for (std::size_t k = before; k < a.paths.size(); ++k) {
    const PathCheck& p = a.paths[k];
    // An absent relative path is passed over before it is dereferenced; one that is present but
    // empty makes the delete broad.
    if (p.outside || p.inside_git || (p.relative_path && p.relative_path->empty())) broad = true;
  }
  for (const auto& w : words) {
    // For a glob or a dynamic word the text doesn't say which files are meant, so even one such
    // word makes the delete broad.
    if (is_positional_word(w.text) && (w.has_glob || w.dynamic)) broad = true;
  }
  if (broad) {
    a.add_scope(Scope::Destructive);
    a.add_reason(kBroadDelete);
  }
}

// Gathers three signs while reading the words (recursive, mode 777, a path outside) and marks the
// command destructive if one of them holds. "chmod 644 a.txt" on a workspace file shows none of
// them and stays a plain write.
void permissions_rule(CommandAnalysis& a, std::string_view program, Words words, bool slash) {
  bool recursive = false;
  bool wide_open = false;
  for (const auto& w : words) {
    std::string l = switch_name(ascii_lower(w.text));
    // --rec and longer beginnings are --recursive (--re could also be --reference).
    if (l.size() >= 5 && std::string_view("--recursive").starts_with(l.substr(0, l.find('=')))) recursive = true;
    if (slash && one_of(l, {"/t", "/s", "/r"})) recursive = true;
    // The word is lower-cased, so -R and a cluster such as -Rv both match.
    if (l.size() > 1 && l[0] == '-' && l[1] != '-' && contains(l, "r")) recursive = true;
    // Tested as a substring of the raw word, so 0777 matches as well as 777.
    if (contains(w.text, "777")) wide_open = true;
  }
  a.add_scope(Scope::FilesystemWrite);
  std::vector<ShellWord> operands;
  // For these programs the first positional is a mode, an owner or the like, not a path: in "chmod
  // 644 a.txt" the 644 is dropped and a.txt alone goes to check_operands. Without this, "644"
  // would be checked as a file.
  bool skip_first = one_of(program, {"chmod", "chown", "chgrp", "chattr", "setfacl"});
  for (const auto& w : words) {
    if (!is_positional_word(w.text)) continue;
    if (skip_first) {
      skip_first = false;
      continue;
    }
    operands.push_back(w);
  }
  // As in delete_rule, the old length marks where this command's own paths begin.
  std::size_t before = a.paths.size();
  check_operands(a, operands, PathAccess::Write, slash);
  bool outside = false;
  for (std::size_t k = before; k < a.paths.size(); ++k) outside = outside || a.paths[k].outside;
  if (outside || recursive || wide_open) {
    a.add_scope(Scope::Destructive);
    a.add_reason(kPermissions);
  }
}

}  // namespace

// Returns true when the program belongs to this family, even if the line earned no Destructive
// scope, and false with the analysis untouched otherwise. The names are compared in lower case, so
// `program` must arrive lower-cased.
bool check_destructive(CommandAnalysis& a, std::string_view program, Words words) {
  if (program == "rmdir") {
    // cmd.exe's rmdir takes /s and /q like rd; a POSIX rmdir never does.
    bool slash = a.path_context.platform == PathPlatform::Windows &&
                 std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return is_slash_option(w.text); });
    delete_rule(a, program, words, slash);
    return true;
  }
  if (in_names<kDeleteDash>(program)) {
    delete_rule(a, program, words, false);
    return true;
  }
  if (in_names<kDeleteSlash>(program)) {
    delete_rule(a, program, words, slash_style(a, program));
    return true;
  }
  // The arguments aren't looked at: naming one of these programs is enough for all three scopes.
  if (in_names<kDisk>(program)) {
    a.add_scope(Scope::Destructive);
    a.add_scope(Scope::FilesystemOutsideWorkspace);
    a.add_scope(Scope::TerminalExecute);
    a.add_reason_owned(backticked(program, "` can erase disks or system data."));
    return true;
  }
  // A prefix test, so mkfs.ext4 and its relatives match along with plain mkfs.
  if (program.size() >= 4 && program.starts_with("mkfs")) {
    a.add_scope(Scope::Destructive);
    a.add_scope(Scope::FilesystemOutsideWorkspace);
    a.add_scope(Scope::TerminalExecute);
    a.add_reason(kFormat);
    return true;
  }
  if (in_names<kSystemWide>(program)) {
    a.add_scope(Scope::TerminalExecute);
    a.add_scope(Scope::FilesystemOutsideWorkspace);
    // A short query such as "systemctl status nginx" (two words) leaves before the Destructive
    // scope. The limit of three words matters because some verbs both show and change: "sc config
    // Spooler start= disabled" has four words and falls through. The emptiness test must come
    // before front().
    if (one_of(program, {"systemctl", "sc", "net", "netsh", "reg"}) && words.size() < 4 && !words.empty() &&
        in_list(ascii_lower(words.front().text), kReadVerbs)) {
      return true;
    }
    a.add_scope(Scope::Destructive);
    a.add_reason_owned(backticked(program, "` changes the whole computer, not just the workspace."));
    return true;
  }
  if (in_names<kStopPrograms>(program)) {
    a.add_scope(Scope::TerminalExecute);
    a.add_scope(Scope::Destructive);
    a.add_reason(kStop);
    return true;
  }
  if (program == "kill") {
    a.add_scope(Scope::TerminalExecute);
    for (const auto& w : words) {
      // To kill, 0 means the caller's process group and -1 means each process it may signal. An
      // ordinary process number adds nothing beyond TerminalExecute.
      if (w.text == "0" || w.text == "-1") {
        a.add_scope(Scope::Destructive);
        a.add_reason(kStopAll);
        break;
      }
    }
    return true;
  }
  if (in_names<kPermDash>(program)) {
    permissions_rule(a, program, words, false);
    return true;
  }
  if (in_names<kPermSlash>(program)) {
    permissions_rule(a, program, words, slash_style(a, program));
    return true;
  }
  if (program == "dd") {
    a.add_scope(Scope::TerminalExecute);
    for (const auto& w : words) {
      std::string l = ascii_lower(w.text);
      if (l.starts_with("of=")) {
        // The prefix is matched on the lower-cased copy, but the target is cut from the original
        // word, so a case-sensitive path keeps its spelling. Lower-casing ASCII doesn't change the
        // length, so 3 fits both.
        std::string_view target = std::string_view(w.text).substr(3);
        if (is_disk_device(target)) {
          a.add_scope(Scope::Destructive);
          a.add_scope(Scope::FilesystemOutsideWorkspace);
          a.add_reason(kRawDisk);
        } else {
          // An output that isn't a disk device is an ordinary file and is judged by where it lies.
          check_command_path(a, target, PathAccess::Write);
        }
      } else if (w.text.starts_with("if=")) {
        check_command_path(a, std::string_view(w.text).substr(3), PathAccess::Read);
      }
    }
    return true;
  }
  return false;
}

}  // namespace zephalt::permissions::command
