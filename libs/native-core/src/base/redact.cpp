#include "zephalt/base/redact.hpp"
#include "zephalt/base/utf8.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdint>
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

// A rule's pattern is `flags`, then `kept` as group 1 when there is one, then `rest`. The
// replacement keeps group 1; its two halves are also compiled alone to find where it ends.
struct RuleText {
  const char* flags;
  const char* kept;  // null when the whole match is replaced
  const char* rest;
  const char* replacement;
};

// In table order. \b and \w are ASCII in the engine; every \b below stands before or after an ASCII
// word character, where the ASCII boundary is found wherever a Unicode one is (and also next to
// non-ASCII letters), so the rules only ever match more than with Unicode boundaries.
constexpr std::array<RuleText, 17> kRules{{
    // 1: a private-key block, up to the first end boundary or to the end of the text.
    {"", nullptr, R"(-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----(?s:.)*?(?:-----END[^-]*-----|\z))", "[REDACTED]"},
    // 2: user name and password in a URL.
    {"", R"([A-Za-z][A-Za-z0-9+.\-]*://)", R"([^/\s:@]+:[^/\s@]+@)", "\\1[REDACTED]@"},
    // 3: a token used as a URL's user name.
    {"", R"([A-Za-z][A-Za-z0-9+.\-]*://)", R"([^/\s:@]{16,}@)", "\\1[REDACTED]@"},
    // 4: a bearer credential.
    {"", R"((?i:bearer))" ZEP_WS "+", R"([A-Za-z0-9._~+/=\-]{8,})", "\\1[REDACTED]"},
    // 5: a basic authorisation, also inside quoted or escaped JSON.
    {"",
     R"((?i:authorization)\\?["']?)" ZEP_WS R"(*[:=]?)" ZEP_WS R"(*(?:\\?["'])*)" ZEP_WS R"(*(?i:basic))" ZEP_WS "+",
     R"([A-Za-z0-9+/=]{8,})", "\\1[REDACTED]"},
    // 6: a JSON Web Token in compact form.
    {"", nullptr, R"(\beyJ[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{5,})", "[REDACTED]"},
    // 7: a model provider's API key.
    {"", nullptr, R"(\bsk-[A-Za-z0-9_\-]{16,})", "[REDACTED]"},
    // 8: a payment service's secret, publishable and restricted keys, live and test.
    {"", nullptr, R"(\b(?:sk|pk|rk)_(?:live|test)_[A-Za-z0-9]{10,})", "[REDACTED]"},
    // 9: a code-hosting service's classic tokens and fine-grained personal tokens.
    {"", nullptr, R"(\b(?:gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{40,}))", "[REDACTED]"},
    // 10: a second code-hosting service's personal access tokens.
    {"", nullptr, R"(\bglpat-[A-Za-z0-9_\-]{20,})", "[REDACTED]"},
    // 11: a model hub's access tokens.
    {"", nullptr, R"(\bhf_[A-Za-z0-9]{30,})", "[REDACTED]"},
    // 12: a package registry's access tokens: exactly 36 characters, what follows stays.
    {"", nullptr, R"(\bnpm_[A-Za-z0-9]{36})", "[REDACTED]"},
    // 13: a cloud provider's long-term and temporary access key identifiers.
    {"", nullptr, R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "[REDACTED]"},
    // 14: a second cloud provider's API keys: exactly 35 characters, what follows stays.
    {"", nullptr, R"(\bAIza[A-Za-z0-9_\-]{35})", "[REDACTED]"},
    // 15: a chat service's workspace tokens, one prefix per kind (six kinds).
    {"", nullptr, R"(\bxox[bpares]-[A-Za-z0-9\-]{10,})", "[REDACTED]"},
    // 16: the same chat service's app-level tokens.
    {"", nullptr, R"(\bxapp-[A-Za-z0-9\-]{10,})", "[REDACTED]"},
    // 17: an assignment to a secret-named key; the name, separator and opening quotes stay.
    {"(?i)",
     R"([\w.\-]*(?:key|token|secret|password|passwd|pwd|passphrase|credential|signature)\\?["']?)" ZEP_WS
     R"(*[:=])" ZEP_WS R"(*(?:\\?["'])*)",
     R"([^\s"'\\,;}&]{6,})", "\\1[REDACTED]"},
}};

#undef ZEP_WS

