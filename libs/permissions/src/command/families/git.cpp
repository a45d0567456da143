// The git family: global options, about ninety subcommands and the options that make them
// rewrite history, discard work, push by force or start other programs.

#include "support.hpp"
#include "zephalt/permissions/command/options.hpp"

namespace zephalt::permissions::command {
using namespace family_support;
namespace {

constexpr std::string_view kHooks = "Git may run repository hooks for this operation.";
constexpr std::string_view kDiscard = "This Git operation can discard uncommitted work.";
constexpr std::string_view kRewritesHistory = "This Git operation permanently rewrites or removes history.";
constexpr std::string_view kForcePush = "This push can overwrite or delete remote history.";
constexpr std::string_view kStashDrop = "Dropping stashes discards saved changes.";
constexpr std::string_view kClean = "git clean deletes untracked files.";
constexpr std::string_view kBranchForce = "Force-deleting a branch can lose commits.";

// The fragments from here on are passed to note_opaque, while the full sentences above are given
// as reasons.
constexpr std::string_view kConfigOverride = "overrides Git configuration, which can make Git run programs";
constexpr std::string_view kExecPath = "overrides where Git finds its programs";
constexpr std::string_view kConfigWrite = "changes Git configuration, which can make Git run programs";
constexpr std::string_view kScriptedRebase = "runs an interactive or scripted rebase";
constexpr std::string_view kBisectRun = "runs a script for every bisect step";
constexpr std::string_view kSubmoduleForeach = "runs a command in every submodule";
constexpr std::string_view kCloneOptions = "clones with options that can run programs";
constexpr std::string_view kNamedRepository =
    "uses a repository named on the command line, whose configuration can make Git run programs";
// Global options that change nothing beyond how Git shows or finds things.
// clang-format off
constexpr std::string_view kPlainGlobals[] = {
    "-p", "--paginate", "-P", "--no-pager", "--no-replace-objects", "--bare", "--literal-pathspecs",
    "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks", "--no-lazy-fetch",
    "--no-advice", "--version", "-v", "--help", "-h", "--html-path", "--man-path", "--info-path"};
// The options of git config that read, and those that write.
constexpr std::string_view kConfigReading[] = {
    "global", "system", "local", "worktree", "file", "blob", "get", "get-all", "get-regexp", "get-urlmatch",
    "list", "fixed-value", "type", "bool", "int", "bool-or-int", "path", "expiry-date", "no-type", "null",
    "name-only", "includes", "no-includes", "show-origin", "show-scope", "get-color", "get-colorbool",
    "default", "all", "regexp", "value", "url", "help"};
// Written without dashes, since config_option_writes strips them before comparing. A config option
// in neither list counts as writing.
constexpr std::string_view kConfigWriting[] = {"add", "replace-all", "unset", "unset-all", "rename-section",
                                                "remove-section", "edit", "comment"};
// clang-format on

// clang-format off
constexpr std::string_view kRead[] = {
    "log", "var", "diff", "show", "grep", "help", "fsck", "blame", "status", "cherry", "ls-tree", "version",
    "annotate", "shortlog", "describe", "rev-list", "ls-files", "cat-file", "name-rev", "show-ref", "rev-parse",
    "diff-tree", "merge-base", "check-attr", "verify-tag", "range-diff", "diff-index", "diff-files",
    "whatchanged", "show-branch", "for-each-ref", "check-ignore", "count-objects", "verify-commit"};
constexpr std::string_view kChange[] = {
    "am", "rm", "mv", "add", "init", "apply", "merge", "notes", "reset", "commit", "revert", "rerere", "switch",
    "rebase", "restore", "replace", "checkout", "mergetool", "read-tree", "write-tree", "update-ref",
    "cherry-pick", "commit-tree", "hash-object", "update-index", "symbolic-ref", "sparse-checkout"};
// clang-format on
constexpr std::string_view kHistoryCmds[] = {"gc", "prune", "repack", "maintenance", "filter-branch", "filter-repo"};
// clang-format off
constexpr std::string_view kProgram[] = {"p4", "svn", "shell", "daemon", "bundle", "archive", "difftool",
                                          "instaweb", "cvsimport", "web--browse"};
// clang-format on
constexpr std::string_view kFetch[] = {"fetch", "ls-remote"};
constexpr std::string_view kSend[] = {"send-email", "imap-send", "request-pull"};
constexpr std::string_view kCredential[] = {"credential", "credential-store", "credential-cache", "credential-manager"};

// What a subcommand's rule needs to know about its arguments. `low` runs parallel to `args`, so
// one index fits both, and `pos` holds indexes into them, not words. The analysis and the
// arguments are borrowed from check_git, so a Ctx must not outlive that call.
struct Ctx {
  CommandAnalysis& a;
  Words args;                    // subcommand arguments
  std::vector<std::string> low;  // their lower-cased texts
  std::vector<std::size_t> pos;  // indexes of positional arguments
  std::string first;             // first positional, lower-cased (empty when none)

