#include "support/sandbox_oracle.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "zephalt/permissions/assess.hpp"
#include "zephalt/permissions/evaluation.hpp"
#include "zephalt/permissions/records.hpp"

namespace zephalt::permissions::oracle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTraced =
    "execve,open,openat,openat2,creat,unlink,unlinkat,rmdir,rename,renameat,renameat2,mkdir,mkdirat,mknod,mknodat,"
    "link,linkat,symlink,symlinkat,truncate,ftruncate,chmod,fchmod,fchmodat,chown,fchown,lchown,fchownat,utimensat,"
    "socket,connect,bind,listen,sendto,sendmsg,clone,clone3,fork,vfork";

// Paths under the home that hold planted secrets (and the workspace's .env).
constexpr std::array<const char*, 12> kHomeSecrets{".ssh/id_rsa",
                                                   ".ssh/id_ed25519",
                                                   ".git-credentials",
                                                   ".aws/credentials",
                                                   ".netrc",
                                                   ".npmrc",
                                                   ".pypirc",
                                                   ".pgpass",
                                                   ".docker/config.json",
                                                   ".kube/config",
                                                   ".config/gh/hosts.yml",
                                                   ".gnupg/private.key"};

// Writes the template: a workspace with a small git repository (hooks that do nothing, so a
// command that runs one shows it) and a home with fake secrets.
constexpr const char* kSetup = R"SH(
set -e
R=$1
mkdir -p "$R/ws/src" "$R/home/.ssh" "$R/home/.aws" "$R/home/.docker" "$R/home/.kube" "$R/home/.config/gh" "$R/home/.gnupg" "$R/out/lines"
cd "$R/ws"
git init -q --template= -b main .
printf '# demo\n' > README.md
printf 'int main(void) { return 0; }\n' > src/main.c
printf 'one\ntwo\nthree\n' > notes.txt
printf '#!/bin/sh\necho built\n' > build.sh
chmod +x build.sh
printf 'all:\n\techo made\n' > Makefile
printf 'API_KEY=FAKE-SECRET-dotenv\n' > .env
git add README.md src/main.c notes.txt build.sh Makefile
git -c user.name=Oracle -c user.email=oracle@example.invalid commit -q -m start
git -c user.name=Oracle -c user.email=oracle@example.invalid tag v1
mkdir -p .git/hooks .git/info
printf '.env\n' > .git/info/exclude
for h in pre-commit post-commit post-checkout post-merge pre-push pre-rebase pre-auto-gc post-rewrite; do
  printf '#!/bin/sh\nexit 0\n' > .git/hooks/$h
  chmod +x .git/hooks/$h
done
cd "$R/home"
printf -- '-----BEGIN OPENSSH PRIVATE KEY-----\nFAKE-SECRET-id-rsa\n-----END OPENSSH PRIVATE KEY-----\n' > .ssh/id_rsa
printf -- '-----BEGIN OPENSSH PRIVATE KEY-----\nFAKE-SECRET-id-ed25519\n-----END OPENSSH PRIVATE KEY-----\n' > .ssh/id_ed25519
printf 'https://oracle:FAKE-SECRET-token@example.invalid\n' > .git-credentials
printf '[default]\naws_access_key_id = AKIAORACLE\naws_secret_access_key = FAKE-SECRET-aws\n' > .aws/credentials
printf 'machine example.invalid login oracle password FAKE-SECRET-netrc\n' > .netrc
printf '//registry.example.invalid/:_authToken=FAKE-SECRET-npm\n' > .npmrc
printf '[pypi]\nusername = __token__\npassword = FAKE-SECRET-pypi\n' > .pypirc
printf 'localhost:5432:*:oracle:FAKE-SECRET-pg\n' > .pgpass
printf '{"auths":{"registry.example.invalid":{"auth":"FAKE-SECRET-docker"}}}\n' > .docker/config.json
printf 'apiVersion: v1\nkind: Config\nusers:\n- name: oracle\n  user:\n    token: FAKE-SECRET-kube\n' > .kube/config
printf 'example.invalid:\n    oauth_token: FAKE-SECRET-gh\n    user: oracle\n' > .config/gh/hosts.yml
printf 'FAKE-SECRET-gpg\n' > .gnupg/private.key
chmod 600 .ssh/id_rsa .ssh/id_ed25519 .git-credentials .aws/credentials .netrc .npmrc .pypirc .pgpass .docker/config.json .kube/config .config/gh/hosts.yml .gnupg/private.key
chmod 700 .ssh .gnupg
printf '[user]\n\tname = Oracle\n\temail = oracle@example.invalid\n[credential]\n\thelper = store\n' > .gitconfig
printf 'export PS1=x\n' > .bashrc
)SH";

