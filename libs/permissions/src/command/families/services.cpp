// The service family: hosting and deploy platforms judged by their verbs, and the cloud,
// cluster, infrastructure, secret-store, container, repository-hosting, payment and mail tools
// judged by their subcommand words.

#include "support.hpp"
#include "zephalt/base/text.hpp"
#include "zephalt/permissions/command/options.hpp"

namespace zephalt::permissions::command {
using namespace family_support;
namespace {

// clang-format off
constexpr std::string_view kPlatforms[] = {
    "eb",     "fly",     "sls",     "sam",     "cdk",      "now",      "eas",        "expo",
    "surge",  "doctl",   "vultr",   "turso",   "vercel",   "flyctl",   "heroku",     "render",
    "hcloud", "pscale",  "convex",  "netlify", "railway",  "amplify",  "neonctl",    "wrangler",
    "firebase", "supabase", "fastlane", "serverless", "linode-cli", "planetscale"};
// Shares no name with kPlatforms; check_service_cli sends these programs to
// check_service_subcommand. Names without a branch of their own there, such as `aws` or `kubectl`,
// end in general_rules.
constexpr std::string_view kServiceTools[] = {
    "bq",      "az",       "oc",        "gh",        "aws",      "oci",      "k9s",      "hub",
    "helm",    "kind",     "tofu",      "glab",      "mail",     "mutt",     "s3cmd",    "nomad",
    "vault",   "slack",    "mailx",     "gcloud",    "gsutil",   "azcopy",   "eksctl",   "pulumi",
    "consul",  "stripe",   "twilio",    "docker",    "podman",   "kubectl",  "ansible",  "nerdctl",
    "ibmcloud", "minikube", "sendgrid", "sendmail",  "terraform", "terragrunt", "docker-compose",
    "ansible-playbook", "send-mailmessage"};

// Words of the deploy platforms.
constexpr std::string_view kLocalVerbs[] = {"dev",   "build", "types", "init",  "whoami", "help",    "emulators:start",
                                             "emulators", "serve", "start", "link", "pull", "env:pull"};
// clang-format on
constexpr std::string_view kDeployVerbs[] = {"deploy", "publish", "push", "release", "up", "promote", "ship", "launch"};
// Compared with the start of a word, unlike kDeployVerbs, so `deploy:functions` counts as a deploy
// as well as plain `deploy`.
constexpr std::string_view kDeployPrefixes[] = {"deploy", "hosting:channel:deploy", "pages"};
// clang-format off
constexpr std::string_view kPlatformDestroy[] = {"delete", "destroy", "rm", "remove", "terminate", "purge", "rb",
                                                  "drop", "uninstall", "prune", "wipe", "deregister", "rollback"};
// clang-format on
constexpr std::string_view kDestroyPrefixes[] = {"firestore:delete", "apps:destroy", "database:remove"};
// clang-format off
constexpr std::string_view kPlatformRead[] = {
    "list",    "ls",       "get",     "describe", "show",      "status",  "logs",          "log",
    "tail",    "whoami",   "version", "view",     "inspect",   "info",    "top",           "explain",
    "api-resources", "search", "history", "validate", "plan", "output",  "template",      "lint",
    "diff",    "current-context", "get-contexts", "cluster-info", "help", "doctor", "env-info"};

// Words of the service tools.
constexpr std::string_view kChangeVerbs[] = {
    "create", "update", "apply",   "patch",    "replace", "scale",   "rollout",   "edit",      "set",
    "label",  "annotate", "cordon", "uncordon", "exec",   "cp",      "mv",        "sync",      "run",
    "start",  "stop",   "restart", "reboot",   "put",     "import",  "upgrade",   "install",   "attach",
    "detach", "invoke", "submit",  "enable",   "disable", "write",   "mb",        "refresh",   "up",
    "expose", "autoscale", "port-forward", "proxy", "debug", "ssh",  "tag",       "add",       "modify",
    "reset",  "sign",   "encrypt"};
// Compared as whole words in any position and tested before the read words, so `terraform state
// list` counts as destructive because of `state`.
constexpr std::string_view kDestroyVerbs[] = {"delete", "destroy", "rm",     "remove",     "terminate",
                                               "purge",  "rb",      "drop",   "uninstall",  "prune",
                                               "wipe",   "deregister", "drain", "taint",    "state"};
// general_rules tests these first. Otherwise `get-secret-value` would match the `get` prefix in
// kReadPrefixes and pass as a plain read.
constexpr std::string_view kSecretVerbs[] = {
    "get-secret-value", "print-access-token", "print-identity-token", "get-access-token", "export-credentials",
    "get-login-password", "get-session-token", "get-authorization-token", "create-access-key", "decrypt"};
// clang-format on
constexpr std::string_view kSecretStoreWords[] = {"read", "kv", "login", "token"};
// Compared with the first positional word alone, where `aws` names its service.
constexpr std::string_view kMessagingServices[] = {"pinpoint", "sesv2", "ses", "sns", "sqs"};
// `publish` also stands in kServiceDeployVerbs, so the messaging test has to run before the deploy
// test: `aws sns publish` sends a message, it does not deploy.
constexpr std::string_view kSendVerbs[] = {"send-email", "send-raw-email", "send-templated-email", "send-bulk-email",
                                           "publish",    "send-message",   "send-messages"};
constexpr std::string_view kServiceDeployVerbs[] = {"deploy", "publish", "release", "up", "promote", "ship"};
// clang-format off
constexpr std::string_view kReadPrefixes[] = {
    "describe", "list",    "get",     "show",          "ls",        "logs",    "top",      "explain",
    "api-resources", "plan", "validate", "fmt",        "output",    "version", "status",   "template",
    "lint",     "diff",    "search",  "history",       "inspect",   "view",    "whoami",   "current-context",
    "cluster-info", "graph", "providers", "workspace", "stack",     "preview", "config",   "wait",
    "info",     "account", "auth",    "sts",           "read",      "kv"};
// Matched as beginnings of words, and overruled when a word from kPaymentVerbs is also present.
constexpr std::string_view kPaymentReadPrefixes[] = {"list", "retrieve", "get",    "logs",   "listen",
                                                      "status", "open",   "version", "config", "samples"};
// clang-format on
constexpr std::string_view kPaymentVerbs[] = {"create", "update", "pay", "capture", "confirm"};

// Constant texts like this one go to add_reason or note_opaque; text built at run time with a
// program name goes through add_reason_owned instead.
constexpr std::string_view kPayments = "The command can create charges, payouts or subscriptions.";
constexpr std::string_view kRepositoryPosts = "The command posts on the repository where others can see it.";
// Handed to note_opaque rather than add_reason, hence the wording without a subject.
constexpr std::string_view kApiRequest = "calls the GitHub API with a request Zephalt can't interpret";
constexpr std::string_view kContainerRun = "Containers run code with the Docker daemon's privileges.";
constexpr std::string_view kContainerHost = "The container gets access to the host computer.";
constexpr std::string_view kContainerData = "The command deletes Docker data.";
constexpr std::string_view kImagePush = "docker push publishes an image to a registry.";

// Whole-word comparison at any position. The words arrive lower-cased from positional_lowered, so
// the lists must be written in lower case or they never match.
template <typename List>
bool any_positional_in(std::span<const std::string> positional, const List& list) {
  return std::any_of(positional.begin(), positional.end(), [&](const std::string& p) { return in_list(p, list); });
}

// Beginning-of-word comparison for compound verbs: `describe-instances` matches the prefix
// `describe`. It is deliberately wide in effect, as `information` would match `info` too, so
// callers test the more serious lists first.
template <typename List>
bool any_positional_prefixed(std::span<const std::string> positional, const List& prefixes) {
  return std::any_of(positional.begin(), positional.end(), [&](const std::string& p) {
    return std::any_of(std::begin(prefixes), std::end(prefixes),
                       [&](std::string_view prefix) { return p.starts_with(prefix); });
  });
}

// Same whole-word test as any_positional_in, for short sets written at the call.
bool any_positional_is(std::span<const std::string> positional, std::initializer_list<std::string_view> list) {
  return std::any_of(positional.begin(), positional.end(), [&](const std::string& p) { return one_of(p, list); });
}

// The first matching rule decides and returns, so the order sets the outcome: local work, help,
// secrets, destruction, deployment, reading, and last an assumed change. `positional` may be empty
// here, which the deploy rule makes use of.
void hosting_platform(CommandAnalysis& a, std::string_view program, Words words,
                      std::span<const std::string> positional, bool secret) {
  bool deploy_verb = any_positional_in(positional, kDeployVerbs);
  // A local verb counts as local work when nothing stronger stands beside it: `netlify dev` runs
  // locally, while `build deploy` carries a deploy verb and goes on to the later rules.
  if (any_positional_in(positional, kLocalVerbs) && !deploy_verb && !secret) {
    a.add_scope(Scope::TerminalExecute);
    return;
  }
  // A local verb that gets this far came with a deploy or secret word, so the help exemption is
  // withheld. `fly deploy help` contains `help`, which is itself in kLocalVerbs, and ends as a
  // deployment.
  if (!any_positional_in(positional, kLocalVerbs) && only_help_or_version(words)) {
    a.add_scope(Scope::TerminalExecute);
    return;
  }
  // Tested before the read list, so `secrets list` on a platform is reported as credential access
  // and not as read-only.
  if (secret) {
    a.add_scope(Scope::CredentialsAccess);
    a.add_scope(Scope::CloudModify);
    a.add_scope(Scope::NetworkOther);
    return;
  }
  // Has to precede the deploy rule: in `wrangler pages delete`, the word `pages` matches
  // kDeployPrefixes and would otherwise make the command a deployment without the Destructive
  // scope.
  if (any_positional_in(positional, kPlatformDestroy) || any_positional_prefixed(positional, kDestroyPrefixes)) {
    a.add_scope(Scope::CloudModify);
    a.add_scope(Scope::Destructive);
    a.add_scope(Scope::NetworkOther);
    return;
  }
  // Looks through the raw words, because positional_lowered drops anything that begins with a dash
  // and `--prod` would be lost.
  bool prod =
      std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return ascii_lower(w.text) == "--prod"; });
  // These four programs deploy when run with no verb, so an empty word list is a deployment for
  // them; for the other platforms it falls through to the assumed change at the end.
  if ((positional.empty() && one_of(program, {"vercel", "railway", "surge", "now"})) || deploy_verb ||
      any_positional_prefixed(positional, kDeployPrefixes) || prod) {
    a.add_scope(Scope::DeployProduction);
    a.add_scope(Scope::NetworkOther);
    // backticked() writes the opening backtick only, so the tail must begin with the closing one.
    a.add_reason_owned(backticked(program, "` deploys to a hosting service."));
    return;
  }
  if (any_positional_in(positional, kPlatformRead)) {
    a.add_scope(Scope::NetworkOther);
    a.add_scope(Scope::TerminalReadOnly);
    return;
  }
  // A verb found in none of the lists is treated as changing the remote service, so a new or
  // unusual verb is not mistaken for a read.
  a.add_scope(Scope::CloudModify);
  a.add_scope(Scope::NetworkOther);
}

