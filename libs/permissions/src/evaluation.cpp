/*
 * Turns an assessed action into one allow, ask or deny answer with a sentence for the user.
 * decide_scopes settles each scope on its own from the mode, the Custom profile's rules and the
 * grants, then tightens the results if the action is opaque. combine_decisions takes the strictest
 * level found and builds the reason from the decisions at that level. The inputs are only read, so
 * the same inputs and time give the same answer.
 */
#include "zephalt/permissions/evaluation.hpp"

#include <algorithm>

#include "text.hpp"

namespace zephalt::permissions {
namespace {

using namespace std::string_literals;

constexpr std::string_view kOpen = "\u201C";
constexpr std::string_view kClose = "\u201D";

ScopeDecision decision(DecisionOrigin origin, RuleEffect level, Scope scope,
                       std::optional<std::string> profile_name = std::nullopt) {
  return ScopeDecision{origin, std::move(profile_name), level, scope};
}

// Works by number, so the values of Effect must match those of the same names in RuleEffect.
// Reordering either enum would silently change decisions.
RuleEffect level_of(Effect effect) { return static_cast<RuleEffect>(static_cast<std::uint8_t>(effect)); }

// The order of steps is the policy: blocking profile rules, then Plan mode, then allow rules, then
// reasons to ask, and last a standing grant. The first step that returns wins, so moving one
// changes which source overrides which.
ScopeDecision decide_scope(const PolicyInputs& in, Scope scope, std::span<const PermissionRule> grant_rules) {
  const ActionAssessment& a = in.assessment;
  const PermissionProfile* profile = in.profile;
  const auto grant_found = [&] { return find_matching_grant(scope, a, in.action, in.grants, in.now_ms); };

  if (in.mode == PermissionMode::Custom) {
    // Without its profile a Custom thread has no rules to go by, so it is denied instead of
    // falling back to the mode's defaults.
    if (profile == nullptr) return decision(DecisionOrigin::ProfileUnavailable, RuleEffect::Deny, scope);
    // Never is searched through all rules before Deny, so rule order can't let a Deny hide a
    // Never. Any result but NoMatch is enough to block, while allowing below needs a full Match:
    // an uncertain match counts against the action in both cases.
    for (RuleEffect strict : {RuleEffect::Never, RuleEffect::Deny}) {
      for (const PermissionRule& rule : profile->rules) {
        if (rule.effect == strict && rule_matches(rule, scope, a) != RuleMatch::NoMatch) {
          return decision(DecisionOrigin::ProfileRule, strict, scope, profile->name);
        }
      }
    }
  }

  // Each case returns, so rule grants and allow rules are never reached in Plan mode. A standing
  // grant can lift an Ask here, but not the denial of a scope that changes things.
  if (in.mode == PermissionMode::Plan) {
    switch (scope) {
      case Scope::FilesystemRead:
      case Scope::GitRead:
      case Scope::TerminalReadOnly:
        return decision(DecisionOrigin::Mode, RuleEffect::Allow, scope);
      case Scope::FilesystemOutsideWorkspace:
      case Scope::NetworkDocs:
      case Scope::NetworkOther:
      case Scope::BrowserNavigate:
      case Scope::CredentialsAccess:
        return grant_found() ? decision(DecisionOrigin::StandingGrant, RuleEffect::Allow, scope)
                             : decision(DecisionOrigin::Mode, RuleEffect::Ask, scope);
      default:
        return decision(DecisionOrigin::PlanReadOnly, RuleEffect::Deny, scope);
    }
  }

  const bool outside_computer = is_outside_computer(scope);
  const bool auto_asks = in.mode == PermissionMode::Auto && is_never_grantable(scope);
  const bool custom = in.mode == PermissionMode::Custom && profile != nullptr;

  // An opaque action skips the allow rules, since a rule can only vouch for what was recognised.
  // So does a scope that Auto mode must ask about.
  if (!auto_asks && !a.opaque) {
    const auto qualifies = [&](const PermissionRule& rule) {
      if (rule.effect != RuleEffect::Allow || rule_matches(rule, scope, a) != RuleMatch::Match) return false;
      // For a scope that reaches outside the computer, a rule without a matcher, or with a blank
      // one, would allow everything in that scope, so it doesn't qualify.
      return !outside_computer || (rule.matcher && !detail::trim_unicode(*rule.matcher).empty());
    };
    if (custom) {
      for (const PermissionRule& rule : profile->rules) {
        if (qualifies(rule)) return decision(DecisionOrigin::ProfileRule, RuleEffect::Allow, scope, profile->name);
      }
    }
    // A rule grant never reaches a request that can't be granted (a secret, Git data) or a scope no
    // grant may allow.
    if (!a.not_grantable && !is_never_grantable(scope)) {
      for (const PermissionRule& rule : grant_rules) {
        if (qualifies(rule)) return decision(DecisionOrigin::RuleGrant, RuleEffect::Allow, scope);
      }
    }
  }

  // An Ask is held back instead of returned, because a standing grant may still turn it into an
  // Allow at the end. A profile's Ask rule is looked for first, so it supplies the reason ahead of
  // the general ones.
  std::optional<ScopeDecision> pending;
  if (custom) {
    for (const PermissionRule& rule : profile->rules) {
      if (rule.effect == RuleEffect::Ask && rule_matches(rule, scope, a) != RuleMatch::NoMatch) {
        pending = decision(DecisionOrigin::ProfileRule, RuleEffect::Ask, scope, profile->name);
        break;
      }
    }
  }
  if (!pending) {
    if (outside_computer) {
      pending = decision(DecisionOrigin::LeavesComputer, RuleEffect::Ask, scope);
    } else if (auto_asks) {
      pending = decision(DecisionOrigin::AutoAlwaysAsks, RuleEffect::Ask, scope);
    } else {
      const Effect effect = default_effect(in.mode, scope);
      // Only an Ask goes on to the grant check. A mode that denies returns here, so a standing
      // grant can't override it.
      if (effect != Effect::Ask) return decision(DecisionOrigin::Mode, level_of(effect), scope);
      pending = decision(DecisionOrigin::Mode, RuleEffect::Ask, scope);
    }
  }
  if (grant_found()) return decision(DecisionOrigin::StandingGrant, RuleEffect::Allow, scope);
  return *pending;
}

// Joins the labels for a sentence: A, B and C give "A, b and c", with later ones starting in lower
// case. Only neighbouring repeats are dropped, so equal labels further apart both appear.
std::string label_text(const std::vector<const ScopeDecision*>& chosen) {
  std::vector<std::string_view> labels;
  for (const ScopeDecision* d : chosen) {
    const std::string_view label = scope_label(d->scope);
    if (labels.empty() || labels.back() != label) labels.push_back(label);
  }
  if (labels.empty()) return "This action";
  std::string out(labels[0]);
  for (std::size_t i = 1; i < labels.size(); ++i) {
    out += i + 1 == labels.size() ? " and " : ", ";
    out += lowercase_first(labels[i]);
  }
  return out;
}

std::string reason_sentence(RuleEffect level, const std::vector<const ScopeDecision*>& chosen,
                            const std::vector<ScopeDecision>& all, PermissionMode mode) {
  const std::string label = label_text(chosen);
  const std::string lowered = lowercase_first(label);
  const std::string mode_name(display_name(mode));
  const auto quoted = [](const ScopeDecision& d) {
    return std::string(kOpen) + d.profile_name.value_or("") + std::string(kClose);
  };
  const ScopeDecision* first = chosen.empty() ? nullptr : chosen.front();
  const auto first_is = [&](DecisionOrigin origin) { return first != nullptr && first->origin == origin; };

  switch (level) {
    case RuleEffect::Allow: {
      // Allow is the level only when no decision is stricter, so the whole list is searched. The
      // most specific source is named first: an approval, then a rule, then the profile, and the
      // mode if none of them applied.
      const auto any = [&](DecisionOrigin origin) {
        return std::ranges::any_of(all, [&](const ScopeDecision& d) { return d.origin == origin; });
      };
      if (any(DecisionOrigin::StandingGrant)) return "Allowed by an approval you gave earlier.";
      if (any(DecisionOrigin::RuleGrant)) return "Allowed by one of your rules.";
      for (const ScopeDecision& d : all) {
        if (d.origin == DecisionOrigin::ProfileRule) return "Allowed by the " + quoted(d) + " profile.";
      }
      return "Allowed in " + mode_name + " mode.";
    }
    case RuleEffect::Ask: {
      // Starts from the first decision but prefers one whose origin forces the question in spite
      // of the mode. Otherwise the sentence could blame the mode for an Ask that another mode
      // wouldn't remove.
      const ScopeDecision* pick = first;
      for (const ScopeDecision* d : chosen) {
        if (d->origin == DecisionOrigin::AutoAlwaysAsks || d->origin == DecisionOrigin::LeavesComputer ||
            d->origin == DecisionOrigin::NotFullyChecked) {
          pick = d;
          break;
        }
      }
      const DecisionOrigin origin = pick ? pick->origin : DecisionOrigin::Mode;
      if (origin == DecisionOrigin::ProfileRule)
        return "The " + quoted(*pick) + " profile asks before " + lowered + ".";
      if (origin == DecisionOrigin::AutoAlwaysAsks) return label + " always needs your approval, even in Auto mode.";
      if (origin == DecisionOrigin::LeavesComputer) {
        return label + " affects things outside this computer, so it always needs your approval.";
      }
      if (origin == DecisionOrigin::NotFullyChecked) {
        return "Zephalt couldn't fully check this action, so it needs your approval even in " + mode_name + " mode.";
      }
      return label + " needs your approval in " + mode_name + " mode.";
    }
    case RuleEffect::Deny:
    case RuleEffect::Never:
      // combine_decisions removes this origin when another decision shares the level, so it comes
      // first only when nothing more direct explains the block.
      if (first_is(DecisionOrigin::ProfileBlocksUnchecked)) {
        return "Blocked by the " + quoted(*first) +
               " profile: Zephalt couldn't fully check this action, so it can't rule out " + lowered +
               ", which the profile doesn't allow.";
      }
      if (level == RuleEffect::Never) {
        if (first_is(DecisionOrigin::ProfileRule)) {
          return "Blocked by the " + quoted(*first) + " profile: " + lowered +
                 " is set to Never and can't be approved.";
        }
        return label + " is never allowed.";
      }
      if (first_is(DecisionOrigin::ProfileRule))
        return "Denied by the " + quoted(*first) + " profile: " + lowered + ".";
      if (first_is(DecisionOrigin::PlanReadOnly)) {
        return "Plan mode is read-only: " + lowered + " isn't allowed. Switch the thread to Approve to make changes.";
      }
      if (first_is(DecisionOrigin::ProfileUnavailable)) {
        return "This thread uses a Custom profile Zephalt couldn't load, so the request is denied.";
      }
      return label + " isn't allowed in " + mode_name + " mode.";
  }
  return label + " needs your approval in " + mode_name + " mode.";
}

}  // namespace

std::vector<ScopeDecision> decide_scopes(const PolicyInputs& in) {
  // Gathers the rules of all grants once, as of in.now_ms, so that every scope is judged against
  // the same set.
  std::vector<PermissionRule> grant_rules;
  for (const PermissionGrant& grant : in.grants) {
    auto rules = rule_grant_rules(grant, in.now_ms);
    grant_rules.insert(grant_rules.end(), rules.begin(), rules.end());
  }
  std::vector<ScopeDecision> decisions;
  for (Scope scope : in.assessment.scopes) decisions.push_back(decide_scope(in, scope, grant_rules));

  if (in.assessment.opaque) {
    // This also undoes an Allow from a standing grant: the grant covers the scopes that were
    // found, but an opaque action may do more. Ask, Deny and Never stay as they are.
    for (ScopeDecision& d : decisions) {
      if (d.level == RuleEffect::Allow) d = decision(DecisionOrigin::NotFullyChecked, RuleEffect::Ask, d.scope);
    }
    if (in.profile != nullptr && in.mode == PermissionMode::Custom) {
      // The unseen part could fall under any blocking rule, so each one is added whatever its
      // matcher or scope. One Deny rule is therefore enough to deny an opaque action whose own
      // scopes would only ask.
      for (const PermissionRule& rule : in.profile->rules) {
        if (rule.effect == RuleEffect::Deny || rule.effect == RuleEffect::Never) {
          decisions.push_back(
              decision(DecisionOrigin::ProfileBlocksUnchecked, rule.effect, rule.scope, in.profile->name));
        }
      }
    }
  }
  return decisions;
}

PolicyDecision combine_decisions(const std::vector<ScopeDecision>& decisions, const ActionAssessment& assessment,
                                 PermissionMode mode) {
  // With no decisions the answer stays Ask, so an action for which no scope was found is not
  // allowed by default.
  RuleEffect level = RuleEffect::Ask;
  if (!decisions.empty()) {
    // Needs RuleEffect to be ordered from Allow through Ask and Deny to Never, so that the largest
    // value is the strictest.
    level = std::ranges::max(decisions, {}, &ScopeDecision::level).level;
  }
  PolicyDecision out;
  // Effect has no separate Never here, so Deny and Never both come out as Deny. The difference
  // survives only in the reason text.
  out.effect = level == RuleEffect::Allow ? Effect::Allow : level == RuleEffect::Ask ? Effect::Ask : Effect::Deny;
  out.approvable = level == RuleEffect::Ask;
  out.scopes = assessment.scopes;
  // std::unique drops only neighbouring repeats, so the scopes must be sorted first.
  std::ranges::sort(out.scopes);
  out.scopes.erase(std::unique(out.scopes.begin(), out.scopes.end()), out.scopes.end());

  // Holds pointers into decisions, which must stay unchanged until the reason is built.
  std::vector<const ScopeDecision*> chosen;
  for (const ScopeDecision& d : decisions) {
    if (d.level == level) chosen.push_back(&d);
  }
  std::ranges::stable_partition(
      chosen, [](const ScopeDecision* d) { return d->origin != DecisionOrigin::ProfileBlocksUnchecked; });
  // A decision about a scope that was really found explains more than a rule that merely couldn't
  // be ruled out. The latter are dropped if both kinds share the level, and kept if they are all
  // there is.
  if (std::ranges::any_of(chosen,
                          [](const ScopeDecision* d) { return d->origin != DecisionOrigin::ProfileBlocksUnchecked; })) {
    std::erase_if(chosen, [](const ScopeDecision* d) { return d->origin == DecisionOrigin::ProfileBlocksUnchecked; });
  }

  std::string reason = reason_sentence(level, chosen, decisions, mode);
  // At most two assessment reasons follow the policy sentence. The cut to kMaxReasonChars comes
  // last, so a long text loses its end and not the decision at its start.
  for (std::size_t i = 0; i < assessment.reasons.size() && i < 2; ++i) {
    reason += ' ';
    reason += assessment.reasons[i];
  }
  out.reason = std::string(detail::first_chars(reason, kMaxReasonChars));
  return out;
}

PolicyDecision decide_policy(const PolicyInputs& in) {
  return combine_decisions(decide_scopes(in), in.assessment, in.mode);
}

}  // namespace zephalt::permissions