  // Compares whole words in lower case, so "-d" in a list also matches a typed -D, and "--force"
  // doesn't match "--force=x". Use any_typed where the case changes the meaning.
  bool any(std::initializer_list<std::string_view> list) const { return any_in(low, list); }
  bool has_positional() const { return !pos.empty(); }
  bool any_typed(std::initializer_list<std::string_view> list) const {
    for (const auto& w : args) {
      if (one_of(w.text, list)) return true;
    }
    return false;
  }
};

// A repository named by --git-dir or --work-tree may be one the agent wrote, configuration and all.
void named_repository(CommandAnalysis& a) {
  a.add_scope(Scope::TerminalExecute);
  a.note_opaque(kNamedRepository);
}

// The value of an option written "--name=VALUE" or "--name VALUE", when the word is "--" and a
// beginning of `full` at least `shortest` characters long (dashes included). Git reads options
// as typed.
std::optional<std::string_view> option_value(Words args, std::size_t& k, std::string_view full, std::size_t shortest) {
  // Examples with `full` "--output" and `shortest` 4: "--out=x" gives "x", "--output" followed by
  // "x" gives "x" too, and "--o" is too short to match.
  const std::string_view t = args[k].text;
  if (!t.starts_with("--")) return std::nullopt;
  const auto eq = t.find('=');
  const std::string_view name = t.substr(0, eq);
  if (name.size() < shortest || !full.starts_with(name)) return std::nullopt;
  if (eq != std::string_view::npos) return t.substr(eq + 1);
  // Moves the caller's `k` on to the value, so the caller's loop doesn't read that word as an
  // option. When nothing is returned `k` stays as it was, and the caller can try another option on
  // the same word.
  if (k + 1 < args.size()) return std::string_view(args[++k].text);
  return std::nullopt;
}

void hooks(CommandAnalysis& a) {
  a.add_scope(Scope::TerminalExecute);
  a.add_reason(kHooks);
}

void destructive_discard(CommandAnalysis& a) {
  a.add_scope(Scope::Destructive);
  a.add_reason(kDiscard);
}

// Copies the positional words, starting at the given position. A `from` of 1 leaves out a verb
// such as the "add" of git worktree add.
std::vector<ShellWord> git_positionals(const Ctx& c, std::size_t from = 0) {
  std::vector<ShellWord> out;
  for (std::size_t k = from; k < c.pos.size(); ++k) out.push_back(c.args[c.pos[k]]);
  return out;
}

void read_rule(Ctx& c) {
  if (c.any({"--ext-diff", "--textconv"})) c.a.add_scope(Scope::TerminalExecute);
  c.a.add_scope(Scope::GitRead);
  for (std::size_t i : c.pos) {
    const ShellWord& w = c.args[i];
    std::string_view t = trim_unicode_space(w.text);
    // A positional here may be a revision or a path inside the repository, so just those that look
    // like they lead elsewhere are checked: "../x" and "~/notes" are, "HEAD~2" isn't. A dynamic
    // word is checked because its text isn't final.
    if (looks_absolute(t) || t.starts_with("..") || t.starts_with("~") || w.dynamic) {
      check_command_path(c.a, w.text, PathAccess::Read);
    }
  }
}

// Serves the history commands and also git reflog, called from own_rule, which is where the words
// "expire" and "delete" come from.
void history_rule(Ctx& c, std::string_view sub) {
  c.a.add_scope(Scope::GitCommit);
  bool wipes = one_of(sub, {"filter-branch", "filter-repo", "prune"});
  for (const auto& l : c.low) {
    // "--prune=now" matches by its beginning, so "git gc --prune=now" is destructive while a plain
    // "git gc" keeps just GitCommit.
    if (l.starts_with("--prune") || l == "expire" || l == "delete") wipes = true;
  }
  if (wipes) {
    c.a.add_scope(Scope::Destructive);
    c.a.add_reason(kRewritesHistory);
  }
}

// Each branch sets flags and the code after them turns the flags into scopes, so a new subcommand
// needs just a branch. One without a branch, such as notes, gets GitCommit alone.
void change_rule(Ctx& c, std::string_view sub) {
  c.a.add_scope(Scope::GitCommit);
  bool write = false;
  bool with_hooks = false;
  bool discard = false;
  // How the positional words are to be checked. None fits subcommands whose positionals may be
  // revisions or branch names, which would be misread as files.
  enum class Paths { None, Read, Write } paths = Paths::None;
  if (sub == "am") {
    write = with_hooks = true;
    paths = Paths::Read;
  } else if (sub == "rm") {
    write = true;
    discard = c.any({"-r", "-rf", "-f", "--force"});
    paths = Paths::Write;
  } else if (sub == "mv" || sub == "init") {
    write = true;
    paths = Paths::Write;
  } else if (sub == "add" || sub == "apply") {
    write = true;
    paths = Paths::Read;
  } else if (sub == "hash-object") {
    // Hashes (and with -w stores) any file, inside the repository or not; with --stdin-paths
    // the files are named on its input.
    paths = Paths::Read;
    if (c.any({"--stdin-paths"})) c.a.note_opaque("reads the files named on its input");
  } else if (sub == "merge" || sub == "revert" || sub == "cherry-pick" || sub == "rebase") {
    write = with_hooks = true;
  } else if (sub == "reset") {
    write = true;
    // --hard, --merge and --keep all update files in the working tree, which a plain reset leaves
    // alone.
    discard = c.any({"--hard", "--merge", "--keep"});
  } else if (sub == "switch") {
    write = with_hooks = true;
    discard = c.any({"-f", "--force", "--discard-changes"});
  } else if (sub == "restore") {
    write = true;
    bool staged = c.any({"--staged", "-s"});
    bool worktree = c.any({"--worktree", "-w"});
    // Git restores the working tree unless told to touch the index alone: "git restore --staged f"
    // discards nothing, while "git restore f", or --staged together with --worktree, does.
    discard = !staged || worktree;
  } else if (sub == "checkout") {
    write = with_hooks = true;
    // After "--" the words are paths, and checking out a path overwrites the file: "git checkout
    // -- a.txt" drops its changes.
    discard = c.any({"-f", "--force", "--", "."});
    for (std::size_t i : c.pos) {
      // A glob names files, not a branch, so it is treated like checking out paths.
      if (c.args[i].text == "." || c.args[i].has_glob) discard = true;
    }
  } else if (sub == "commit" || sub == "mergetool") {
    with_hooks = true;
  } else if (sub == "update-ref") {
    discard = c.any({"-d"});
  }
  if (write) c.a.add_scope(Scope::FilesystemWrite);
  if (with_hooks) hooks(c.a);
  if (discard) destructive_discard(c.a);
  if (sub == "rebase" && c.any({"-i", "--interactive", "-x", "--exec"})) c.a.note_opaque(kScriptedRebase);
  if (paths != Paths::None) {
    auto words = git_positionals(c);
    // The positionals are passed with slash switches off, since Git's options begin with a dash.
    check_operands(c.a, words, paths == Paths::Read ? PathAccess::Read : PathAccess::Write, false);
  }
}

// Whether an option word of git config may change the configuration: a writing option, any
// beginning of one (Git takes unique beginnings), or an option it does not know.
bool config_option_writes(std::string_view word) {
  // A single-dash word is read letter by letter: "-lz" lists and doesn't write, "-e" opens an
  // editor and does.
  if (!word.starts_with("--")) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (word[i] == 'f') return false;  // -f FILE: the rest is its value
      // l, z and h are the letters known to read; a letter other than these and f counts as
      // writing.
      if (word[i] != 'l' && word[i] != 'z' && word[i] != 'h') return true;
    }
    return false;
  }
  // Cuts the dashes and any value: for "--get=x" the "=" is at 5, so three characters are kept and
  // the name is "get".
  const std::string_view name =
      word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos : word.find('=') - 2);
  if (in_list(name, kConfigReading)) return false;
  // An empty name begins every entry in both lists, so it has to be settled before the prefix
  // loops.
  if (name.empty()) return true;
  // The writing names are tried before the reading ones, so an ambiguous beginning counts as a
  // write: "--re" begins both replace-all and regexp. Swapping the two loops would turn it into a
  // read.
  for (std::string_view w : kConfigWriting) {
    if (w.starts_with(name)) return true;
  }
  for (std::string_view r : kConfigReading) {
    if (r.starts_with(name)) return false;
  }
  return true;
}