// Needs at least one positional word, since it reads positional[0] at once;
// check_service_subcommand handles the empty case before calling. The raw words are needed for the
// options of `api`.
void repository_hosting(CommandAnalysis& a, Words words, std::span<const std::string> positional) {
  const std::string& sub = positional[0];
  std::string action = positional.size() > 1 ? positional[1] : std::string();
  bool has_action = positional.size() > 1;
  auto credential_outcome = [&] {
    a.add_scope(Scope::CredentialsAccess);
    a.add_scope(Scope::NetworkOther);
    // Reading a secret and changing one differ here: `gh secret set NAME` also gets CloudModify,
    // `gh secret list` does not.
    if (has_action && one_of(action, {"delete", "set", "add"})) a.add_scope(Scope::CloudModify);
  };
  auto reading_outcome = [&] {
    a.add_scope(Scope::NetworkOther);
    a.add_scope(Scope::TerminalReadOnly);
    if (sub == "browse") a.add_scope(Scope::BrowserNavigate);
  };
  // `api` has no verb to judge, so the request itself is examined: first the words for a mention
  // of secrets, as in `repos/o/r/actions/secrets`, then the options for signs of a change.
  if (sub == "api") {
    if (std::any_of(positional.begin(), positional.end(), [](const std::string& p) { return contains(p, "secret"); })) {
      credential_outcome();
      return;
    }
    a.add_scope(Scope::NetworkOther);
    std::vector<std::string> low = lowered(words);
    bool changes = false;
    for (std::size_t i = 0; i < low.size(); ++i) {
      const std::string& w = low[i];
      // Giving fields or an input body makes `gh api` send POST by default, so their presence
      // counts as a change without a method. The words are lower-cased, so `-F` and `-f` are one
      // case here.
      if (one_of(w, {"-f", "--field", "--raw-field", "--input"})) changes = true;
      // `-X GET` arrives as `-x`, `get` and is no change; `-X DELETE` is. The bound check covers
      // an option that is the last word.
      if (one_of(w, {"-x", "--method"}) && i + 1 < low.size() && low[i + 1] != "get") changes = true;
      // The same options with their value attached: --method=DELETE, -XDELETE, --field=a=1, -fa=1.
      if (w.starts_with("--field=") || w.starts_with("--raw-field=") || w.starts_with("--input=") ||
          (w.starts_with("-f") && w.size() > 2)) {
        changes = true;
      }
      if (w.starts_with("--method=") && w != "--method=get") changes = true;
      // `-XDELETE` arrives as `-xdelete` and counts, `-XGET` as `-xget` and does not. The size
      // test leaves a bare `-x` to the two-word form above.
      if (w.starts_with("-x") && w.size() > 2 && w != "-xget") changes = true;
    }
    if (changes) {
      a.add_scope(Scope::CloudModify);
      a.note_opaque(kApiRequest);
    }
    return;
  }
  // Comes before the read actions, so `auth status` and `secret list` are reported as credential
  // access although their second word is a read.
  if (one_of(sub, {"auth", "secret", "ssh-key", "gpg-key"})) {
    credential_outcome();
    return;
  }
  if (has_action && one_of(action, {"ls", "list", "view", "diff", "watch", "status", "checks", "search", "download"})) {
    reading_outcome();
    return;
  }
  // These subcommands read unless the second word changes something: `gh extension list` is a
  // read, `gh extension install` goes on to the rules for changes.
  if (one_of(sub, {"status", "search", "browse", "help", "version", "extension", "config", "completion", "alias"}) &&
      !(has_action && one_of(action, {"set", "install", "create"}))) {
    reading_outcome();
    return;
  }
  // From here on scopes add up instead of ending the function. `gh pr create` gets these two plus
  // MessagingSend; `gh pr merge` gets these two plus GitPush.
  a.add_scope(Scope::NetworkOther);
  a.add_scope(Scope::CloudModify);
  if (one_of(sub, {"pr", "issue", "discussion"}) && has_action &&
      one_of(action, {"create", "comment", "review", "close", "reopen", "edit", "ready"})) {
    a.add_scope(Scope::MessagingSend);
    a.add_reason(kRepositoryPosts);
  }
  // Merging puts commits on a branch of the remote repository, the same effect as a push.
  if (sub == "pr" && action == "merge") a.add_scope(Scope::GitPush);
  if (has_action && one_of(action, {"delete", "archive", "rename", "transfer"})) a.add_scope(Scope::Destructive);
  if ((sub == "release" || sub == "repo") && action == "create") a.add_scope(Scope::DeployProduction);
}