// Which later rules a rule's replacement can make match, where that is known (as a set of rule
// numbers); after any other rule's replacement the combined pass is made again. A new match has to
// touch a marker: elsewhere the text and its neighbours are as they were, and the later rules look
// at no neighbour but through \b (rules 6 to 16).
// - 4 and 5 keep a keyword and white space and put the marker where a run of token characters
//   was, followed by a character that is neither a token nor a word character. No later rule can
//   hold "[" or "]" but 17, no token rule can start or end next to the marker where it could not
//   before, and an assignment's value (17) running into the marker held the whole token before.
// - 2 and 3 keep "scheme://" and end with "@" as before. No later rule but 17 can hold "[" or "]",
//   and none ends with "/". An assignment's value (17) running into the marker starts at the
//   latest after "//" and held all of "user:password@" (at least four characters) before, unless
//   that held a character a value cannot (key=ht://"user:pw@): only then may 17 newly match.
struct KnownExposure {
  int rule;
  std::uint32_t later;          // bit n-1 for rule n
  std::uint32_t later_if_held;  // also these when a replaced match held any of `held`
  const char* held;
};
// Besides ASCII white space (which no user name or password holds), what a value (17) cannot hold.
constexpr const char* kNotInValue = "\"'\\,;}&";
constexpr std::array<KnownExposure, 4> kKnownExposure{
    {{2, 0, 1u << 16, kNotInValue}, {3, 0, 1u << 16, kNotInValue}, {4, 0, 0, ""}, {5, 0, 0, ""}}};

std::string full_pattern(const RuleText& r) {
  std::string pattern = r.flags;
  if (r.kept != nullptr) pattern.append("(").append(r.kept).append(")");
  return pattern.append(r.rest);
}

// A compiled rule with what replacing its matches needs.
struct RuleEngine {
  std::unique_ptr<re2::RE2> pattern;
  int groups = 1;  // how many leading groups (the whole match first) the replacement reads
  // Which later rules a replacement can make match (KnownExposure), when that is known.
  bool exposure_known = false;
  std::uint32_t exposes = 0, exposes_if_held = 0;
  std::string_view held;
  // The kept group and the rest alone: where the group ends within a match is then found by the
  // automaton instead of a backtracking search (null when the rule keeps nothing).
  std::unique_ptr<re2::RE2> kept, rest;
};

struct CompiledTable {
  std::vector<RuleEngine> engines;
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
      const RuleText& text = kRules[i];
      const std::string pattern = full_pattern(text);
      RuleEngine engine;
      engine.pattern = std::make_unique<re2::RE2>(pattern, options);
      if (!engine.pattern->ok()) continue;
      engine.groups = re2::RE2::MaxSubmatch(text.replacement) + 1;
      for (const KnownExposure& known : kKnownExposure) {
        if (known.rule != static_cast<int>(i + 1)) continue;
        engine.exposure_known = true;
        engine.exposes = known.later;
        engine.exposes_if_held = known.later_if_held;
        engine.held = known.held;
      }
      if (text.kept != nullptr) {
        auto kept = std::make_unique<re2::RE2>(std::string(text.flags) + text.kept, options);
        auto rest = std::make_unique<re2::RE2>(std::string(text.flags) + text.rest, options);
        if (kept->ok() && rest->ok()) engine.kept = std::move(kept), engine.rest = std::move(rest);
      }
      t.rules.push_back({static_cast<int>(i + 1), engine.pattern.get(), text.replacement});
      if (set->Add(pattern, nullptr) < 0) set_ok = false;
      t.engines.push_back(std::move(engine));
    }
    if (set_ok && set->Compile()) t.any = std::move(set);
    return t;
  }();
  return compiled;
}

// The rules (by place in `rules`) that match somewhere in the text, in one pass over it; every
// rule when the combined pass cannot answer (out of memory and the like).
void matching_rules(const CompiledTable& t, std::string_view text, std::vector<int>& hits) {
  if (t.any) {
    re2::RE2::Set::ErrorInfo info{};
    if (t.any->Match(text, &hits, &info) || info.kind == re2::RE2::Set::kNoError) return;
  }
  hits.resize(t.rules.size());
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i] = static_cast<int>(i);
}

// Whether any rule may match: the same pass, stopping at the first match and not telling which.
bool any_rule_may_match(const CompiledTable& t, std::string_view text) {
  if (!t.any) return true;
  re2::RE2::Set::ErrorInfo info{};
  return t.any->Match(text, nullptr, &info) || info.kind != re2::RE2::Set::kNoError;
}

