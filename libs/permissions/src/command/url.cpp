// URL arguments and the three host lists.

#include "zephalt/permissions/command/url.hpp"

#include <algorithm>
#include <array>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/network.hpp"

namespace zephalt::permissions::command {

namespace {

// Chat, webhook, text-message, e-mail and push-notification delivery endpoints.
// clang-format off
constexpr std::array<std::string_view, 16> kMessaging{
    "hooks.slack.com",     "slack.com",           "discord.com",        "discordapp.com",
    "api.telegram.org",    "webhook.office.com",  "chat.googleapis.com", "api.twilio.com",
    "api.sendgrid.com",    "api.mailgun.net",     "api.postmarkapp.com", "api.mailjet.com",
    "api.pushover.net",    "fcm.googleapis.com",  "api.push.apple.com",  "ntfy.sh",
};

// Payment processors and checkout services.
constexpr std::array<std::string_view, 8> kPayment{
    "api.stripe.com",    "checkout.stripe.com",      "api.paypal.com",  "api-m.paypal.com",
    "connect.squareup.com", "api.braintreegateway.com", "api.checkout.com", "api.razorpay.com",
};

// Vendor documentation sites that host no user-published content (no package registries' docs,
// forums, wikis or user sub-domains), so reading them cannot carry data to someone else's page.
constexpr std::array<std::string_view, 35> kDocumentation{
    "docs.python.org",       "peps.python.org",        "doc.rust-lang.org",     "nodejs.org",
    "developer.mozilla.org", "www.typescriptlang.org", "react.dev",             "vuejs.org",
    "angular.dev",           "docs.djangoproject.com", "flask.palletsprojects.com", "docs.docker.com",
    "docs.ansible.com",      "git-scm.com",            "www.postgresql.org",    "dev.mysql.com",
    "www.sqlite.org",        "docs.github.com",        "docs.gitlab.com",       "docs.aws.amazon.com",
    "docs.oracle.com",       "developer.android.com",  "docs.gradle.org",       "docs.swift.org",
    "docs.npmjs.com",        "httpd.apache.org",              "docs.ruby-lang.org",    "man7.org",
    "numpy.org",             "pandas.pydata.org",      "docs.pytest.org",       "nextjs.org",
    "docs.kernel.org",       "docs.spring.io",         "redis.io",
};
// clang-format on

// Every entry of the fixed lists is a plain lower-case host name: no white space, no "*." in
// front and no dot at the end, which host_matches_pattern would take off. So it is matched as it
// stands, without trimming and lower-casing it for each host.
template <std::size_t N>
consteval bool plain_hosts(const std::array<std::string_view, N>& list) {
  for (std::string_view host : list) {
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
    for (char c : host) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    }
  }
  return true;
}
static_assert(plain_hosts(kMessaging) && plain_hosts(kPayment) && plain_hosts(kDocumentation));

// host_matches_pattern for a plain lower-case pattern: the host is the pattern or ends in "." and it.
bool matches_plain(std::string_view host, std::string_view pattern) {
  return host.ends_with(pattern) && (host.size() == pattern.size() || host[host.size() - pattern.size() - 1] == '.');
}

template <std::size_t N>
bool in_fixed_list(std::string_view host, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view pattern) { return matches_plain(host, pattern); });
}

}  // namespace

std::span<const std::string_view> messaging_hosts() { return kMessaging; }
std::span<const std::string_view> payment_hosts() { return kPayment; }
std::span<const std::string_view> documentation_hosts() { return kDocumentation; }

bool host_in_list(std::string_view host, std::span<const std::string_view> list) {
  for (std::string_view pattern : list) {
    if (host_matches_pattern(host, pattern)) return true;
  }
  return false;
}

void classify_host(CommandAnalysis& analysis, std::string host, bool sending) {
  if (is_local_host(host)) {
    analysis.add_scope(Scope::TerminalExecute);
  } else if (sending) {
    analysis.add_scope(Scope::NetworkOther);
    if (in_fixed_list(host, kMessaging)) analysis.add_scope(Scope::MessagingSend);
    if (in_fixed_list(host, kPayment)) analysis.add_scope(Scope::BillingSpend);
  } else if (in_fixed_list(host, kDocumentation)) {
    analysis.add_scope(Scope::NetworkDocs);
  } else {
    analysis.add_scope(Scope::NetworkOther);
  }
  analysis.add_host(std::move(host));
}

bool check_url_argument(CommandAnalysis& analysis, std::string_view text, bool sending) {
  if (auto host = url_host(text)) {
    const bool remote = !is_local_host(*host);
    classify_host(analysis, std::move(*host), sending);
    return remote;
  }
  analysis.add_scope(Scope::NetworkOther);
  const std::string lower = ascii_lower(text);
  if (lower.size() >= 5 && lower.starts_with("file:")) {
    analysis.add_scope(Scope::FilesystemOutsideWorkspace);
    return false;
  }
  analysis.add_reason_owned("Zephalt couldn't read the host of " + std::string(text) + ".");
  return false;
}

void check_remote_target(CommandAnalysis& analysis, std::string_view text) {
  std::string_view part = text;
  if (const auto at = part.rfind('@'); at != std::string_view::npos) part = part.substr(at + 1);
  if (const auto colon = part.find(':'); colon != std::string_view::npos) part = part.substr(0, colon);
  if (auto host = normalize_host(part)) {
    classify_host(analysis, std::move(*host), true);
  } else {
    analysis.add_scope(Scope::NetworkOther);
  }
  analysis.add_scope(Scope::CloudModify);
}

}  // namespace zephalt::permissions::command