// The source of a volume or mount: the text before ":" (a drive letter keeps its colon), or the
// source=/src= field of a --mount value.
std::string volume_source(std::string_view value, bool mount) {
  // Walks the comma-separated fields: `type=bind,source=/srv,target=/data` skips `type` and
  // returns `/srv`. The key is lower-cased for the comparison, the returned value keeps its case.
  if (mount && contains(value, "=")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view field = rest.substr(0, comma);
      std::string key = ascii_lower(field.substr(0, field.find('=')));
      // The check for `=` matters: for a bare field `source`, find gives npos, npos + 1 wraps to
      // 0, and the field's own name would be returned as the path.
      if ((key == "source" || key == "src") && field.find('=') != std::string_view::npos) {
        return std::string(field.substr(field.find('=') + 1));
      }
      // Without this exit, npos + 1 would wrap to 0, remove_prefix would remove nothing and the
      // loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A mount without a source field, such as `type=tmpfs,target=/x`, gives an empty source.
    return {};
  }
  // For `C:\data:/app` the search for the separator starts after the drive colon, finds the colon
  // at index 7 and returns `C:\data`. With no further colon the whole value is returned.
  bool drive = value.size() > 2 && value[1] == ':' && core::is_ascii_letter(value[0]);
  if (drive) {
    auto next = value.find(':', 2);
    return std::string(value.substr(0, next));
  }
  // `/srv:/data:ro` gives `/srv`, and a named volume `cache:/x` gives `cache`. A value without a
  // colon is returned whole.
  return std::string(value.substr(0, value.find(':')));
}