// Fills vec[0..groups) for the match text[start, end) as the unanchored search would. Of all ways
// to match from `start`, the one of highest priority ends at `end`, so it is the highest-priority
// way among those that end there: an anchored search over the match alone gives the same groups.
// When the rule keeps a leading group, that way is usually the kept part's own highest-priority
// match from `start` followed by the rest up to `end`; both checks run on the automaton.
bool match_groups(const std::string& text, std::size_t start, std::size_t end, const RuleEngine& engine,
                  re2::StringPiece* vec) {
  vec[0] = re2::StringPiece(text.data() + start, end - start);
  if (engine.groups == 1) return true;
  if (engine.kept && engine.groups == 2) {
    re2::StringPiece kept;
    if (engine.kept->Match(text, start, end, re2::RE2::ANCHOR_START, &kept, 1)) {
      const auto kept_end = static_cast<std::size_t>(kept.data() - text.data()) + kept.size();
      if (engine.rest->Match(text, kept_end, end, re2::RE2::ANCHOR_BOTH, nullptr, 0)) {
        vec[1] = kept;
        return true;
      }
    }
  }
  return engine.pattern->Match(text, start, end, re2::RE2::ANCHOR_BOTH, vec, engine.groups);
}

// Replaces every match of the rule as RE2::GlobalReplace does (the same matches, the same
// rewrite), cheaper: each match's bounds come from the automaton, and the groups the replacement
// reads come from that match alone. True when anything was replaced; `held` is set when a
// replaced match held one of the rule's `held` characters (or may have).
bool replace_all(std::string& text, const RuleEngine& engine, std::string_view rewrite, bool& held) {
  constexpr int kMaxGroups = 10;  // \0 to \9
  std::array<re2::StringPiece, kMaxGroups> vec;
  const re2::RE2& re = *engine.pattern;
  const re2::StringPiece rewrite_piece(rewrite.data(), rewrite.size());
  std::string out;
  std::size_t p = 0;
  bool replaced = false;
  while (p <= text.size()) {
    re2::StringPiece whole;
    if (!re.Match(text, p, text.size(), re2::RE2::UNANCHORED, &whole, 1)) break;
    const auto start = static_cast<std::size_t>(whole.data() - text.data());
    const std::size_t end = start + whole.size();
    // An empty match needs the library's own stepping rules; no rule has one.
    if (whole.empty() || engine.groups > kMaxGroups || !match_groups(text, start, end, engine, vec.data())) {
      held = true;
      return re2::RE2::GlobalReplace(&text, re, rewrite_piece) > 0;
    }
    if (!engine.held.empty() &&
        std::string_view(whole.data(), whole.size()).find_first_of(engine.held) != std::string_view::npos)
      held = true;
    if (!replaced) out.reserve(text.size() + rewrite.size());
    out.append(text, p, start - p);
    re.Rewrite(&out, rewrite_piece, vec.data(), engine.groups);
    p = end;
    replaced = true;
  }
  if (!replaced) return false;
  if (p < text.size()) out.append(text, p);
  text.swap(out);
  return true;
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
  // word boundary or stand as an assignment's value), so the pass is made again, or the rules the
  // replacement is known to be able to expose are added.
  std::vector<int> hits;
  matching_rules(t, text, hits);
  for (std::size_t i = 0; i < t.rules.size() && !hits.empty(); ++i) {
    if (!contains(hits, static_cast<int>(i))) continue;
    const RuleEngine& engine = t.engines[i];
    bool held = false;
    if (!replace_all(text, engine, t.rules[i].replacement, held)) continue;
    changed = true;
    if (i + 1 == t.rules.size()) break;
    if (engine.exposure_known) {
      // The later rules found before still may match; add the ones the markers can expose.
      const std::uint32_t exposes = engine.exposes | (held ? engine.exposes_if_held : 0u);
      for (std::size_t k = i + 1; k < t.rules.size(); ++k) {
        const bool exposed = ((exposes >> (t.rules[k].number - 1)) & 1u) != 0;
        if (exposed && !contains(hits, static_cast<int>(k))) hits.push_back(static_cast<int>(k));
      }
    } else if (any_rule_may_match(t, text)) {
      matching_rules(t, text, hits);
    } else {
      // Usually nothing matches any more: a pass that stops at the first match says so.
      hits.clear();
    }
  }
  return changed;
}

std::string redact(std::string text) {
  redact_in_place(text);
  return text;
}

}  // namespace zephalt::core