// Decides first whether something writes, then whether the line is clearly a read; whatever is
// left is treated as a write.
void config_rule(Ctx& c) {
  bool writes = c.first == "set" || c.first == "unset" || c.first == "edit" || c.first == "rename-section" ||
                c.first == "remove-section";
  for (const auto& w : c.args) {
    if (is_dash_option(w.text) && config_option_writes(w.text)) writes = true;
  }
  // One positional names a key to show, as in "git config user.name"; with a second, "git config
  // user.name Bob", it is a value to set. A writing verb or option found above rules out reading,
  // even beside --get.
  bool reading = !writes && (c.any({"--get", "--get-all", "--get-regexp", "--list", "-l", "--show-origin",
                                    "--show-scope", "--get-urlmatch", "--get-color", "--get-colorbool"}) ||
                             c.pos.size() == 1 || c.first == "list" || c.first == "get");
  if (reading) {
    c.a.add_scope(Scope::GitRead);
    for (const auto& l : c.low) {
      // Looks in the lower-cased words for keys that may hold a secret: "git config --get
      // credential.helper" gets the extra scope.
      if (contains(l, "credential") || contains(l, "token") || contains(l, "password")) {
        c.a.add_scope(Scope::CredentialsAccess);
        break;
      }
    }
    return;
  }
  c.a.add_scope(Scope::GitCommit);
  c.a.add_scope(Scope::TerminalExecute);
  c.a.note_opaque(kConfigWrite);
  // These two options change the user's or the machine's settings, files that lie outside the
  // workspace.
  if (c.any({"--global", "--system"})) c.a.add_scope(Scope::FilesystemOutsideWorkspace);
}