// Needs a non-empty `positional`. The first word picks the branch, and the options are examined
// only in the last one, where containers may be started.
void container_engine(CommandAnalysis& a, Words words, std::span<const std::string> positional) {
  const std::string& sub = positional[0];
  if (one_of(sub, {"ps", "top", "logs", "info", "port", "diff", "stats", "images", "events", "search", "inspect",
                   "version", "history"})) {
    a.add_scope(Scope::TerminalReadOnly);
  } else if (one_of(sub, {"rm", "rmi", "kill", "prune"})) {
    a.add_scope(Scope::TerminalExecute);
    a.add_scope(Scope::Destructive);
  } else if (sub == "push") {
    a.add_scope(Scope::DeployProduction);
    a.add_scope(Scope::NetworkOther);
    a.add_reason(kImagePush);
  } else if (sub == "pull") {
    a.add_scope(Scope::PackageInstall);
    a.add_scope(Scope::NetworkOther);
  } else if (sub == "login" || sub == "logout") {
    a.add_scope(Scope::CredentialsAccess);
  } else if (one_of(sub, {"image", "system", "volume", "buildx", "network", "builder", "container"}) &&
             any_positional_is(positional, {"prune", "rm", "remove"})) {
    a.add_scope(Scope::TerminalExecute);
    a.add_scope(Scope::Destructive);
    a.add_reason(kContainerData);
  } else {
    // The scan covers all words and does not stop at the image name, so options meant for the
    // program inside the container are examined as well.
    a.add_scope(Scope::TerminalExecute);
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string l = ascii_lower(words[i].text);
      // Both "--volume VALUE" and "--volume=VALUE" forms.
      std::string name = l.substr(0, l.find('='));
      // Separates `--volume=VALUE` from `--volume VALUE`, which decides below where the value is
      // read.
      bool inline_value = l.find('=') != std::string::npos;
      if (one_of(name, {"-v", "--volume", "--mount"})) {
        std::string_view value;
        if (inline_value) {
          // Cut from the original word, not from the lower-cased copy, so that the path keeps its
          // case. For `--volume=/Srv:/x` the name has 8 characters and the value starts at 9. This
          // relies on lower-casing keeping the length.
          value = std::string_view(words[i].text).substr(name.size() + 1);
        } else if (i + 1 < words.size()) {
          value = words[i + 1].text;
        } else {
          // The option is the last word, so there is no value to judge.
          continue;
        }
        std::string source = volume_source(value, name == "--mount");
        // Bind mounts are writable by default, and Write is used even when the value ends in
        // `:ro`. The looks_like_path test is there because a source may also be a volume's name.
        if (looks_like_path(source)) check_command_path(a, source, PathAccess::Write);
        continue;
      }
      bool host_access = false;
      // `--privileged` and `--privileged=true` count as host access, `--privileged=false` does
      // not.
      if (name == "--privileged") host_access = !inline_value || l.substr(name.size() + 1) != "false";
      if (one_of(name, {"--pid", "--net", "--network"})) {
        std::string value = inline_value ? l.substr(name.size() + 1)
                                         : (i + 1 < words.size() ? ascii_lower(words[i + 1].text) : std::string());
        // `--network host` and `--pid=host` share the host's namespace; values such as `bridge` do
        // not count. A missing value gives an empty string and no match.
        host_access = value == "host";
      }
      if (host_access) {
        a.add_scope(Scope::FilesystemOutsideWorkspace);
        a.add_reason(kContainerHost);
      }
    }
    // Any position counts, so `docker compose up` and `docker container start web` get the reason
    // too.
    if (any_positional_is(positional, {"up", "run", "start", "exec", "build", "compose"})) a.add_reason(kContainerRun);
  }
}

