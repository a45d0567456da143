// Variables that change which programs run, how they start or where they connect.

#include "support.hpp"

namespace zephalt::permissions::command {
using namespace family_support;
namespace {

// clang-format off
constexpr std::string_view kSensitive[] = {
    "path", "ld_preload", "ld_library_path", "ld_audit", "dyld_insert_libraries", "dyld_library_path",
    "node_options", "node_path", "pythonpath", "pythonstartup", "pythonhome", "perl5opt", "perl5lib",
    "rubyopt", "rubylib", "bash_env", "env", "prompt_command", "ifs", "shellopts", "ps4", "git_ssh",
    "git_ssh_command", "git_exec_path", "git_external_diff", "git_editor", "git_pager", "git_askpass",
    "git_dir", "git_work_tree", "git_config", "git_config_global", "git_config_parameters", "editor", "visual",
    "pager", "rustc_wrapper", "rustc", "cargo_home", "cargo_target_dir", "npm_config_script_shell",
    "npm_config_prefix", "java_tool_options", "_java_options", "comspec", "pathext", "psmodulepath", "home",
    "userprofile",
    // Pager and browser hooks, the shell's start-up folder, proxies and the trusted certificates:
    // each can run a program or send a connection elsewhere.
    "lessopen", "lessclose", "manpager", "browser", "zdotdir", "http_proxy", "https_proxy", "all_proxy",
    "no_proxy", "ssl_cert_file"};
// clang-format on

}  // namespace

bool is_sensitive_variable_name(std::string_view lowered_name) { return in_list(lowered_name, kSensitive); }

bool is_sensitive_variable(std::string_view lowered_name) {
  return is_sensitive_variable_name(lowered_name) || lowered_name.starts_with("ld_") ||
         lowered_name.starts_with("dyld_") || lowered_name.starts_with("git_") ||
         lowered_name.starts_with("npm_config_");
}

}  // namespace zephalt::permissions::command
