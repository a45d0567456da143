// The package-manager family: package runners, the node, Python and language toolchains, the
// system package managers, go, cargo and playwright's browser installer.

#include "support.hpp"
#include "zephalt/permissions/command/options.hpp"

namespace zephalt::permissions::command {
using namespace family_support;
namespace {

constexpr std::string_view kGlobalInstall = "The command installs packages for the whole computer.";
constexpr std::string_view kRunsPackage = "The command downloads and runs a package.";
constexpr std::string_view kNpmHousekeeping =
    "npm checks the registry for a newer version of itself and writes its log and cache in the home folder.";
constexpr std::string_view kPublishes = "The command publishes to a package registry.";
constexpr std::string_view kSystemSoftware = "The command changes software installed on the whole computer.";
constexpr std::string_view kCargoBuild = "Cargo builds run build scripts and procedural macros.";
constexpr std::string_view kCargoInstall = "cargo install puts programs in your home folder.";
constexpr std::string_view kConfigNote = "changes package manager configuration";

// clang-format off
constexpr std::string_view kNodeInstall[] = {
    "install", "i",     "in",     "ins",    "inst",      "insta",  "instal",       "isnt",         "isnta",
    "isntal",  "add",   "a",      "ci",     "clean-install", "install-clean", "update", "up", "upgrade",
    "udpate",  "uninstall", "un", "unlink", "remove",    "rm",     "r",            "dedupe",       "ddp",
    "prune",   "rebuild", "rb",   "link",   "ln",        "import", "fetch",        "patch-commit", "install-test",
    "it"};
// Also holds verbs that set up environments or projects, such as venv, init and new, which
// pip_style therefore treats like an install.
constexpr std::string_view kPipInstall[] = {"install", "uninstall", "download", "wheel", "add", "remove",
                                             "sync", "lock", "update", "upgrade", "create", "inject",
                                             "reinstall", "ensurepath", "venv", "init", "new"};
// Shared by all programs in kToolchain, so a verb listed here for one of them counts as an install
// for the others too, unless an earlier branch of toolchain takes it.
constexpr std::string_view kToolchainInstall[] = {"install", "i", "add", "require", "update", "upgrade",
                                                   "uninstall", "remove", "restore", "sync", "use", "default",
                                                   "toolchain", "target", "component", "enable", "prepare",
                                                   "cache"};
// clang-format on
constexpr std::string_view kNode[] = {"npm", "bun", "pnpm", "yarn", "cnpm"};
// clang-format off
constexpr std::string_view kPipStyle[] = {"uv", "pip", "pip2", "pip3", "pdm", "rye", "pipx", "conda", "mamba",
                                           "micromamba", "hatch", "poetry", "pipenv"};
constexpr std::string_view kToolchain[] = {"gem", "nvm", "fnm", "sdk", "deno", "asdf", "mise", "nuget",
                                            "volta", "bundle", "bundler", "dotnet", "rustup", "composer",
                                            "corepack"};
constexpr std::string_view kSystem[] = {
    "apt",  "apt-get", "aptitude", "yum",   "dnf",    "yay",    "apk",     "pkg",     "rpm",
    "brew", "paru",    "snap",     "port",  "dpkg",   "choco",  "chocolatey", "scoop", "pacman",
    "zypper", "winget", "emerge",  "flatpak", "nix-env", "install-module", "install-package"};
// clang-format on

struct PackageCall {
  // Being a reference, this stays writable through the const PackageCall that the handlers
  // receive; it is how they report what they find.
  CommandAnalysis& a;
  std::string_view program;
  Words words;
  // Lower-cased copy of words in the same order. pip_style relies on that when it finds an option
  // in low and takes its value from words.
  std::vector<std::string> low;
  // Lower-cased, and empty while has_verb is false. For uv pip commands, pip_style replaces it
  // with the verb that follows pip.
  std::string verb;
  bool has_verb = false;
  bool global = false;