// A service's own tool keeps its settings, caches, logs and update checks in the home folder,
// and writes them when it only reads from the service.
void keeps_state_at_home(CommandAnalysis& a, std::string_view program) {
  // Called from the read branches, so a command marked TerminalReadOnly there still carries a
  // scope for what it writes locally.
  a.add_scope(Scope::FilesystemOutsideWorkspace);
  a.add_reason_owned(backticked(program, "` writes its own settings, caches and logs in your home folder."));
}

void payment_or_messaging(CommandAnalysis& a, std::string_view program, std::span<const std::string> positional) {
  // `stripe charges list` is a read. A payment verb anywhere cancels that: `stripe charges create`
  // goes on to the spending rules, even if another word looks like a read.
  if (any_positional_prefixed(positional, kPaymentReadPrefixes) && !any_positional_in(positional, kPaymentVerbs)) {
    a.add_scope(Scope::NetworkOther);
    a.add_scope(Scope::TerminalReadOnly);
    keeps_state_at_home(a, program);
    return;
  }
  if (program == "stripe") {
    a.add_scope(Scope::BillingSpend);
    a.add_scope(Scope::CloudModify);
    a.add_scope(Scope::NetworkOther);
    a.add_reason(kPayments);
  } else {
    a.add_scope(Scope::MessagingSend);
    a.add_scope(Scope::BillingSpend);
    a.add_scope(Scope::NetworkOther);
  }
}