// A bare remote name: letters, digits, '.', '_' and '-', not a path or an address.
bool is_remote_name(std::string_view text) {
  // A leading dot would let "." and ".." through as names, and a leading dash marks an option.
  if (text.empty() || text.front() == '.' || text.front() == '-') return false;
  // Slashes and colons aren't in the set, so "../repo", "host:repo" and anything with "://" fail
  // here, while "origin" passes.
  for (char ch : text) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// Finds force in two places: the options, read in lower case, and the refspecs, read as typed.
bool push_forces(const Ctx& c) {
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string& l = c.low[i];
    if (one_of(l, {"-f", "-d", "--force", "--prune", "--mirror", "--delete", "--force-if-includes"}) ||
        l.starts_with("--force-with-lease")) {
      return true;
    }
    const std::string& t = c.args[i].text;
    // In a refspec a leading "+" forces the update, as in "+main", and an empty source before the
    // colon deletes the remote branch, as in ":main".
    if (is_positional_word(t) && !t.empty() && (t.front() == '+' || t.front() == ':')) return true;
  }
  return false;
}

// Handles subcommands whose risk depends on their own verb or options. Its branches must cover the
// names listed at the end of check_git: a name listed there but missing here would come out with
// no scope from its rule.
void own_rule(Ctx& c, std::string_view sub) {
  CommandAnalysis& a = c.a;
  if (sub == "reflog") {
    // "git reflog" alone means show. The other verbs can remove entries, which history_rule
    // judges.
    if (!c.has_positional() || c.first == "show") {
      a.add_scope(Scope::GitRead);
    } else {
      history_rule(c, sub);
    }
  } else if (sub == "tag") {
    if (!c.has_positional()) {
      a.add_scope(Scope::GitRead);
    } else if (!c.any({"-l", "--list", "-n", "--contains", "--points-at"}) || c.any({"-d", "--delete", "-f"})) {
      // A name without a listing option creates a tag, and -d, --delete or -f counts as a change
      // even beside a listing option.
      a.add_scope(Scope::GitCommit);
    } else {
      a.add_scope(Scope::GitRead);
    }
  } else if (sub == "branch") {
    // The words are lower-cased here, so -D, -M and -C are caught along with -d, -m and -c.
    if (c.any({"-d", "--delete", "-m", "--move", "-c", "--copy", "-u", "--set-upstream-to", "--unset-upstream",
               "--edit-description", "-f", "--force"})) {
      a.add_scope(Scope::GitCommit);
      // Case matters now: -d refuses to delete an unmerged branch and -D doesn't, so the words are
      // compared as typed.
      if (c.any_typed({"-D", "-M", "-f", "--force"})) {
        a.add_scope(Scope::Destructive);
        a.add_reason(kBranchForce);
      }
    } else if (!c.has_positional() || c.any({"-l", "--list", "--contains", "--merged", "--no-merged", "--points-at"})) {
      a.add_scope(Scope::GitRead);
    } else {
      // A name with no listing option creates a branch.
      a.add_scope(Scope::GitCommit);
    }
  } else if (sub == "stash") {
    if (!c.has_positional()) {
      // A bare "git stash" saves the current changes, so it isn't a read.
      a.add_scope(Scope::GitCommit);
    } else if (c.first == "list" || c.first == "show") {
      a.add_scope(Scope::GitRead);
    } else if (c.first == "drop" || c.first == "clear") {
      // Unlike the other verbs, drop and clear remove saved changes without applying them first.
      a.add_scope(Scope::GitCommit);
      a.add_scope(Scope::Destructive);
      a.add_reason(kStashDrop);
    } else {
      a.add_scope(Scope::GitCommit);
    }
  } else if (sub == "clean") {
    if (c.any({"-n", "--dry-run"})) {
      a.add_scope(Scope::GitRead);
      // A dry run deletes nothing, so this leaves before force is considered: "git clean -n -fd"
      // is a read.
      return;
    }
    a.add_scope(Scope::GitCommit);
    a.add_scope(Scope::FilesystemWrite);
    bool force = c.any({"--force"});
    for (const auto& w : c.args) {
      const std::string& t = w.text;
      // Finds the f inside a cluster such as -fdx, which the exact test for --force can't see. By
      // default git clean refuses to delete without force, so a line without it isn't marked
      // destructive.
      if (t.size() > 1 && t[0] == '-' && t[1] != '-' && contains(t, "f")) force = true;
    }
    if (force) {
      a.add_scope(Scope::Destructive);
      a.add_reason(kClean);
    }
  } else if (sub == "config") {
    config_rule(c);
  } else if (sub == "remote") {
    if (!c.has_positional()) {
      a.add_scope(Scope::GitRead);
    } else if (c.first == "get-url" || c.first == "show") {
      a.add_scope(Scope::GitRead);
      // "remote show" asks the remote about its branches, while get-url answers from the
      // configuration.
      if (c.first == "show") a.add_scope(Scope::NetworkOther);
    } else {
      a.add_scope(Scope::GitCommit);
      if (c.first == "prune" || c.first == "update") a.add_scope(Scope::NetworkOther);
    }
  } else if (sub == "worktree") {
    if (c.first == "list") {
      a.add_scope(Scope::GitRead);
    } else if (c.first == "remove" || c.first == "prune") {
      a.add_scope(Scope::GitCommit);
      a.add_scope(Scope::FilesystemWrite);
      // With force, Git removes a worktree even if it has uncommitted changes.
      if (c.any({"-f", "--force"})) a.add_scope(Scope::Destructive);
      // every subcommand argument after the first positional (the verb)
      std::vector<ShellWord> rest(c.args.begin() + static_cast<std::ptrdiff_t>(c.pos.front()) + 1, c.args.end());
      // The words after the verb are passed on whole, options among them. Taking the first
      // positional's index is valid because `first` matched a verb, so there is one.
      check_operands(a, rest, PathAccess::Write, false);
    } else {
      a.add_scope(Scope::GitCommit);
      a.add_scope(Scope::FilesystemWrite);
      hooks(a);
      // Starts at 1 to leave out the verb. For "git worktree add ../wt main" both "../wt" and
      // "main" are checked, as the code doesn't tell a folder from a branch.
      auto rest = git_positionals(c, 1);
      check_operands(a, rest, PathAccess::Write, false);
    }
  } else if (sub == "submodule") {
    if (!c.has_positional() || c.first == "status" || c.first == "summary") {
      a.add_scope(Scope::GitRead);
    } else if (c.first == "foreach") {
      a.add_scope(Scope::TerminalExecute);
      // The command after foreach isn't analysed, so the line is noted as opaque.
      a.note_opaque(kSubmoduleForeach);
    } else {
      // The remaining verbs, such as update, can fetch from other repositories and fill in
      // folders.
      a.add_scope(Scope::GitCommit);
      a.add_scope(Scope::NetworkOther);
      a.add_scope(Scope::FilesystemWrite);
    }
  } else if (sub == "bisect") {
    a.add_scope(Scope::GitCommit);
    // Other bisect steps move between commits; "run" starts a script again and again.
    if (c.first == "run") {
      a.add_scope(Scope::TerminalExecute);
      a.note_opaque(kBisectRun);
    }
  } else if (sub == "lfs") {
    a.add_scope(Scope::GitCommit);
    a.add_scope(Scope::NetworkOther);
    // Each lfs verb gets the commit and network scopes, and push adds GitPush to them.
    if (c.first == "push") a.add_scope(Scope::GitPush);
  } else if (sub == "pull") {
    a.add_scope(Scope::GitCommit);
    a.add_scope(Scope::FilesystemWrite);
    a.add_scope(Scope::NetworkOther);
    hooks(a);
  } else if (sub == "push") {
    a.add_scope(Scope::GitPush);
    hooks(a);
    if (push_forces(c)) {
      a.add_scope(Scope::Destructive);
      a.add_reason(kForcePush);
    }
    if (c.has_positional()) {
      // The first positional of a push is where it goes; the refspecs come after it.
      const std::string& target = c.args[c.pos.front()].text;
      if (is_remote_name(target)) {
        // A configured remote such as "origin": its address lives in the repository's config, so
        // the push goes somewhere on the network, but there is no host in the line to judge.
        a.add_scope(Scope::NetworkOther);
      } else {
        // Whatever isn't a bare name is judged as an address. The last argument tells the check
        // whether the text has a scheme: true for one with "://", false for the "user@host:path"
        // form.
        check_url_argument(a, target, contains(target, "://"));
      }
      // Built here from the target, unlike the fixed texts at the top of the file, hence the owned
      // form of the call.
      a.add_reason_owned("Pushes to " + target + ".");
    }
  } else if (sub == "clone") {
    a.add_scope(Scope::NetworkOther);
    a.add_scope(Scope::FilesystemWrite);
    for (std::size_t i : c.pos) {
      if (contains(c.args[i].text, "://")) check_url_argument(a, c.args[i].text, false);
    }
    // With two positionals the second is the folder to clone into; with one, Git picks the name
    // from the address and no path is checked.
    if (c.pos.size() >= 2) check_command_path(a, c.args[c.pos[1]].text, PathAccess::Write);
    for (const auto& l : c.low) {
      // A template can bring hooks, --upload-pack names a program to run and -c sets configuration
      // for the new repository. The long names are matched by their beginnings so that
      // "--template=DIR" counts.
      if (l.starts_with("--template") || l.starts_with("--upload-pack") || one_of(l, {"-u", "--config", "-c"})) {
        a.note_opaque(kCloneOptions);
        break;
      }
    }
  }
}

}  // namespace

