#include "zephalt/pty/shells.hpp"

#include <algorithm>
#include <array>

#include "platform/pty_platform.hpp"
#include "zephalt/base/text.hpp"

namespace zephalt::pty {
namespace {

struct KnownShell {
  std::string_view program;  // file name on PATH
  std::string_view id;
  std::string_view name;
  std::string_view arg;  // the one argument, or empty
};

// The shells looked up on PATH, in list order. Started on a terminal, each is interactive; none is
// started as a login shell.
constexpr std::array<KnownShell, 5> kKnownShells{{
    {"bash", "bash", "Bash", ""},
    {"zsh", "zsh", "Zsh", ""},
    {"fish", "fish", "fish", ""},
    {"pwsh", "pwsh", "PowerShell 7", "-NoLogo"},
    {"sh", "sh", "sh", ""},
}};

// Other names a login shell may have.
struct AliasShell {
  std::string_view program;
  std::string_view id;
  std::string_view name;
};
constexpr std::array<AliasShell, 3> kAliases{{
    {"dash", "sh", "sh"},
    {"ksh", "ksh", "Korn shell"},
    {"mksh", "ksh", "Korn shell"},
}};

// Account entries that refuse a login rather than offer a shell.
constexpr std::array<std::string_view, 2> kNoShell{{"nologin", "false"}};

std::string base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string join(std::string_view folder, std::string_view file) {
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path.push_back('/');
  path.append(file);
  return path;
}

bool usable(const std::optional<std::string>& path) {
  return path && !path->empty() && path->front() == '/' && platform::is_executable_file(*path);
}

// The login shell described as a list entry, or nothing when it cannot be named.
std::optional<ShellInfo> describe_login_shell(const std::string& program) {
  const std::string file = base_name(program);
  if (std::find(kNoShell.begin(), kNoShell.end(), file) != kNoShell.end()) return std::nullopt;
  for (const KnownShell& known : kKnownShells) {
    if (file == known.program) {
      std::vector<std::string> args;
      if (!known.arg.empty()) args.emplace_back(known.arg);
      return ShellInfo(std::string(known.id), std::string(known.name), program, std::move(args));
    }
  }
  for (const AliasShell& alias : kAliases) {
    if (file == alias.program) return ShellInfo(std::string(alias.id), std::string(alias.name), program, {});
  }
  // Any other shell: its file name, in lower case, of letters, digits and '-' only, at most 32 bytes.
  std::string id;
  for (char c : file) {
    c = core::ascii_lower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') id.push_back(c);
    if (id.size() == 32) break;
  }
  if (id.empty()) return std::nullopt;
  return ShellInfo(std::move(id), file, program, {});
}

// The first executable `file` in an absolute PATH entry.
std::optional<std::string> find_on_path(const std::optional<std::string>& path_list, std::string_view file) {
  if (!path_list) return std::nullopt;
  std::string_view rest = *path_list;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // Relative entries, the empty one included (it would mean the current folder), are skipped.
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate = join(entry, file);
      if (platform::is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

class ShellList {
 public:
  void add(ShellInfo shell) {
    std::string identity = platform::canonical_path(shell.program.string()).value_or(shell.program.string());
    for (std::size_t i = 0; i < shells_.size(); ++i) {
      if (shells_[i].id == shell.id || identities_[i] == identity) return;
    }
    shells_.push_back(std::move(shell));
    identities_.push_back(std::move(identity));
  }
  std::vector<ShellInfo> take() && {
    if (!shells_.empty()) shells_.front().is_default = true;
    return std::move(shells_);
  }

 private:
  std::vector<ShellInfo> shells_;
  std::vector<std::string> identities_;  // canonical programs, for duplicates through links
};

}  // namespace

void to_json(nlohmann::ordered_json& json, const ShellInfo& shell) {
  json = nlohmann::ordered_json{{"id", shell.id}, {"name", shell.name}, {"isDefault", shell.is_default}};
}

ShellLookup ShellLookup::system() {
  return ShellLookup{[](std::string_view name) { return platform::environment_value(name); },
                     [] { return platform::account_shell(); }};
}

std::vector<ShellInfo> detect_shells() { return detect_shells(ShellLookup::system()); }

std::vector<ShellInfo> detect_shells(const ShellLookup& lookup) {
  ShellList list;

  // The login shell: SHELL when it names an executable by an absolute path, else the account's.
  std::optional<std::string> login = lookup.env ? lookup.env("SHELL") : std::nullopt;
  if (!usable(login)) login = lookup.account_shell ? lookup.account_shell() : std::nullopt;
  if (usable(login)) {
    if (auto shell = describe_login_shell(*login)) list.add(std::move(*shell));
  }

  const std::optional<std::string> path_list = lookup.env ? lookup.env("PATH") : std::nullopt;
  for (const KnownShell& known : kKnownShells) {
    if (auto program = find_on_path(path_list, known.program)) {
      std::vector<std::string> args;
      if (!known.arg.empty()) args.emplace_back(known.arg);
      list.add(ShellInfo(std::string(known.id), std::string(known.name), std::move(*program), std::move(args)));
    }
  }
  return std::move(list).take();
}

}  // namespace zephalt::pty