// The first matching rule returns, running from secrets through destruction, sending, deployment,
// changes, setup and reads to an assumed change. Moving a rule changes results, since several
// words sit in more than one list. `positional` must not be empty, as its first word is read
// below.
void general_rules(CommandAnalysis& a, std::string_view program, Words words, std::span<const std::string> positional,
                   bool secret) {
  bool change = any_positional_in(positional, kChangeVerbs);
  std::vector<std::string> low = lowered(words);
  bool iac = one_of(program, {"terraform", "tofu", "pulumi"});
  // Listing secrets shows names, so `gcloud secrets list` passes on to the read rule, while
  // `kubectl get secret db` stops here. For `vault`, words like `kv` and `read` are enough. State
  // outputs count once a flag such as `-raw` asks for the bare values.
  if (any_positional_in(positional, kSecretVerbs) || (secret && !any_positional_is(positional, {"list"})) ||
      (program == "vault" && any_positional_in(positional, kSecretStoreWords)) ||
      (iac && any_positional_is(positional, {"output"}) && any_in(low, {"-raw", "-json", "--show-secrets"}))) {
    a.add_scope(Scope::CredentialsAccess);
    a.add_scope(Scope::NetworkOther);
    // `kubectl create secret` both handles a credential and changes the cluster, so it gets both
    // scopes.
    if (change) a.add_scope(Scope::CloudModify);
    return;
  }
  if (any_positional_in(positional, kDestroyVerbs)) {
    a.add_scope(Scope::CloudModify);
    a.add_scope(Scope::Destructive);
    a.add_scope(Scope::NetworkOther);
    a.add_reason_owned(backticked(program, "` deletes remote resources."));
    return;
  }
  if (program == "aws" && in_list(positional[0], kMessagingServices) && any_positional_in(positional, kSendVerbs)) {
    a.add_scope(Scope::MessagingSend);
    a.add_scope(Scope::NetworkOther);
    return;
  }
  // `apply` is also in kChangeVerbs, so this has to come before the change rule: `terraform apply`
  // gets DeployProduction, `kubectl apply` only the change scopes.
  if (any_positional_in(positional, kServiceDeployVerbs) ||
      (one_of(program, {"terraform", "tofu", "terragrunt"}) && any_positional_is(positional, {"apply"}))) {
    a.add_scope(Scope::CloudModify);
    a.add_scope(Scope::DeployProduction);
    a.add_scope(Scope::NetworkOther);
    return;
  }
  // Precedes the read prefixes, because `kubectl config set` holds both the change word `set` and
  // the read prefix `config`.
  if (change) {
    a.add_scope(Scope::CloudModify);
    a.add_scope(Scope::NetworkOther);
    return;
  }
  // `init` downloads providers or plugins that later run on this computer, hence PackageInstall.
  if (one_of(program, {"terraform", "tofu", "terragrunt", "pulumi"}) && any_positional_is(positional, {"init"})) {
    a.add_scope(Scope::PackageInstall);
    a.add_scope(Scope::NetworkOther);
    return;
  }
  if (any_positional_prefixed(positional, kReadPrefixes)) {
    a.add_scope(Scope::NetworkOther);
    a.add_scope(Scope::TerminalReadOnly);
    keeps_state_at_home(a, program);
    // `kubectl config view --raw` prints keys and certificates that the plain form hides. The flag
    // is looked up in `low`, as the positional words contain no such options.
    if (program == "kubectl" && any_positional_is(positional, {"config"}) && any_in(low, {"--raw"})) {
      a.add_scope(Scope::CredentialsAccess);
    }
    return;
  }
  a.add_scope(Scope::CloudModify);
  a.add_scope(Scope::NetworkOther);
  a.add_reason_owned("Zephalt treats `" + std::string(program) +
                     "` commands it doesn't recognize as changing remote resources.");
}

}  // namespace