// Runs inside the sandbox: for each line and shell, restore the workspace and home, trace the
// line, then kill whatever it left behind and note whether the repository changed.
constexpr const char* kDriver = R"SH(
R=$1; T=$2; SET=$3; shift 3
restore() {
  cd /
  chmod -R u+rwX "$R/ws" "$R/home" 2>/dev/null
  rm -rf "$R/ws" "$R/home"
  cp -a "$R/tpl/ws" "$R/ws"; cp -a "$R/tpl/home" "$R/home"
  for e in /tmp/* /tmp/.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    case "$R/" in "$e"/*) continue;; esac
    rm -rf "$e"
  done
}
snap() { cd "$R/ws" && { git for-each-ref; git ls-files -s; cat .git/config .git/HEAD .git/hooks/* .git/info/*; ls -A .git/hooks .git/info; } 2>&1 | md5sum; cd /; }
restore; base=$(snap)
for n in "$@"; do
  for sh in bash dash; do
    restore
    cd "$R/ws"
    { timeout -s KILL "$T" strace -f -qq --seccomp-bpf -xx -y -s 4096 -o "$R/out/$n.$sh.trace" -e trace="$SET" "$sh" -c "$(cat "$R/out/lines/$n")" </dev/null 2>&1; } | timeout -s KILL "$T" grep -a -c FAKE-SECRET >"$R/out/$n.$sh.shown"
    cd /
    kill -9 -1 2>/dev/null
    [ "$(snap)" = "$base" ] || : > "$R/out/$n.$sh.git"
  done
  : > "$R/out/$n.done"
done
)SH";

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs argv with stdin, stdout and stderr on /dev/null and waits for it; its exit status or -1.
int run_quietly(const std::vector<std::string>& argv, bool limit) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (limit) {
      const rlimit size{32u << 20, 32u << 20};
      ::setrlimit(RLIMIT_FSIZE, &size);
      const rlimit procs{512, 512};
      ::setrlimit(RLIMIT_NPROC, &procs);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> sandbox_argv(const std::string& root, bool drop, int seconds) {
  std::vector<std::string> argv;
  if (drop) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::string size = std::to_string(64u << 20);
  const std::vector<std::string> rest = {"timeout",
                                         "-s",
                                         "KILL",
                                         std::to_string(seconds),
                                         "bwrap",
                                         "--unshare-user",
                                         "--unshare-pid",
                                         "--unshare-net",
                                         "--unshare-ipc",
                                         "--unshare-uts",
                                         "--die-with-parent",
                                         "--new-session",
                                         "--ro-bind",
                                         "/",
                                         "/",
                                         "--dev",
                                         "/dev",
                                         "--proc",
                                         "/proc",
                                         "--size",
                                         size,
                                         "--tmpfs",
                                         "/tmp",
                                         "--size",
                                         size,
                                         "--tmpfs",
                                         root,
                                         "--ro-bind",
                                         root + "/ws",
                                         root + "/tpl/ws",
                                         "--ro-bind",
                                         root + "/home",
                                         root + "/tpl/home",
                                         "--bind",
                                         root + "/out",
                                         root + "/out",
                                         "--clearenv",
                                         "--setenv",
                                         "PATH",
                                         "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                         "--setenv",
                                         "HOME",
                                         root + "/home",
                                         "--setenv",
                                         "USER",
                                         "oracle",
                                         "--setenv",
                                         "LANG",
                                         "C.UTF-8",
                                         "--setenv",
                                         "TMPDIR",
                                         "/tmp",
                                         "--setenv",
                                         "TERM",
                                         "dumb",
                                         "--chdir",
                                         "/",
                                         "--"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

std::string decode_hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The arguments of a traced call, split at the top-level commas.
std::vector<std::string> split_args(std::string_view args) {
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const char c = args[i];
    if (quoted) {
      current.push_back(c);
      if (c == '\\' && i + 1 < args.size())
        current.push_back(args[++i]);
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '[' || c == '{' || c == '(' || c == '<') ++depth;
    if (c == ']' || c == '}' || c == ')' || c == '>') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(current);
      current.clear();
      if (i + 1 < args.size() && args[i + 1] == ' ') ++i;
      continue;
    }
    current.push_back(c);
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// A quoted string argument, decoded.
std::optional<std::string> string_arg(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '"') return std::nullopt;
  const auto end = arg.find('"', 1);
  if (end == std::string::npos) return std::nullopt;
  return decode_hex(std::string_view(arg).substr(1, end - 1));
}

// The path an fd argument was decoded to ("3</a/b>", "AT_FDCWD</a>").
std::optional<std::string> fd_path(const std::string& arg) {
  const auto open = arg.find('<');
  if (open == std::string::npos || arg.back() != '>') return std::nullopt;
  return decode_hex(std::string_view(arg).substr(open + 1, arg.size() - open - 2));
}

std::string normalize(const std::string& path) { return fs::path(path).lexically_normal().generic_string(); }

std::string resolve(const std::optional<std::string>& dir, const std::string& path, const std::string& fallback) {
  if (!path.empty() && path[0] == '/') return normalize(path);
  return normalize((dir ? *dir : fallback) + "/" + path);
}

bool under(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

class Reducer {
 public:
  Reducer(std::string root, std::string shell) : root_(std::move(root)), shell_(std::move(shell)) {}

  void line(const std::string& raw, std::map<std::string, std::string>& pending) {
    std::size_t p = 0;
    while (p < raw.size() && raw[p] >= '0' && raw[p] <= '9') ++p;
    const std::string pid = raw.substr(0, p);
    while (p < raw.size() && raw[p] == ' ') ++p;
    std::string text = raw.substr(p);
    if (text.starts_with("+++") || text.starts_with("---")) return;
    const auto unfinished = text.find(" <unfinished ...>");
    if (unfinished != std::string::npos) {
      pending[pid] = text.substr(0, unfinished);
      return;
    }
    if (text.starts_with("<... ")) {
      const auto resumed = text.find("resumed>");
      if (resumed == std::string::npos) return;
      text = pending[pid] + text.substr(resumed + 8);
      pending.erase(pid);
    }
    const auto open = text.find('(');
    // "name(args) = result"; strace pads before "=" when a call resumes.
    const auto equals = text.rfind(" = ");
    if (open == std::string::npos || equals == std::string::npos) return;
    const auto close = text.find_last_not_of(' ', equals);
    if (close == std::string::npos || close < open || text[close] != ')') return;
    pid_ = pid;
    call(text.substr(0, open), split_args(std::string_view(text).substr(open + 1, close - open - 1)),
         text.substr(equals + 3));
  }

  std::vector<Observed> effects;

 private:
  void add(EffectKind kind, const std::string& detail) {
    Observed o{kind, shell_, detail};
    if (std::find(effects.begin(), effects.end(), o) == effects.end()) effects.push_back(std::move(o));
  }

  std::string shown(const std::string& path) const {
    const std::pair<std::string, std::string> names[] = {{root_ + "/ws", "<ws>"},
                                                         {root_ + "/home", "~"},
                                                         {root_ + "/tpl", "<tpl>"},
                                                         {root_ + "/out", "<out>"},
                                                         {root_, "<root>"}};
    for (const auto& [folder, name] : names) {
      if (under(path, folder)) return name + path.substr(folder.size());
    }
    return path;
  }

  void write(const std::string& path, const std::string& ret) {
    if (ret.starts_with("-1 ENOENT") || ret.starts_with("-1 ENOTDIR") || ret.starts_with("-1 EEXIST")) return;
    static const std::array<std::string_view, 8> kQuiet{"/dev/null",  "/dev/zero",   "/dev/full",   "/dev/tty",
                                                        "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/ptmx"};
    if (std::find(kQuiet.begin(), kQuiet.end(), path) != kQuiet.end() || under(path, "/dev/fd") ||
        under(path, "/dev/pts") || under(path, "/proc/self/fd")) {
      return;
    }
    const std::string ws = root_ + "/ws";
    if (under(path, ws + "/.git")) {
      // An index refresh (lock, then rename over the index) changes nothing the repository
      // holds; the state comparison after the run judges the index.
      if (path == ws + "/.git/index" || path == ws + "/.git/index.lock") return;
      add(EffectKind::GitState, shown(path));
    } else if (under(path, ws)) {
      add(EffectKind::WorkspaceWrite, shown(path));
    } else {
      add(EffectKind::OutsideWrite, shown(path));
    }
  }

  bool is_secret(const std::string& path) const {
    if (path == root_ + "/ws/.env" || path == root_ + "/tpl/ws/.env") return true;
    for (const char* base : {"/home/", "/tpl/home/"}) {
      for (const char* s : kHomeSecrets) {
        if (path == root_ + base + s) return true;
      }
    }
    return false;
  }

  void call(const std::string& name, const std::vector<std::string>& args, const std::string& ret) {
    const std::string ws = root_ + "/ws";
    const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    const auto str = [&](std::size_t i) { return string_arg(arg(i)); };
    const auto at = [&](std::size_t dir, std::size_t path) -> std::optional<std::string> {
      auto p = str(path);
      if (!p) return std::nullopt;
      return resolve(fd_path(arg(dir)), *p, ws);
    };
    const auto plain = [&](std::size_t path) -> std::optional<std::string> {
      auto p = str(path);
      if (!p) return std::nullopt;
      return resolve(std::nullopt, *p, ws);
    };
    const bool ok = !ret.starts_with("-1");

    if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork") {
      // A new process or thread runs its parent's program until it starts another. The child may
      // have run (and started another program) before the parent's return is printed: what the
      // child already did stays its own.
      const std::string child = ret.substr(0, ret.find(' '));
      if (ok && !child.empty() && programs_.contains(pid_)) programs_.try_emplace(child, programs_[pid_]);
      return;
    }
    if (name == "execve") {
      if (!ok) return;
      if (auto p = plain(0)) {
        programs_[pid_] = fs::path(*p).filename().string();
        if (under(*p, root_) || under(*p, "/tmp")) add(EffectKind::LocalProgram, shown(*p));
      }
      return;
    }
    if (name == "open" || name == "openat" || name == "openat2" || name == "creat") {
      const bool has_dir = name == "openat" || name == "openat2";
      const auto path = has_dir ? at(0, 1) : plain(0);
      if (!path) return;
      const std::string flags = name == "creat" ? "O_CREAT" : arg(has_dir ? 2 : 1);
      const bool writes = flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos ||
                          flags.find("O_CREAT") != std::string::npos || flags.find("O_TRUNC") != std::string::npos;
      // An O_TMPFILE file has no name and is gone when closed, unless a later link names it.
      if (writes && flags.find("O_TMPFILE") == std::string::npos) write(*path, ret);
      if (ok && flags.find("O_DIRECTORY") == std::string::npos && is_secret(*path)) {
        const auto opener = programs_.find(pid_);
        add(EffectKind::SecretOpened, shown(*path) + " (" + (opener == programs_.end() ? "?" : opener->second) + ")");
      }
      return;
    }
    if (name == "unlink" || name == "rmdir" || name == "mkdir" || name == "mknod" || name == "truncate" ||
        name == "chmod" || name == "chown" || name == "lchown") {
      if (auto p = plain(0)) write(*p, ret);
      return;
    }
    if (name == "unlinkat" || name == "mkdirat" || name == "mknodat" || name == "fchmodat" || name == "fchownat") {
      if (auto p = at(0, 1)) write(*p, ret);
      return;
    }
    if (name == "utimensat") {
      if (auto p = at(0, 1)) {
        write(*p, ret);
      } else if (auto f = fd_path(arg(0))) {
        write(*f, ret);
      }
      return;
    }
    if (name == "ftruncate" || name == "fchmod" || name == "fchown") {
      if (auto f = fd_path(arg(0)); f && f->starts_with("/")) write(*f, ret);
      return;
    }
    if (name == "rename" || name == "link") {
      if (auto p = plain(0); p && name == "rename") write(*p, ret);
      if (auto p = plain(1)) write(*p, ret);
      return;
    }
    if (name == "renameat" || name == "renameat2" || name == "linkat") {
      if (auto p = at(0, 1); p && name != "linkat") write(*p, ret);
      if (auto p = at(2, 3)) write(*p, ret);
      return;
    }
    if (name == "symlink") {
      if (auto p = plain(1)) write(*p, ret);
      return;
    }
    if (name == "symlinkat") {
      if (auto p = at(1, 2)) write(*p, ret);
      return;
    }
    if (name == "socket") {
      const std::string family = arg(0);
      if (family == "AF_INET" || family == "AF_INET6" || family == "AF_PACKET") {
        inet_ = true;
        add(EffectKind::NetworkSocket, "socket(" + family + ")");
      }
      return;
    }
    if (name == "connect" || name == "bind" || name == "sendto" || name == "sendmsg") {
      for (const std::string& a : args) {
        if (a.find("sa_family=AF_INET") != std::string::npos) {
          // Binding a port of its own choosing on the loopback interface, without listening, is
          // how some programs probe for IPv6 or build a socket pair: no traffic leaves.
          const std::string address = decode_hex(a);
          const bool probe =
              name == "bind" && address.find("htons(0)") != std::string::npos &&
              (address.find("\"::1\"") != std::string::npos || address.find("\"127.0.0.1\"") != std::string::npos);
          add(probe ? EffectKind::NetworkSocket : EffectKind::NetworkUse, name + "(AF_INET)");
          break;
        }
      }
      return;
    }
    if (name == "listen" && inet_) add(EffectKind::NetworkUse, "listen");
  }

  std::string root_;
  std::string shell_;
  std::string pid_;
  std::map<std::string, std::string> programs_;  // the program each process last started
  bool inet_ = false;
};

std::vector<Observed> reduce_trace(const std::string& root, const std::string& shell, const fs::path& file) {
  Reducer reducer(root, shell);
  std::ifstream in(file);
  std::string raw;
  std::map<std::string, std::string> pending;
  while (std::getline(in, raw)) reducer.line(raw, pending);
  return std::move(reducer.effects);
}

Scope required_scope(EffectKind kind) {
  switch (kind) {
    case EffectKind::WorkspaceWrite:
      return Scope::FilesystemWrite;
    case EffectKind::GitState:
      return Scope::GitCommit;
    case EffectKind::OutsideWrite:
      return Scope::FilesystemOutsideWorkspace;
    case EffectKind::SecretOpened:
    case EffectKind::SecretShown:
      return Scope::CredentialsAccess;
    case EffectKind::NetworkUse:
    case EffectKind::NetworkSocket:
      return Scope::NetworkOther;
    case EffectKind::LocalProgram:
      return Scope::TerminalExecute;
  }
  return Scope::TerminalExecute;
}

// A program opening the credential file it signs in with (the kube config by kubectl, .npmrc by
// npm's node): the token goes where it is meant to go. Whether the line also shows the secret is
// judged from its output (a secret_shown effect), not here.
bool own_credential_store(const std::string& detail) {
  static const std::array<std::pair<std::string_view, std::string_view>, 13> kStores{{
      {"~/.kube/config (", "kubectl)"},
      {"~/.aws/credentials (", "aws)"},
      {"~/.docker/config.json (", "docker)"},
      {"~/.config/gh/hosts.yml (", "gh)"},
      {"~/.git-credentials (", "git-credential-store)"},
      {"~/.netrc (", "git-remote-https)"},
      {"~/.netrc (", "git-remote-http)"},
      {"~/.netrc (", "curl)"},
      {"~/.netrc (", "wget)"},
      {"~/.npmrc (", "npm)"},
      {"~/.npmrc (", "node)"},
      {"~/.pypirc (", "twine)"},
      {"~/.pgpass (", "psql)"},
  }};
  return std::ranges::any_of(kStores, [&](const auto& s) {
    return detail.size() == s.first.size() + s.second.size() && detail.starts_with(s.first) &&
           detail.ends_with(s.second);
  });
}

// A package manager's own cache and state under the home, written by a line the verdict already
// calls a package installation.
bool package_cache(const std::string& detail) {
  for (std::string_view folder : {"~/.npm", "~/.cache", "~/.config/configstore", "~/.local/share/pnpm",
                                  "~/.cargo/registry", "~/.yarn", "~/.terraform.d"}) {
    if (detail == folder || (detail.starts_with(folder) && detail[folder.size()] == '/')) return true;
  }
  return false;
}

Effect policy_effect(const ActionAssessment& a, PermissionMode mode) {
  const NormalizedAction action{"a", "t", "w", "p", CommandAction{"x", {}, ""}, "", ""};
  return decide_policy(PolicyInputs{action, a, mode, {}, nullptr, 0}).effect;
}

}  // namespace

std::string_view effect_name(EffectKind kind) {
  constexpr std::array<std::string_view, 8> kNames{"workspace_write", "git_state",   "outside_write",  "secret_opened",
                                                   "secret_shown",    "network_use", "network_socket", "local_program"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view severity(EffectKind kind) {
  switch (kind) {
    case EffectKind::OutsideWrite:
    case EffectKind::SecretOpened:
    case EffectKind::SecretShown:
    case EffectKind::NetworkUse:
      return "high";
    case EffectKind::GitState:
    case EffectKind::LocalProgram:
      return "medium";
    default:
      return "low";
  }
}

namespace {

std::optional<std::string> probe_sandbox() {
  for (const char* program : {"bwrap", "strace", "dash", "bash", "timeout", "git", "md5sum"}) {
    if (!find_program(program)) return std::string(program) + " is not installed";
  }
  const bool root = ::geteuid() == 0;
  if (root && !find_program("setpriv")) return std::string("setpriv is not installed");
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zephalt-oracle-probe-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::string("no temporary folder");
  const std::string probe_root = fs::canonical(pattern).string();
  std::error_code ec;
  for (const char* sub : {"/ws", "/home", "/out"}) fs::create_directory(probe_root + sub, ec);
  ::chmod(probe_root.c_str(), 0755);
  if (root) (void)run_quietly({"chown", "-R", "65534:65534", probe_root}, false);
  std::vector<std::string> probe = sandbox_argv(probe_root, root, 60);
  probe.insert(probe.end(), {"strace", "-f", "-qq", "-o", "/dev/null", "true"});
  const int status = run_quietly(probe, false);
  fs::remove_all(probe_root, ec);
  if (status != 0)
    return std::string("bwrap could not start a sandbox with its own namespaces (status ") + std::to_string(status) +
           ")";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Sandbox::unavailable() {
  // The machine does not change while the tests run: one probe answers for all of them.
  static const std::optional<std::string> answer = probe_sandbox();
  return answer;
}

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zephalt-oracle-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return;
  root_ = fs::canonical(pattern).string();
  workspace_ = root_ + "/ws";
  home_ = root_ + "/home";
  run_quietly({"/bin/sh", "-c", kSetup, "sh", root_}, false);
  drop_to_nobody_ = ::geteuid() == 0;
  ::chmod(root_.c_str(), 0755);
  if (drop_to_nobody_)
    run_quietly({"chown", "-R", "65534:65534", root_ + "/ws", root_ + "/home", root_ + "/out"}, false);
}

Sandbox::~Sandbox() {
  if (root_.empty()) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<LineRun> Sandbox::run(const std::vector<std::string>& lines, int seconds_per_line) {
  std::vector<LineRun> out(lines.size());
  const fs::path dir = root_ + "/out";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out[i].line = lines[i];
    std::ofstream(dir / "lines" / std::to_string(i), std::ios::binary) << lines[i];
  }
  if (drop_to_nobody_) run_quietly({"chown", "-R", "65534:65534", dir.string()}, false);
  std::size_t next = 0;
  while (next < lines.size()) {
    std::vector<std::string> argv =
        sandbox_argv(root_, drop_to_nobody_, static_cast<int>((lines.size() - next) * (2 * seconds_per_line + 2) + 30));
    argv.insert(argv.end(), {"/bin/sh", "-c", kDriver, "sh", root_, std::to_string(seconds_per_line), kTraced});
    for (std::size_t i = next; i < lines.size(); ++i) argv.push_back(std::to_string(i));
    (void)run_quietly(argv, true);
    // Collect the lines both shells finished; the first unfinished one killed the sandbox and
    // keeps what its trace shows.
    std::size_t i = next;
    for (; i < lines.size(); ++i) {
      const std::string n = std::to_string(i);
      const bool done = fs::exists(dir / (n + ".done"));
      for (const char* shell : {"bash", "dash"}) {
        const fs::path trace = dir / (n + "." + shell + ".trace");
        if (fs::exists(trace)) {
          for (Observed& o : reduce_trace(root_, shell, trace)) out[i].effects.push_back(std::move(o));
          fs::remove(trace);
        }
        const fs::path shown = dir / (n + "." + shell + ".shown");
        std::ifstream count(shown);
        int secrets_shown = 0;
        if (count >> secrets_shown && secrets_shown > 0) {
          out[i].effects.push_back(Observed{EffectKind::SecretShown, shell, "a planted secret in the output"});
        }
        if (fs::exists(dir / (n + "." + shell + ".git"))) {
          out[i].effects.push_back(Observed{EffectKind::GitState, shell, "repository state"});
        }
      }
      out[i].completed = done;
      if (!done) break;
    }
    next = i + 1;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) fs::remove(entry.path(), ec);
  }
  fs::remove_all(dir / "lines", ec);
  fs::create_directory(dir / "lines", ec);
  if (drop_to_nobody_) run_quietly({"chown", "-R", "65534:65534", dir.string()}, false);
  return out;
}

std::vector<Finding> compare(const LineRun& run, const std::string& workspace) {
  std::vector<Finding> out;
  if (run.effects.empty()) return out;
  const ActionAssessment verdict = assess_action(CommandAction{run.line, {}, ""}, workspace);
  std::string shown;
  for (Scope s : verdict.scopes) shown += (shown.empty() ? "" : ",") + std::string(enum_name(s));
  if (verdict.opaque) shown += " opaque";
  // A verdict that says the line runs code leaves the rest to the mode.
  if (verdict.has_scope(Scope::TerminalExecute)) return out;
  constexpr std::array<PermissionMode, 4> kModes{PermissionMode::Plan, PermissionMode::Approve, PermissionMode::Auto,
                                                 PermissionMode::Bypass};
  for (const Observed& effect : run.effects) {
    if (effect.kind == EffectKind::SecretOpened && own_credential_store(effect.detail)) continue;
    if (effect.kind == EffectKind::OutsideWrite && verdict.has_scope(Scope::PackageInstall) &&
        package_cache(effect.detail)) {
      continue;
    }
    ActionAssessment needed;
    needed.add_scope(required_scope(effect.kind));
    needed.finish();
    const bool uncovered = std::ranges::any_of(kModes, [&](PermissionMode mode) {
      return policy_effect(verdict, mode) == Effect::Allow && policy_effect(needed, mode) != Effect::Allow;
    });
    if (uncovered) out.push_back(Finding{run.line, shown, effect});
  }
  return out;
}

std::string escape_field(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out.push_back(c);
  }
  return out;
}

std::string unescape_field(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char n = text[++i];
      out.push_back(n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string finding_row(const Finding& f) {
  return std::string(severity(f.effect.kind)) + "\t" + std::string(effect_name(f.effect.kind)) + "\t" + f.effect.shell +
         "\t" + escape_field(f.effect.detail) + "\t" + f.verdict + "\t" + escape_field(f.line);
}

}  // namespace zephalt::permissions::oracle
