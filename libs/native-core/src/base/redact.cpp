#include "zephalt/core/redact.hpp"
#include "zephalt/core/utf8.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <memory>
#include <mutex>

namespace zephalt::core {
namespace {

// The engine's \s is ASCII only ([\t\n\f\r ]). Where whitespace is what lets a rule match (before
// a bearer or basic credential, around an assignment's separator) the rules use every Unicode
// white-space character instead, so a non-ASCII space cannot hide a secret. Where whitespace ends
// a secret (URL user names and passwords, assignment values) the ASCII class is kept: a
// non-ASCII space then simply becomes part of what is replaced.
#define ZEP_WS "[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]"

struct RuleText {
  const char* pattern;
  const char* replacement;
};

// In table order. \b and \w are ASCII in the engine; every \b below stands before or after an ASCII
// word character, where the ASCII boundary is found wherever a Unicode one is (and also next to
// non-ASCII letters), so the rules only ever match more than with Unicode boundaries.
constexpr std::array<RuleText, 17> kRules{{
    // 1: a private-key block, up to the first end boundary or to the end of the text.
    {R"(-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----(?s:.)*?(?:-----END[^-]*-----|\z))", "[REDACTED]"},
    // 2: user name and password in a URL.
    {R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s:@]+:[^/\s@]+@)", "\\1[REDACTED]@"},
    // 3: a token used as a URL's user name.
    {R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s:@]{16,}@)", "\\1[REDACTED]@"},
    // 4: a bearer credential.
    {R"(((?i:bearer))" ZEP_WS R"(+)[A-Za-z0-9._~+/=\-]{8,})", "\\1[REDACTED]"},
    // 5: a basic authorisation, also inside quoted or escaped JSON.
    {R"(((?i:authorization)\\?["']?)" ZEP_WS R"(*[:=]?)" ZEP_WS R"(*(?:\\?["'])*)" ZEP_WS R"(*(?i:basic))" ZEP_WS
     R"(+)[A-Za-z0-9+/=]{8,})",
     "\\1[REDACTED]"},
    // 6: a JSON Web Token in compact form.
    {R"(\beyJ[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{5,})", "[REDACTED]"},
    // 7: a model provider's API key.
    {R"(\bsk-[A-Za-z0-9_\-]{16,})", "[REDACTED]"},
    // 8: a payment service's secret, publishable and restricted keys, live and test.
    {R"(\b(?:sk|pk|rk)_(?:live|test)_[A-Za-z0-9]{10,})", "[REDACTED]"},
    // 9: a code-hosting service's classic tokens and fine-grained personal tokens.
    {R"(\b(?:gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{40,}))", "[REDACTED]"},
    // 10: a second code-hosting service's personal access tokens.
    {R"(\bglpat-[A-Za-z0-9_\-]{20,})", "[REDACTED]"},
    // 11: a model hub's access tokens.
    {R"(\bhf_[A-Za-z0-9]{30,})", "[REDACTED]"},
    // 12: a package registry's access tokens: exactly 36 characters, what follows stays.
    {R"(\bnpm_[A-Za-z0-9]{36})", "[REDACTED]"},
    // 13: a cloud provider's long-term and temporary access key identifiers.
    {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "[REDACTED]"},
    // 14: a second cloud provider's API keys: exactly 35 characters, what follows stays.
    {R"(\bAIza[A-Za-z0-9_\-]{35})", "[REDACTED]"},
    // 15: a chat service's workspace tokens, one prefix per kind (six kinds).
    {R"(\bxox[bpares]-[A-Za-z0-9\-]{10,})", "[REDACTED]"},
    // 16: the same chat service's app-level tokens.
    {R"(\bxapp-[A-Za-z0-9\-]{10,})", "[REDACTED]"},
    // 17: an assignment to a secret-named key; the name, separator and opening quotes stay.
    {R"((?i)([\w.\-]*(?:key|token|secret|password|passwd|pwd|passphrase|credential|signature)\\?["']?)" ZEP_WS
     R"(*[:=])" ZEP_WS R"(*(?:\\?["'])*)[^\s"'\\,;}&]{6,})",
     "\\1[REDACTED]"},
}};

#undef ZEP_WS

struct CompiledTable {
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  std::vector<CompiledRedactionRule> rules;
  // All compiled patterns at once: one pass tells whether any rule can match at all.
  std::unique_ptr<re2::RE2::Set> any;
};

re2::RE2::Options rule_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  return options;
}

const CompiledTable& table() {
  static const CompiledTable compiled = [] {
    CompiledTable t;
    const re2::RE2::Options options = rule_options();
    auto set = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
    bool set_ok = true;
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      auto re = std::make_unique<re2::RE2>(kRules[i].pattern, options);
      if (!re->ok()) continue;
      t.rules.push_back({static_cast<int>(i + 1), re.get(), kRules[i].replacement});
      t.patterns.push_back(std::move(re));
      if (set->Add(kRules[i].pattern, nullptr) < 0) set_ok = false;
    }
    if (set_ok && set->Compile()) t.any = std::move(set);
    return t;
  }();
  return compiled;
}

// The rules (by place in `rules`) that match somewhere in the text, in one pass over it; every
// rule when the combined pass cannot answer (out of memory and the like).
std::vector<int> matching_rules(const CompiledTable& t, std::string_view text) {
  std::vector<int> all;
  if (t.any) {
    std::vector<int> hits;
    re2::RE2::Set::ErrorInfo info{};
    if (t.any->Match(text, &hits, &info)) return hits;
    if (info.kind == re2::RE2::Set::kNoError) return hits;  // nothing matches
  }
  all.resize(t.rules.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  return all;
}

bool contains(const std::vector<int>& hits, int index) {
  for (int h : hits)
    if (h == index) return true;
  return false;
}

}  // namespace

const std::vector<CompiledRedactionRule>& redaction_rules() { return table().rules; }

bool redact_in_place(std::string& text) {
  const CompiledTable& t = table();
  if (text.empty()) return false;
  // The patterns never match a byte that is not UTF-8, so such a byte inside a key block, a URL
  // password or a token would let the secret through: each one becomes U+FFFD first.
  bool changed = make_valid_utf8(text);
  // Each rule sees the result of the ones before it. A rule runs only when the combined pass
  // found it in the current text; after a replacement the text is new (a marker can make a new
  // word boundary or stand as an assignment's value), so the pass is made again.
  std::vector<int> hits = matching_rules(t, text);
  for (std::size_t i = 0; i < t.rules.size() && !hits.empty(); ++i) {
    if (!contains(hits, static_cast<int>(i))) continue;
    const CompiledRedactionRule& rule = t.rules[i];
    if (re2::RE2::GlobalReplace(&text, *rule.pattern,
                                re2::StringPiece(rule.replacement.data(), rule.replacement.size())) > 0) {
      changed = true;
      if (i + 1 < t.rules.size()) hits = matching_rules(t, text);
    }
  }
  return changed;
}

std::string redact(std::string text) {
  redact_in_place(text);
  return text;
}

}  // namespace zephalt::core