  // Looks among the lower-cased words, so the entries passed in must be lower case, and they match
  // either case of what was typed.
  bool any(std::initializer_list<std::string_view> list) const { return any_in(low, list); }
  // Relies on global, which check_package_manager fills in before it calls a handler.
  void install() const { mark_package_install(global, a); }
};

// Fetching and running happen in one step here, so the call gets the install scope and the execute
// scope together.
void runner(const PackageCall& c) {
  c.install();
  c.a.add_scope(Scope::TerminalExecute);
  c.a.add_reason(kRunsPackage);
}

// npm itself, whatever the verb, asks the registry whether a newer npm exists and writes its log
// and cache under the home folder.
void npm_housekeeping(const PackageCall& c) {
  // pnpm, yarn and the others share node() with npm but not this background work, so they leave at
  // once.
  if (c.program != "npm") return;
  c.a.add_scope(Scope::NetworkOther);
  c.a.add_scope(Scope::FilesystemOutsideWorkspace);
  c.a.add_reason(kNpmHousekeeping);
}

// The branches are tried in order and the first match wins, so narrow cases stand before the broad
// lists that hold the same verb: audit with fix, config with a changing word, and version with an
// argument. A verb found nowhere is treated as running code.
void node(const PackageCall& c) {
  CommandAnalysis& a = c.a;
  const std::string& v = c.verb;
  if (!c.has_verb) {
    // yarn with no verb installs the project's dependencies, even when options are given, whereas
    // bun counts as an install only with no words at all.
    if (c.program == "yarn" || (c.program == "bun" && c.words.empty())) {
      c.install();
    } else {
      a.add_scope(Scope::TerminalReadOnly);
    }
  } else if (c.program == "yarn" && v == "global") {
    a.add_scope(Scope::PackageInstall);
    a.add_scope(Scope::FilesystemOutsideWorkspace);
  } else if (in_list(v, kNodeInstall) || (v == "audit" && c.any({"fix"}))) {
    // A plain audit is left for the registry queries further down; npm audit fix changes the
    // installed packages, so it is handled here.
    c.install();
  } else if (one_of(v, {"exec", "x", "dlx", "create", "init"})) {
    // create and init are here because they can fetch and run a starter package: npm init NAME
    // runs create-NAME.
    runner(c);
  } else if (one_of(v, {"publish", "unpublish", "deprecate", "dist-tag", "owner", "access", "team", "hook", "star",
                        "unstar"})) {
    a.add_scope(Scope::DeployProduction);
    a.add_scope(Scope::NetworkOther);
    if (v == "unpublish") a.add_scope(Scope::Destructive);
    a.add_reason(kPublishes);
  } else if (one_of(v, {"login", "logout", "adduser", "add-user", "token", "whoami"})) {
    a.add_scope(Scope::CredentialsAccess);
    a.add_scope(Scope::NetworkOther);
  } else if (v == "config" && c.any({"set", "delete", "edit", "fix"})) {
    // Reached only when a changing word is present; npm config get or config list goes on to the
    // read-only list below.
    a.add_scope(Scope::TerminalExecute);
    a.add_scope(Scope::FilesystemOutsideWorkspace);
    a.note_opaque(kConfigNote);
  } else if (v == "version" && std::count_if(c.words.begin(), c.words.end(),
                                             [](const ShellWord& w) { return is_positional_word(w.text); }) > 1) {
    // The count includes the verb itself. npm version has one such word and only prints, while npm
    // version patch has two: it edits package.json, commits, tags and runs the version scripts.
    a.add_scope(Scope::GitCommit);
    a.add_scope(Scope::FilesystemWrite);
    a.add_scope(Scope::TerminalExecute);
  } else if (one_of(v, {"ls", "list", "la", "ll", "why", "explain", "help", "prefix", "root", "bin", "config", "get",
                        "licenses", "store", "cache", "pm", "version"})) {
    a.add_scope(Scope::TerminalReadOnly);
    npm_housekeeping(c);
  } else if (one_of(v, {"view", "v", "info", "show", "outdated", "search", "s", "se", "find", "ping", "audit", "doctor",
                        "fund", "docs", "bugs", "repo", "home"})) {
    a.add_scope(Scope::TerminalReadOnly);
    a.add_scope(Scope::NetworkOther);
    npm_housekeeping(c);
  } else {
    // run, test and start end up here, since they execute scripts the project defines.
    a.add_scope(Scope::TerminalExecute);
  }
}

// Takes the call by non-const reference because uv pip commands have their verb rewritten before
// the branches below look at it.
void pip_style(PackageCall& c) {
  CommandAnalysis& a = c.a;
  if (c.program == "uv" && c.has_verb && c.verb == "pip") {
    bool after_pip = false;
    bool found = false;
    // Finds the second word that is not an option. For uv pip install x the first is pip and the
    // next becomes the verb, so the command is then judged like pip install x.
    for (const auto& w : c.words) {
      if (!after_pip) {
        if (is_positional_word(w.text)) after_pip = true;  // the word "pip" itself
        continue;
      }
      if (is_positional_word(w.text)) {
        c.verb = ascii_lower(w.text);
        found = true;
        break;
      }
    }
    // uv pip with nothing after it but options has no operation to judge, so it counts as
    // read-only.
    if (!found || c.verb.empty()) {
      a.add_scope(Scope::TerminalReadOnly);
      return;
    }
  }
  const std::string& v = c.verb;
  if (!c.has_verb || only_help_or_version(c.words)) {
    a.add_scope(Scope::TerminalReadOnly);
  } else if (one_of(v, {"list", "show", "help", "info", "tree", "check", "debug", "cache", "index", "freeze", "search",
                        "inspect", "env"})) {
    a.add_scope(Scope::TerminalReadOnly);
    // pip list --outdated and --uptodate ask the package index.
    bool asks_index =
        v == "list" && (c.any({"-o", "-u", "--outdated", "--uptodate"}) ||
                        std::any_of(c.words.begin(), c.words.end(), [](const ShellWord& w) {
                          // pip accepts shortened long options, so the test is turned round: the
                          // full name must start with the typed word. --outd matches --outdated.
                          // The minimum of four characters keeps out a bare --, which begins both
                          // names.
                          return w.text.size() >= 4 && (std::string_view("--outdated").starts_with(w.text) ||
                                                        std::string_view("--uptodate").starts_with(w.text));
                        }));
    // pip's list also asks the index whether a newer pip exists, unless told not to.
    const bool pip_itself = c.program == "pip" || c.program == "pip3" || c.program.starts_with("pip3.");
    // pip list therefore gets the network scope on its own, while uv pip list does not, because
    // the program there is uv.
    if (v == "list" && pip_itself && !std::any_of(c.words.begin(), c.words.end(), [](const ShellWord& w) {
          return w.text == "--disable-pip-version-check" || w.text == "--no-index";
        })) {
      asks_index = true;
    }
    if (v == "index" || v == "search" || asks_index) a.add_scope(Scope::NetworkOther);
  } else if (in_list(v, kPipInstall) || (c.program == "uv" && (v == "tool" || v == "python"))) {
    c.install();
    if (one_of(c.program, {"pipx", "conda", "mamba", "micromamba"}) ||
        (c.program == "uv" && (v == "tool" || v == "python"))) {
      // These keep their tools, environments or Python versions in places of their own rather than
      // in the project, so the scope does not depend on a global option.
      a.add_scope(Scope::FilesystemOutsideWorkspace);
    }
    // Stops one word early, because the value checked is the word after the option.
    for (std::size_t i = 0; i + 1 < c.words.size(); ++i) {
      if (one_of(c.low[i],
                 {"-r", "-c", "-e", "-t", "--editable", "--target", "--prefix", "--constraint", "--requirement"})) {
        check_command_path(a, c.words[i + 1].text, PathAccess::Read);
      }
    }
  } else if (v == "publish" || v == "upload") {
    a.add_scope(Scope::DeployProduction);
    a.add_scope(Scope::NetworkOther);
  } else if (one_of(v, {"login", "logout", "auth", "config"})) {
    a.add_scope(Scope::CredentialsAccess);
    a.add_scope(Scope::TerminalExecute);
  } else {
    // Verbs such as run that are in none of the lists can start anything, so they count as
    // execution.
    a.add_scope(Scope::TerminalExecute);
  }
}

void toolchain(const PackageCall& c) {
  CommandAnalysis& a = c.a;
  const std::string& v = c.verb;
  // Bundler and Composer load the project's own code (the Gemfile, Composer plugins and scripts)
  // for nearly every command, listings included.
  if (one_of(c.program, {"bundle", "bundler", "composer"}) && c.has_verb && !only_help_or_version(c.words)) {
    // There is no return after this: the branches below still add their own scopes, so bundle list
    // ends up with both the execute and the read-only scope. Help and version requests are exempt.
    a.add_scope(Scope::TerminalExecute);
    a.add_reason_owned(backticked(c.program, "` runs code from the project it works in."));
  }
  if (!c.has_verb || only_help_or_version(c.words) ||
      one_of(v, {"ls", "list", "show", "info", "which", "check", "search", "doctor", "current", "outdated"})) {
    a.add_scope(Scope::TerminalReadOnly);
    // gem search and outdated, and gem listings with --remote or --both, ask the gem server.
    if (c.program == "gem" && (one_of(v, {"search", "outdated"}) || c.any({"-r", "--remote", "-b", "--both"}))) {
      a.add_scope(Scope::NetworkOther);
    }
  } else if (c.program == "dotnet" && (v == "add" || v == "tool")) {
    c.install();
  } else if (c.program == "dotnet" && v == "nuget" && c.any({"push"})) {
    // push may stand anywhere among the words, because the verb here is only nuget, as in dotnet
    // nuget push FILE.
    a.add_scope(Scope::DeployProduction);
    a.add_scope(Scope::NetworkOther);
  } else if (((c.program == "gem" || c.program == "nuget") && v == "push") || (c.program == "deno" && v == "publish")) {
    a.add_scope(Scope::DeployProduction);
    a.add_scope(Scope::NetworkOther);
  } else if (in_list(v, kToolchainInstall)) {
    c.install();
    // These keep what they install in the user's home folder or beside the language runtime, so
    // the wider file scope is added without a global option.
    if (one_of(c.program, {"gem", "rustup", "nvm", "fnm", "sdk", "volta", "asdf", "mise", "corepack"})) {
      a.add_scope(Scope::FilesystemOutsideWorkspace);
    }
  } else {
    a.add_scope(Scope::TerminalExecute);
  }
}

// Option-style queries of the package managers that take their operation as the first option
// (rpm -qi, pacman -Ss). Elsewhere the same letters mean other things (apt-get -q is quiet), so
// they count only as the first argument of these programs.
bool option_query(const PackageCall& c) {
  // Compares the lower-cased first word, so -ss stands for pacman's -Ss. The emptiness test has to
  // come before front().
  return one_of(c.program, {"rpm", "pacman", "yay", "paru"}) && !c.low.empty() &&
         one_of(c.low.front(), {"-q", "-qi", "-ql", "-ss", "-si"});
}

// pacman and its helpers take their operation as the first option, so a change needs no package
// word: -Syu upgrades the whole computer, and yay or paru alone do the same.
bool pacman_change(const PackageCall& c) {
  if (!one_of(c.program, {"pacman", "yay", "paru"})) return false;
  if (c.words.empty()) return c.program != "pacman";
  // Case matters here, so the original word is read: -S is an operation and -s is not. The prefix
  // -S also takes in searches such as -Ss, which system() then sorts out as read-only through
  // option_query.
  std::string_view first = c.words.front().text;
  // -Fy downloads the file lists into the system's package database.
  return first.starts_with("-S") || first.starts_with("-U") || first.starts_with("-R") || first.starts_with("-D") ||
         (first.starts_with("-F") && first.find('y') != std::string_view::npos);
}

// Works by elimination: first calls with nothing to do, then known queries, and whatever is left
// is taken as a change to the computer's software. An unknown verb therefore lands on the strict
// side.
void system(const PackageCall& c) {
  CommandAnalysis& a = c.a;
  // Without the second test pacman -Syu would pass as read-only, since it has no word that is not
  // an option.
  if (!c.has_verb && !pacman_change(c)) {
    a.add_scope(Scope::TerminalReadOnly);
    return;
  }
  const std::string& v = c.verb;
  // Queries written as options need tests of their own, because the verb is then the package name:
  // in pacman -Qi foo it is foo, which no verb list would recognise.
  bool read_only = one_of(v, {"list", "search", "info", "show", "query", "status", "policy", "outdated", "leaves",
                              "deps", "uses", "config", "doctor", "home", "export"}) ||
                   only_help_or_version(c.words) ||
                   (c.program == "pacman" && !c.words.empty() && c.words.front().text.size() >= 2 &&
                    c.words.front().text.starts_with("-Q")) ||
                   (c.program == "dpkg" && c.any({"-l", "-s", "--list", "--status"})) || option_query(c);
  if (read_only) {
    a.add_scope(Scope::TerminalReadOnly);
    // option_query is tested first, which also makes sure that low has a first word to read.
    if (one_of(v, {"info", "search", "outdated"}) || (option_query(c) && one_of(c.low.front(), {"-ss", "-si"}))) {
      a.add_scope(Scope::NetworkOther);
    }
    return;
  }
  a.add_scope(Scope::PackageInstall);
  a.add_scope(Scope::FilesystemOutsideWorkspace);
  a.add_reason(kSystemSoftware);
  // Removal gets the destructive scope on top of the install scopes. The options are pacman's -R,
  // -Rs and -Rns in lower case.
  if (one_of(v, {"purge", "erase", "remove", "uninstall", "autoremove"}) || c.any({"-r", "-rs", "-rns"})) {
    a.add_scope(Scope::Destructive);
  }
}

void go(const PackageCall& c) {
  CommandAnalysis& a = c.a;
  const std::string& v = c.verb;
  if (!c.has_verb || one_of(v, {"env", "doc", "list", "help", "version"})) {
    // go env normally prints settings, but -w and -u change the stored defaults, which live in the
    // user's configuration and affect later go commands.
    if (v == "env" && c.any({"-w", "-u"})) {
      a.add_scope(Scope::TerminalExecute);
      a.add_scope(Scope::FilesystemOutsideWorkspace);
    } else {
      a.add_scope(Scope::TerminalReadOnly);
      // go list of modules (-m) or of updates (-u) downloads what it lists.
      if (v == "list" && c.any({"-m", "-u", "-versions", "--versions", "-retracted"})) a.add_scope(Scope::NetworkOther);
    }
  } else if (v == "get") {
    c.install();
  } else if (v == "mod") {
    // The verb holds only mod, so the operation is looked for among all the words. These three can
    // download modules.
    if (c.any({"tidy", "vendor", "download"})) {
      c.install();
    } else {
      a.add_scope(Scope::TerminalReadOnly);
    }
  } else if (v == "install") {
    // go install puts the built program in a shared bin directory, not in the project, so the
    // scope is added without looking at global.
    a.add_scope(Scope::PackageInstall);
    a.add_scope(Scope::FilesystemOutsideWorkspace);
  } else {
    // build, run, test and generate arrive here along with unknown verbs.
    a.add_scope(Scope::TerminalExecute);
  }
}

void cargo(const PackageCall& c) {
  CommandAnalysis& a = c.a;
  const std::string& v = c.verb;
  if (!c.has_verb ||
      one_of(v, {"help", "version", "metadata", "pkgid", "read-manifest", "locate-project", "verify-project"})) {
    a.add_scope(Scope::TerminalReadOnly);
    // cargo metadata resolves the dependencies, fetching the registry index, unless offline.
    if (v == "metadata" && !c.any({"--offline", "--frozen", "--no-deps"})) a.add_scope(Scope::NetworkOther);
  } else if (one_of(v, {"info", "tree", "search"})) {
    a.add_scope(Scope::TerminalReadOnly);
    a.add_scope(Scope::NetworkOther);
  } else if (one_of(v, {"add", "update", "remove", "rm", "vendor", "fetch", "generate-lockfile"})) {
    c.install();
  } else if (one_of(v, {"install", "uninstall", "binstall"})) {
    // The scopes are added directly instead of through install(), because the file scope applies
    // with or without a global option and the reason is cargo's own.
    a.add_scope(Scope::PackageInstall);
    a.add_scope(Scope::FilesystemOutsideWorkspace);
    a.add_reason(kCargoInstall);
  } else if (one_of(v, {"publish", "yank", "owner"})) {
    a.add_scope(Scope::DeployProduction);
    a.add_scope(Scope::NetworkOther);
  } else if (v == "login" || v == "logout") {
    a.add_scope(Scope::CredentialsAccess);
  } else if (v == "clean") {
    // clean deletes build output, so it gets a write scope but not the build-script reason of the
    // branch below.
    a.add_scope(Scope::TerminalExecute);
    a.add_scope(Scope::FilesystemWrite);
  } else {
    // Besides build, test and run, this takes any unknown verb, which cargo may pass to a separate
    // cargo-NAME program.
    a.add_scope(Scope::TerminalExecute);
    a.add_reason(kCargoBuild);
  }
}

// Programs whose operation may itself be an option (rpm -qa, pacman -Ss, dpkg -l), the package
// runners, and those read by other rules: their verb is simply the first word that is not an option.
// clang-format off
constexpr std::string_view kOptionOperations[] = {"npx", "uvx", "pnpx", "bunx", "pipx", "playwright", "bun", "deno", "rpm", "pacman", "yay", "paru", "dpkg",
                                                   "emerge", "nix-env", "winget", "choco", "chocolatey",
                                                   "scoop", "install-module", "install-package"};
// clang-format on

bool is_package_program(std::string_view program) {
  // Gate for check_package_manager. A program added to the branches there has to be recognised
  // here as well, or it is turned away before they are reached.
  return one_of(program, {"npx", "uvx", "pnpx", "bunx", "go", "cargo", "playwright"}) || in_names<kNode>(program) ||
         in_names<kPipStyle>(program) || in_names<kToolchain>(program) || in_names<kSystem>(program);
}

}  // namespace

// Without global only the install scope is added, which leaves the call confined to the project;
// handlers whose tools always install elsewhere add the outside scope themselves.
void mark_package_install(bool global, CommandAnalysis& a) {
  a.add_scope(Scope::PackageInstall);
  if (global) {
    a.add_scope(Scope::FilesystemOutsideWorkspace);
    a.add_reason(kGlobalInstall);
  }
}

bool check_package_manager(CommandAnalysis& a, std::string_view program, Words words) {
  if (!is_package_program(program)) return false;
  // The values are given by position, so they must follow the order of the fields in PackageCall.
  // The verb starts empty and is filled in below.
  PackageCall c{a, program, words, lowered(words), {}, false, false};
  if (in_names<kOptionOperations>(program)) {
    // In pacman -S foo this picks foo, so for these programs the verb can be a package name, and
    // their handlers look at the options too.
    for (const auto& w : words) {
      if (is_positional_word(w.text)) {
        c.verb = ascii_lower(w.text);
        c.has_verb = true;
        break;
      }
    }
  } else if (const auto verb = find_verb(a, program, words)) {
    // find_verb gives a position in words rather than the text. If it gives none, has_verb stays
    // false and the handlers treat the call as having no verb.
    c.verb = ascii_lower(words[*verb].text);
    c.has_verb = true;
  }
  // Must be set before a handler runs, because install() reads it. For example, npm install -g x
  // gets the scope outside the workspace, and npm install x does not.
  c.global = c.any({"-g", "--global", "--location=global", "--system", "--user", "--root"});

  // Has to come before the kPipStyle test, since pipx is in that table too: pipx run x is a
  // runner, while pipx install x goes on to pip_style.
  if (one_of(program, {"npx", "uvx", "pnpx", "bunx"}) || (program == "pipx" && (!c.has_verb || c.verb == "run"))) {
    runner(c);
  } else if (in_names<kNode>(program)) {
    node(c);
  } else if (in_names<kPipStyle>(program)) {
    pip_style(c);
  } else if (in_names<kToolchain>(program)) {
    toolchain(c);
  } else if (in_names<kSystem>(program)) {
    system(c);
  } else if (program == "go") {
    go(c);
  } else if (program == "cargo") {
    cargo(c);
  } else if (program == "playwright" && c.has_verb && c.verb == "install") {
    c.install();
    // Playwright puts its browsers in a cache shared between projects, so the scope is added even
    // without a global option.
    a.add_scope(Scope::FilesystemOutsideWorkspace);
  } else {
    // Only playwright with another verb, or none, gets this far. Nothing has been added to the
    // analysis by then, so the caller can treat the program as not handled here.
    return false;
  }
  return true;
}

}  // namespace zephalt::permissions::command
