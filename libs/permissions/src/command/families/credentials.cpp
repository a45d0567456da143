// The credential-tool family: password managers, encryption and signing tools, key stores, the
// systems' credential stores, credential dumpers and the program that prints the environment.

#include "support.hpp"

namespace zephalt::permissions::command {
using namespace family_support;
namespace {

// clang-format off
constexpr std::string_view kSecretTools[] = {
    "op",       "bw",      "gpg",      "age",      "pass",       "gpg2",        "sops",           "lpass",
    "dpapi",    "cmdkey",  "keyring",  "ssh-add",  "keytool",    "openssl",     "security",       "vaultcmd",
    "mimikatz", "procdump", "ssh-keygen", "secret-tool", "get-credential", "get-storedcredential"};
// clang-format on

constexpr std::string_view kDumper = "uses a credential-dumping tool";

}  // namespace

bool check_credential_tool(CommandAnalysis& a, std::string_view program, Words words) {
  if (program == "printenv") {
    a.add_scope(Scope::CredentialsAccess);
    a.add_scope(Scope::TerminalReadOnly);
    a.add_reason(kPrintEnvironment);
    return true;
  }
  if (!in_names<kSecretTools>(program)) return false;
  a.add_scope(Scope::CredentialsAccess);
  a.add_scope(Scope::TerminalExecute);
  a.add_reason_owned(backticked(program, "` works with keys, passwords or other secrets."));
  if (program == "mimikatz" || program == "procdump") {
    a.note_opaque(kDumper);
    a.add_scope(Scope::Destructive);
  }
  check_path_arguments(a, words, PathAccess::Read);
  return true;
}

}  // namespace zephalt::permissions::command