// Works in three stages: the global options before the subcommand, the options that mean the same
// for many subcommands, then the rule for the subcommand itself. It returns true for each git
// line, known or not.
bool check_git(CommandAnalysis& a, std::string_view program, Words words) {
  if (program != "git") return false;

  // Global options, up to the subcommand.
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& t = words[i].text;
    // The first word that isn't an option is the subcommand.
    if (!is_dash_option(t)) break;
    std::string l = ascii_lower(t);
    // -C and -c differ only in case, one naming a folder and the other a setting, so the typed
    // text is compared, not the lower-cased one.
    if (t == "-C") {
      check_cd(a, i + 1 < words.size() ? &words[i + 1] : nullptr);
      // Steps over the option and its value. If the value is missing `i` passes the end, which the
      // >= test after the loop allows for.
      i += 2;
    } else if (t == "-c") {
      a.note_opaque(kConfigOverride);
      a.add_scope(Scope::TerminalExecute);
      i += 2;
    } else if (l.starts_with("--git-dir=") || l.starts_with("--work-tree=")) {
      // The lengths of "--git-dir=" (10) and "--work-tree=" (12). The value is cut from the typed
      // text so the path keeps its case.
      std::size_t cut = l.starts_with("--git-dir=") ? 10 : 12;
      check_command_path(a, std::string_view(t).substr(cut), PathAccess::Read);
      named_repository(a);
      i += 1;
    } else if (l == "--git-dir" || l == "--work-tree" || l == "--namespace") {
      if (i + 1 < words.size()) check_command_path(a, words[i + 1].text, PathAccess::Read);
      // A namespace shares this branch because it takes a value the same way, but it doesn't name
      // a repository.
      if (l != "--namespace") named_repository(a);
      i += 2;
    } else if (l.starts_with("--namespace=") || l.starts_with("--super-prefix=") || l.starts_with("--list-cmds=") ||
               l.starts_with("--attr-source=")) {
      i += 1;
    } else if (l == "--attr-source") {
      i += 2;
    } else if (l.starts_with("--exec-path") || l.starts_with("--config-env")) {
      a.note_opaque(kExecPath);
      a.add_scope(Scope::TerminalExecute);
      i += 1;
    } else {
      // Git knows no other global option; one it does not know is not guessed.
      if (!in_list(t, kPlainGlobals)) {
        a.add_scope(Scope::TerminalExecute);
        a.note_opaque(kUnknownOptionDetail);
      }
      i += 1;
    }
  }
  if (i >= words.size()) {
    // Git with global options alone prints help or information.
    a.add_scope(Scope::GitRead);
    return true;
  }

  const std::string sub = ascii_lower(words[i].text);
  // `args` holds what follows the subcommand and is empty when nothing does. The other members are
  // filled in below, and in order: `first` needs both `low` and `pos`.
  Ctx c{a, words.subspan(i + 1), {}, {}, {}};
  c.low = lowered(c.args);
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    if (is_positional_word(c.args[k].text)) c.pos.push_back(k);
  }
  if (c.has_positional()) c.first = c.low[c.pos.front()];

  // Files named by options, in every form Git accepts: --output writes (git log, diff, format-patch
  // ...), --contents reads (blame). With --no-index, git diff compares any two files.
  bool no_index = false;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const std::string_view t = c.args[k].text;
    // Matches beginnings of --no-index from "--no-i" on; anything shorter could begin many other
    // "--no-" options.
    if (t.starts_with("--no-i") && std::string_view("--no-index").starts_with(t)) no_index = true;
    // Diff and filter drivers and the help browser are programs Git starts.
    if ((t.size() >= 5 && std::string_view("--ext-diff").starts_with(t)) ||
        (t.size() >= 6 && std::string_view("--textconv").starts_with(t)) ||
        (sub == "cat-file" && t.size() >= 4 && std::string_view("--filters").starts_with(t)) ||
        (sub == "help" && (t == "-w" || (t.size() >= 3 && std::string_view("--web").starts_with(t))))) {
      a.add_scope(Scope::TerminalExecute);
    }
    // git fsck --lost-found writes what it finds into the repository.
    if (sub == "fsck" && t.size() >= 4 && std::string_view("--lost-found").starts_with(t)) {
      // Needed because fsck is in the read list, whose rule adds no write scope.
      a.add_scope(Scope::FilesystemWrite);
    }
    // If the word isn't a form of --output, `k` hasn't moved and --contents is tried on the same
    // word. Once a value is taken from the next word, the loop goes on after it.
    if (auto value = option_value(c.args, k, "--output", 4)) {
      check_command_path(a, *value, PathAccess::Write);
    } else if (auto read = option_value(c.args, k, "--contents", 5)) {
      check_command_path(a, *read, PathAccess::Read);
    }
  }
  if (no_index) {
    // With --no-index the positionals are files or folders, never revisions, so each is checked.
    // This waits for the loop to end because the option may stand after the paths.
    for (std::size_t k : c.pos) check_command_path(a, c.args[k].text, PathAccess::Read);
  }
  // Outside the index, a diff of folders or a grep reads every file under them, the ignored
  // credential files too.
  if (no_index || (sub == "grep" && std::any_of(c.low.begin(), c.low.end(), [](const std::string& l) {
                     return l.size() >= 3 && std::string_view("--untracked").starts_with(l);
                   }))) {
    a.add_scope(Scope::CredentialsAccess);
    a.add_reason(
        "The command reads every file under the folders it is given, and a folder can hold credentials "
        "(.env, keys, tokens).");
  }

  // The lists are tried in turn and the first that holds the subcommand decides.
  if (in_list(sub, kRead)) {
    read_rule(c);
    // git grep can open the matching files in a pager or editor it is told to run.
    if (sub == "grep") {
      for (std::size_t k = 0; k < c.args.size(); ++k) {
        const std::string& t = c.args[k].text;
        bool short_cluster = t.size() > 1 && t[0] == '-' && t[1] != '-';
        // The cluster is tested as typed because -O opens a pager while -o just trims the output;
        // "-nO" matches.
        if ((short_cluster && contains(t, "O")) || long_option_is(c.low[k], "--open-files-in-pager", 4)) {
          a.add_scope(Scope::TerminalExecute);
          a.note_opaque(kProgramOption);
          break;
        }
      }
    }
  } else if (in_list(sub, kChange)) {
    change_rule(c, sub);
  } else if (in_list(sub, kHistoryCmds)) {
    history_rule(c, sub);
  } else if (in_list(sub, kProgram)) {
    a.add_scope(Scope::TerminalExecute);
    a.add_scope(Scope::GitRead);
    // These two write the file they are asked for, so their paths can be judged; the rest of the
    // group start programs of their own.
    if (sub == "bundle" || sub == "archive") {
      check_path_arguments(a, c.args, PathAccess::Write);
    } else {
      a.note_opaque("runs `git " + sub + "`, which can start other programs");
    }
  } else if (in_list(sub, kFetch)) {
    // Fetching leaves the working tree and local branches alone, so it is rated as a read that
    // uses the network.
    a.add_scope(Scope::GitRead);
    a.add_scope(Scope::NetworkOther);
  } else if (in_list(sub, kSend)) {
    a.add_scope(Scope::MessagingSend);
    a.add_scope(Scope::NetworkOther);
  } else if (in_list(sub, kCredential)) {
    a.add_scope(Scope::CredentialsAccess);
    a.add_scope(Scope::TerminalExecute);
  } else if (one_of(sub, {"tag", "branch", "stash", "clean", "config", "remote", "worktree", "submodule", "bisect",
                          "lfs", "pull", "push", "clone", "reflog"})) {
    // The names in the test above and the branches of own_rule must be kept in step.
    own_rule(c, sub);
  } else {
    // Nothing is known about this subcommand, so it gets the commit and execute scopes and an
    // opaque note instead of passing as a read.
    a.add_scope(Scope::GitCommit);
    a.add_scope(Scope::TerminalExecute);
    a.note_opaque("runs `git " + sub + "`, which may be an alias for another command");
  }
  return true;
}

}  // namespace zephalt::permissions::command