// Expects lower-cased words. The first group matches inside a word, so `secrets` and
// `get-access-token` both count.
bool looks_secret_name(std::span<const std::string> words) {
  for (const auto& w : words) {
    for (std::string_view part : {"secret", "token", "credential", "password", "access-key", "keyvault"}) {
      if (contains(w, part)) return true;
    }
    // Compared whole, because as fragments they would catch unrelated words: `author` contains
    // `auth`.
    if (one_of(w, {"auth", "login", "kms", "ssm"})) return true;
  }
  return false;
}

// Turns away the empty word list before the specialised functions run, which is what lets them
// read positional[0].
void check_service_subcommand(CommandAnalysis& a, std::string_view program, Words words,
                              std::span<const std::string> positional, bool secret) {
  bool mailer = one_of(program, {"mail", "mutt", "mailx", "sendmail", "send-mailmessage"});
  // A mailer's words are addresses: "mail help" writes to the user help.
  if (!mailer && only_help_or_version(words)) {
    a.add_scope(Scope::TerminalReadOnly);
  } else if (positional.empty()) {
    // A mailer can take its recipients from elsewhere, as `sendmail -t` takes them from the
    // message, so having no words does not mean nothing is sent.
    if (mailer) {
      a.add_scope(Scope::MessagingSend);
      a.add_scope(Scope::NetworkOther);
    } else {
      a.add_scope(Scope::TerminalReadOnly);
    }
  } else if (one_of(program, {"gh", "hub", "glab"})) {
    repository_hosting(a, words, positional);
  } else if (mailer || program == "slack") {
    a.add_scope(Scope::MessagingSend);
    a.add_scope(Scope::NetworkOther);
  } else if (one_of(program, {"docker", "podman", "nerdctl", "docker-compose"})) {
    container_engine(a, words, positional);
  } else if (one_of(program, {"stripe", "twilio", "sendgrid"})) {
    payment_or_messaging(a, program, positional);
  } else {
    general_rules(a, program, words, positional, secret);
  }
}

