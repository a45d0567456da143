/*
 * Decides which environment variables a child program receives and gathers what is needed to start
 * it. child_environment filters the variables by name, and build_child_env turns the result into a
 * map. check_request adds a working folder taken from that map, and resolve_launch copies the
 * request into the command that ChildHandle::spawn runs.
 */
#include "zephalt/providers/launch.hpp"

#include <array>
#include <system_error>

#include "zephalt/base/utf8.hpp"

namespace zephalt::providers {
namespace {

// Tested before the allow list and the provider's own names, so a match here drops the variable
// whatever else would keep it. Written in upper case because names are upper-cased before the
// test.
constexpr std::array<std::string_view, 3> kBlockedPrefixes{"ZEPHALT_", "WEBVIEW2_", "WEBKIT_INSPECTOR"};

// Changes only a to z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}

std::optional<std::string> lookup_ignoring_case(const ChildEnv& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool names_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

}  // namespace

// The first match wins. Under windows_rules "Path" answers a request for "PATH"; otherwise the
// spelling must be exact.
std::optional<std::string> EnvSnapshot::get(std::string_view name) const {
  for (const auto& [key, value] : vars) {
    if (!core::is_valid_utf8(key)) continue;
    if (windows_rules ? ascii_iequals(key, name) : key == name) return value;
  }
  return std::nullopt;
}

// clang-format off
const std::vector<std::string_view>& child_env_allow_list() {
  static const std::vector<std::string_view> names{
      "PATH",         "PATHEXT",      "HOME",          "USER",          "USERNAME",
      "LOGNAME",      "SHELL",        "USERPROFILE",   "HOMEDRIVE",     "HOMEPATH",
      "APPDATA",      "LOCALAPPDATA", "PROGRAMDATA",   "PROGRAMFILES",  "PROGRAMFILES(X86)",
      "PROGRAMW6432", "COMMONPROGRAMFILES", "COMMONPROGRAMFILES(X86)", "SYSTEMROOT", "SYSTEMDRIVE",
      "WINDIR",       "COMSPEC",      "OS",            "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE",
      "TEMP",         "TMP",          "TMPDIR",        "LANG",          "LANGUAGE",
      "LC_ALL",       "LC_CTYPE",     "TERM",          "COLORTERM",     "TZ",
      "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
      "HTTP_PROXY",   "HTTPS_PROXY",  "NO_PROXY",      "ALL_PROXY",     "SSL_CERT_FILE",
      "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};
  // clang-format on
  return names;
}

// Names are compared in upper case but kept as spelled: "http_proxy" matches "HTTP_PROXY" and is
// passed on as "http_proxy". Order and duplicates are kept.
std::vector<EnvPair> child_environment(const std::vector<EnvPair>& vars, const ProviderDescription& desc) {
  const auto& allowed = child_env_allow_list();
  std::vector<EnvPair> kept;
  for (const auto& [name, value] : vars) {
    if (!core::is_valid_utf8(name)) continue;
    const std::string upper = ascii_upper(name);
    bool blocked = false;
    for (std::string_view prefix : kBlockedPrefixes) blocked = blocked || upper.starts_with(prefix);
    if (blocked) continue;
    bool keep = std::find(allowed.begin(), allowed.end(), upper) != allowed.end();
    // The provider's names and prefixes are compared as written with the upper-cased name, so they
    // match only in upper case.
    for (const std::string& extra : desc.extra_env_names) keep = keep || upper == extra;
    for (const std::string& prefix : desc.env_prefixes) keep = keep || upper.starts_with(prefix);
    if (keep) kept.emplace_back(name, value);
  }
  return kept;
}

ChildEnv build_child_env(const EnvSnapshot& snapshot, const ProviderDescription& desc) {
  ChildEnv env;
  // When a name occurs twice, the later value replaces the earlier one.
  for (auto& [name, value] : child_environment(snapshot.vars, desc))
    env.insert_or_assign(std::move(name), std::move(value));
  return env;
}

LaunchRequest check_request(std::filesystem::path program, std::vector<std::string> args, const ChildEnv& env) {
  LaunchRequest request{std::move(program), std::move(args), std::nullopt, env};
  std::optional<std::string> temp = lookup_ignoring_case(env, "TEMP");
  // TMPDIR is read only when TEMP is absent. A TEMP that names no folder leaves working_dir empty.
  if (!temp) temp = lookup_ignoring_case(env, "TMPDIR");
  if (temp && names_folder(*temp)) request.working_dir = std::filesystem::path(*temp);
  return request;
}

ChildCommand resolve_launch(const LaunchRequest& request) {
  // Programs run as found: the kernel runs a script through its own "#!" line, and nothing is ever
  // handed to a shell or command interpreter. A program that cannot be run fails its start.
  return ChildCommand{request.program, request.args, request.env, request.working_dir};
}

}  // namespace zephalt::providers