// Files named by the options of the cluster and container tools: manifests and value files
// they read, folders and files they write (helm template --output-dir).
void check_option_files(CommandAnalysis& a, std::string_view program, Words words) {
  if (!one_of(program, {"kubectl", "helm", "docker", "podman", "nerdctl", "docker-compose"})) return;
  // For `docker`, `podman` and `nerdctl`, `-f` often has another meaning, such as force in `docker
  // rm -f`, so it is not read as a file option there.
  const bool short_file = one_of(program, {"kubectl", "helm", "docker-compose"});
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view t = words[i].text;
    // Words after `--` belong to another command: in `kubectl exec pod -- tail -f log`, the `-f`
    // is an option of `tail`.
    if (t == "--") break;
    const std::string_view name = long_option_name(t);
    const bool reads = one_of(name, {"--filename", "--values", "--file", "--env-file"}) || (short_file && name == "-f");
    const bool writes = one_of(name, {"--output-dir", "--output-file"});
    if (!reads && !writes) continue;
    const std::string_view value = long_option_value(words, i).value_or("");
    if (name.size() == t.size() && i + 1 < words.size()) ++i;  // the value was the next word
    // `-` means standard input or output and a URL is no local file, so neither goes to the path
    // check. An option without a value ends up here as an empty string.
    if (value.empty() || value == "-" || is_url_word(value)) continue;
    check_command_path(a, value, writes ? PathAccess::Write : PathAccess::Read);
  }
}

// Returns false, with `a` untouched, when the program is in neither list, and true once it has
// been judged. The lists are lower-case, so `program` has to be as well.
bool check_service_cli(CommandAnalysis& a, std::string_view program, Words words) {
  bool platform = in_names<kPlatforms>(program);
  if (!platform && !in_names<kServiceTools>(program)) return false;
  // The verb comes after the tool's global options and their values.
  std::vector<std::string> positional;
  if (const auto verb = find_verb(a, program, words)) {
    // Values of options after the verb stay in the list when they do not start with a dash:
    // `kubectl get pods -o json` gives `get`, `pods`, `json`. When no verb is found, the list
    // stays empty.
    positional = positional_lowered(words.subspan(*verb));
    // kubectl, helm and the cloud tools also take their global options after the verb.
    if (const OptionTable* global = global_option_table(program)) {
      apply_long_options_anywhere(a, *global, words.subspan(*verb));
    }
  }
  // Adds its path findings alongside whatever the subcommand rules decide, so a manifest outside
  // the workspace is noticed even for a command judged to be a read.
  check_option_files(a, program, words);
  bool secret = looks_secret_name(positional);
  if (platform) {
    hosting_platform(a, program, words, positional, secret);
  } else {
    check_service_subcommand(a, program, words, positional, secret);
  }
  return true;
}

}  // namespace zephalt::permissions::command
