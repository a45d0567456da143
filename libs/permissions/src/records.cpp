/*
 * Converts permission records to and from JSON. A read goes through layers: from_json parses the
 * text, the record's reader has collect line its members up in slots, and small field readers
 * check each slot and copy its value out. Errors travel up as plain strings, often gaining the
 * key's name on the way, until read_text_with turns them into a core error. The first failure ends
 * the read, so no half-filled record comes back. Writers build objects in a fixed key order with
 * the same keys the readers look for.
 */
#include "zephalt/permissions/records.hpp"

#include <array>
#include <span>

#include "json_read.hpp"
#include "zephalt/base/json_text.hpp"

namespace zephalt::permissions {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The order is a contract: a name's position must equal the index of its alternative in the
// ActionKind variant and its case number in read_kind_fields. For example, "git" is at 5, and case
// 5 builds a GitAction.
constexpr std::array<std::string_view, 10> kKindNames{"file_read",       "file_write", "file_delete", "command",
                                                      "package_install", "git",        "network",     "browser",
                                                      "deploy",          "tool"};

// A missing value is written as an explicit null, so the key stays in the object.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

template <typename E>
ordered_json name_list(const std::vector<E>& values) {
  ordered_json out = ordered_json::array();
  for (E value : values) out.push_back(std::string(enum_name(value)));
  return out;
}

// ---- reading -------------------------------------------------------------------------------

template <typename T>
using Read = std::expected<T, std::string>;

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// The members of a record found by key (any order, unknown keys skipped) or by position (the array
// form, which must hold exactly one value per field). `skip` values at the front of an array are
// not fields (the kind's name).
template <std::size_t N>
Read<std::array<const json*, N>> collect(const json& value, std::string_view record,
                                         const std::array<std::string_view, N>& keys, std::size_t skip = 0,
                                         std::string_view ignored_key = {}) {
  // A slot left null means the key was absent. The others point into value, so it must outlive
  // them.
  std::array<const json*, N> slots{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // An empty ignored_key turns this test off, so even an empty key in the object goes on to
      // the comparison below.
      if (!ignored_key.empty() && it.key() == ignored_key) continue;
      for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == it.key()) slots[i] = &it.value();
      }
    }
    return slots;
  }
  if (value.is_array()) {
    // With skip at 1 and two fields, ["git", 0, null] has the required three elements. Optional
    // fields count too: in the array form they need a null in their place.
    if (value.size() != N + skip) {
      // Only fields are counted in the message. The subtraction is capped at the array's size
      // because the type is unsigned: ["git"] with skip 1 reports 0 found.
      return std::unexpected(std::string(record) + " is an array of " + std::to_string(N) + " values, found " +
                             std::to_string(value.size() - std::min<std::size_t>(skip, value.size())));
    }
    for (std::size_t i = 0; i < N; ++i) slots[i] = &value[skip + i];
    return slots;
  }
  return std::unexpected(std::string(record) + " must be an object or an array, found " +
                         std::string(detail::json_type_text(value)));
}

// Rejects only an absent key. A JSON null is a real value and gets through, to be refused by the
// caller's own type check.
Read<const json*> required(const json* v, std::string_view key) {
  if (v == nullptr) return std::unexpected("missing key " + quoted(key));
  return v;
}

// Reports the type that was found, not the value itself.
std::string wrong_type(std::string_view key, std::string_view expected, const json& v) {
  return "invalid value for " + quoted(key) + ": expected " + std::string(expected) + ", found " +
         std::string(detail::json_type_text(v));
}

Read<std::string> read_text(const json* v, std::string_view key) {
  // This check has to come first, as v is dereferenced right after it. The other readers of
  // required fields follow the same order.
  auto present = required(v, key);
  if (!present) return std::unexpected(present.error());
  if (!v->is_string()) return std::unexpected(wrong_type(key, "a string", *v));
  return v->get<std::string>();
}

// An absent key and a null both read as no value, while an empty string is kept as a value.
Read<std::optional<std::string>> read_optional_text(const json* v, std::string_view key) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(key, "a string or null", *v));
  return std::optional<std::string>(v->get<std::string>());
}

Read<std::vector<std::string>> read_text_list(const json* v, std::string_view key) {
  auto present = required(v, key);
  if (!present) return std::unexpected(present.error());
  if (!v->is_array()) return std::unexpected(wrong_type(key, "an array of strings", *v));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const json& item : *v) {
    // One wrong element fails the whole list, and the message gives that element's type: for ["a",
    // 1] it describes the 1, not the array.
    if (!item.is_string()) return std::unexpected(wrong_type(key, "an array of strings", item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Read<bool> read_bool(const json* v, std::string_view key) {
  auto present = required(v, key);
  if (!present) return std::unexpected(present.error());
  // Nothing is converted: 0, 1 and "true" are all refused.
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, "a boolean", *v));
  return v->get<bool>();
}

template <typename E>
Read<E> read_enum(const json* v, std::string_view key) {
  auto present = required(v, key);
  if (!present) return std::unexpected(present.error());
  auto value = name_from_value<E>(*v);
  // The inner error doesn't know which field it came from, so the key is added here.
  if (!value) return std::unexpected("invalid value for " + quoted(key) + ": " + value.error());
  return *value;
}

// Reads a bare list, with no key to put in its errors, so it serves both a whole document and the
// overload below. An empty array gives an empty list.
template <typename E>
Read<std::vector<E>> read_enum_list(const json& v) {
  if (!v.is_array())
    return std::unexpected("expected an array of names, found " + std::string(detail::json_type_text(v)));
  std::vector<E> out;
  out.reserve(v.size());
  for (const json& item : v) {
    auto value = name_from_value<E>(item);
    if (!value) return std::unexpected(value.error());
    out.push_back(*value);
  }
  return out;
}

template <typename E>
Read<std::vector<E>> read_enum_list(const json* v, std::string_view key) {
  auto present = required(v, key);
  if (!present) return std::unexpected(present.error());
  auto list = read_enum_list<E>(*v);
  if (!list) return std::unexpected("invalid value for " + quoted(key) + ": " + list.error());
  return list;
}

// The operation of a git action: a name, or its position 0 to 9.
Read<GitOperation> read_git_operation(const json* v) {
  constexpr std::string_view key = "operation";
  auto present = required(v, key);
  if (!present) return std::unexpected(present.error());
  // nlohmann stores a parsed integer without a minus sign as unsigned, so 5 comes this way, while
  // -1 and 2.0 fall through to the number check below.
  if (v->is_number_unsigned()) {
    const auto position = v->get<std::uint64_t>();
    // The range is tested before the cast, so no position outside the enum becomes a GitOperation.
    // The 10 in the message is plain text and must be kept in step with enum_count.
    if (position >= enum_count<GitOperation>) {
      return std::unexpected("invalid value for \"operation\": the position must be below 10, found " +
                             std::to_string(position));
    }
    return static_cast<GitOperation>(position);
  }
  // Stops the remaining numbers here, so that the error mentions both accepted forms.
  if (v->is_number()) return std::unexpected(wrong_type(key, "a name or a position from 0 to 9", *v));
  return read_enum<GitOperation>(v, key);
}

// Evaluates expr once, returns its error from the enclosing function or declares var with the
// moved-out value. It expands to several statements and also declares var_read, so it can't be the
// body of an if without braces, and each var must be new in its scope.
#define ZEP_READ(var, expr)                                    \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)

// Here value is the whole action, still including its kind, and kind is a position in kKindNames.
// For the array form skip is 1, which steps over the name; for an object it is 0.
Read<ActionKind> read_kind_fields(std::size_t kind, const json& value, std::size_t skip) {
  auto one = [&](std::string_view key) { return collect<1>(value, "ActionKind", {key}, skip, "kind"); };
  switch (kind) {
    case 0:
    case 1:
    case 2: {
      // Each case has its own braces because ZEP_READ declares variables: f can then be declared
      // again in the next case, and no jump crosses an initialisation.
      ZEP_READ(f, one("path"));
      ZEP_READ(path, read_text(f[0], "path"));
      // The three file kinds have the same single field and differ only in the type built from it.
      if (kind == 0) return FileReadAction{std::move(path)};
      if (kind == 1) return FileWriteAction{std::move(path)};
      return FileDeleteAction{std::move(path)};
    }
    case 3: {
      ZEP_READ(f, (collect<3>(value, "ActionKind", {"command", "argv", "cwd"}, skip, "kind")));
      ZEP_READ(command, read_text(f[0], "command"));
      ZEP_READ(argv, read_text_list(f[1], "argv"));
      ZEP_READ(cwd, read_text(f[2], "cwd"));
      return CommandAction{std::move(command), std::move(argv), std::move(cwd)};
    }
    case 4: {
      ZEP_READ(f, (collect<2>(value, "ActionKind", {"manager", "packages"}, skip, "kind")));
      ZEP_READ(manager, read_text(f[0], "manager"));
      ZEP_READ(packages, read_text_list(f[1], "packages"));
      return PackageInstallAction{std::move(manager), std::move(packages)};
    }
    case 5: {
      ZEP_READ(f, (collect<2>(value, "ActionKind", {"operation", "remote"}, skip, "kind")));
      // The operation has its own reader because it may be a number as well as a name.
      ZEP_READ(operation, read_git_operation(f[0]));
      ZEP_READ(remote, read_optional_text(f[1], "remote"));
      return GitAction{operation, std::move(remote)};
    }
    case 6: {
      ZEP_READ(f, (collect<2>(value, "ActionKind", {"host", "url"}, skip, "kind")));
      ZEP_READ(host, read_text(f[0], "host"));
      ZEP_READ(url, read_optional_text(f[1], "url"));
      return NetworkAction{std::move(host), std::move(url)};
    }
    case 7: {
      ZEP_READ(f, (collect<2>(value, "ActionKind", {"action", "url"}, skip, "kind")));
      ZEP_READ(action, read_text(f[0], "action"));
      ZEP_READ(url, read_optional_text(f[1], "url"));
      return BrowserAction{std::move(action), std::move(url)};
    }
    case 8: {
      ZEP_READ(f, one("target"));
      ZEP_READ(target, read_text(f[0], "target"));
      return DeployAction{std::move(target)};
    }
    // Takes position 9, "tool", and would also take a name added to kKindNames without a case of
    // its own. The default also means that every path returns.
    default: {
      ZEP_READ(f, (collect<2>(value, "ActionKind", {"tool", "inputSummary"}, skip, "kind")));
      ZEP_READ(tool, read_text(f[0], "tool"));
      ZEP_READ(input_summary, read_text(f[1], "inputSummary"));
      return ToolAction{std::move(tool), std::move(input_summary)};
    }
  }
}

// Finds the kind first, since it decides which fields to expect, then passes the same value on.
// From ["file_read", "a.txt"] the tag is element 0 and skip is 1, so the path is taken from
// element 1.
Read<ActionKind> read_action_kind(const json& value) {
  const json* tag = nullptr;
  std::size_t skip = 0;
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it == value.end()) return std::unexpected("missing key \"kind\"");
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected("ActionKind array is empty; its first value is the kind");
    tag = &value[0];
    skip = 1;
  } else {
    return std::unexpected("ActionKind must be an object or an array, found " +
                           std::string(detail::json_type_text(value)));
  }
  if (!tag->is_string()) return std::unexpected(wrong_type("kind", "a string", *tag));
  // A reference into value, not a copy; it is still needed for the error text after the loop.
  const auto& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return read_kind_fields(i, value, skip);
  }
  std::string text = "unrecognised kind \"" + name + "\", expected one of ";
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (i) text += ", ";
    text += quoted(kKindNames[i]);
  }
  return std::unexpected(text);
}

// Reads the action as a field of a larger record and puts that field's key in front of the inner
// error.
Read<ActionKind> read_action_kind(const json* v) {
  auto present = required(v, "action");
  if (!present) return std::unexpected(present.error());
  auto kind = read_action_kind(*v);
  if (!kind) return std::unexpected("invalid value for \"action\": " + kind.error());
  return kind;
}

Read<NormalizedAction> read_normalized_action(const json& value) {
  // The order of the keys is also the order of the array form, so moving one changes which element
  // each field is read from. This holds for every collect call.
  ZEP_READ(f, (collect<7>(value, "NormalizedAction",
                          {"id", "threadId", "workspaceId", "providerId", "action", "summary", "requestedAt"})));
  NormalizedAction out;
  ZEP_READ(id, read_text(f[0], "id"));
  ZEP_READ(thread_id, read_text(f[1], "threadId"));
  ZEP_READ(workspace_id, read_text(f[2], "workspaceId"));
  ZEP_READ(provider_id, read_text(f[3], "providerId"));
  // The nested action is read independently, so it may be an array inside an object or the
  // reverse.
  ZEP_READ(action, read_action_kind(f[4]));
  ZEP_READ(summary, read_text(f[5], "summary"));
  ZEP_READ(requested_at, read_text(f[6], "requestedAt"));
  return NormalizedAction{std::move(id),     std::move(thread_id), std::move(workspace_id), std::move(provider_id),
                          std::move(action), std::move(summary),   std::move(requested_at)};
}

// No field is optional here: a missing or null reason or approvable is an error rather than a
// default.
Read<PolicyDecision> read_policy_decision(const json& value) {
  ZEP_READ(f, (collect<4>(value, "PolicyDecision", {"effect", "scopes", "reason", "approvable"})));
  ZEP_READ(effect, read_enum<Effect>(f[0], "effect"));
  ZEP_READ(scopes, read_enum_list<Scope>(f[1], "scopes"));
  ZEP_READ(reason, read_text(f[2], "reason"));
  ZEP_READ(approvable, read_bool(f[3], "approvable"));
  return PolicyDecision{effect, std::move(scopes), std::move(reason), approvable};
}

Read<PermissionRule> read_permission_rule(const json& value) {
  ZEP_READ(f, (collect<3>(value, "PermissionRule", {"scope", "effect", "matcher"})));
  ZEP_READ(scope, read_enum<Scope>(f[0], "scope"));
  ZEP_READ(effect, read_enum<RuleEffect>(f[1], "effect"));
  // In an object the matcher may be left out. In an array it can't: two values fail the count of
  // three, so the last must be null.
  ZEP_READ(matcher, read_optional_text(f[2], "matcher"));
  return PermissionRule{scope, effect, std::move(matcher)};
}

Read<PermissionSettings> read_permission_settings(const json& value) {
  ZEP_READ(f, (collect<2>(value, "PermissionSettings", {"defaultMode", "defaultProfileId"})));
  ZEP_READ(mode, read_enum<PermissionMode>(f[0], "defaultMode"));
  ZEP_READ(profile, read_optional_text(f[1], "defaultProfileId"));
  return PermissionSettings{mode, std::move(profile)};
}

// Since all three names are optional, {} reads as an empty context, yet [] is refused because the
// array form needs three values.
Read<ApprovalContext> read_approval_context(const json& value) {
  ZEP_READ(f, (collect<3>(value, "ApprovalContext", {"threadName", "workspaceName", "providerName"})));
  ZEP_READ(thread, read_optional_text(f[0], "threadName"));
  ZEP_READ(workspace, read_optional_text(f[1], "workspaceName"));
  ZEP_READ(provider, read_optional_text(f[2], "providerName"));
  return ApprovalContext{std::move(thread), std::move(workspace), std::move(provider)};
}

Read<std::vector<PermissionRule>> read_rule_list(const json& value) {
  if (!value.is_array())
    return std::unexpected("expected an array of rules, found " + std::string(detail::json_type_text(value)));
  std::vector<PermissionRule> out;
  out.reserve(value.size());
  for (const json& item : value) {
    // The first bad rule fails the list. For a stored custom profile this means that the whole
    // profile is skipped, not just the rule.
    ZEP_READ(rule, read_permission_rule(item));
    out.push_back(std::move(rule));
  }
  return out;
}

#undef ZEP_READ

// The common path behind the from_json specialisations: reader takes the parsed document and
// returns either a record or an error string.
template <typename T, typename Reader>
core::Result<T> read_text_with(std::string_view text, Reader reader) {
  auto parsed = detail::parse_strict(text);
  if (!parsed) return core::fail(json_error(std::move(parsed).error()));
  // The slots used by reader point into parsed, which stays alive until the record has its own
  // copies.
  auto record = reader(*parsed);
  // Syntax errors and wrong fields both go through json_error, so callers handle a single kind of
  // failure.
  if (!record) return core::fail(json_error(std::move(record).error()));
  return std::move(*record);
}

}  // namespace

// The variant must hold a value: a valueless one reports variant_npos, far beyond the table.
std::string_view action_kind_name(const ActionKind& kind) noexcept { return kKindNames[kind.index()]; }

ordered_json to_json_value(const ActionKind& kind) {
  ordered_json out = ordered_json::object();
  // Goes in first because ordered_json keeps insertion order, so the kind leads the object.
  out["kind"] = std::string(action_kind_name(kind));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, FileReadAction> || std::is_same_v<K, FileWriteAction> ||
                      std::is_same_v<K, FileDeleteAction>) {
          out["path"] = k.path;
        } else if constexpr (std::is_same_v<K, CommandAction>) {
          out["command"] = k.command;
          out["argv"] = k.argv;
          out["cwd"] = k.cwd;
        } else if constexpr (std::is_same_v<K, PackageInstallAction>) {
          out["manager"] = k.manager;
          out["packages"] = k.packages;
        } else if constexpr (std::is_same_v<K, GitAction>) {
          // Written as a name even if it was read as a position, so reading and writing back
          // brings both forms to one.
          out["operation"] = std::string(enum_name(k.operation));
          out["remote"] = optional_text(k.remote);
        } else if constexpr (std::is_same_v<K, NetworkAction>) {
          out["host"] = k.host;
          out["url"] = optional_text(k.url);
        } else if constexpr (std::is_same_v<K, BrowserAction>) {
          out["action"] = k.action;
          out["url"] = optional_text(k.url);
        } else if constexpr (std::is_same_v<K, DeployAction>) {
          out["target"] = k.target;
        } else {
          // The last branch is for ToolAction. A new alternative without a branch of its own would
          // end up here and fail to compile unless it had both of these members.
          out["tool"] = k.tool;
          out["inputSummary"] = k.input_summary;
        }
      },
      kind);
  return out;
}

ordered_json to_json_value(const NormalizedAction& action) {
  ordered_json out = ordered_json::object();
  out["id"] = action.id;
  out["threadId"] = action.thread_id;
  out["workspaceId"] = action.workspace_id;
  out["providerId"] = action.provider_id;
  // Nests the action as an object with its own kind, the form that read_action_kind finds by key.
  out["action"] = to_json_value(action.action);
  out["summary"] = action.summary;
  out["requestedAt"] = action.requested_at;
  return out;
}

ordered_json to_json_value(const PolicyDecision& decision) {
  ordered_json out = ordered_json::object();
  out["effect"] = std::string(enum_name(decision.effect));
  out["scopes"] = name_list(decision.scopes);
  out["reason"] = decision.reason;
  out["approvable"] = decision.approvable;
  return out;
}

// These are the same three keys that profile_json writes for each rule of a profile, so a change
// to them belongs in both places.
ordered_json to_json_value(const PermissionRule& rule) {
  ordered_json out = ordered_json::object();
  out["scope"] = std::string(enum_name(rule.scope));
  out["effect"] = std::string(enum_name(rule.effect));
  out["matcher"] = optional_text(rule.matcher);
  return out;
}

ordered_json to_json_value(const PermissionSettings& settings) {
  ordered_json out = ordered_json::object();
  out["defaultMode"] = std::string(enum_name(settings.default_mode));
  out["defaultProfileId"] = optional_text(settings.default_profile_id);
  return out;
}

ordered_json to_json_value(const ApprovalContext& context) {
  ordered_json out = ordered_json::object();
  out["threadName"] = optional_text(context.thread_name);
  out["workspaceName"] = optional_text(context.workspace_name);
  out["providerName"] = optional_text(context.provider_name);
  return out;
}

// Lists keep their order and any duplicates.
ordered_json to_json_value(const std::vector<Scope>& scopes) { return name_list(scopes); }
ordered_json to_json_value(const std::vector<ApprovalDecision>& decisions) { return name_list(decisions); }
ordered_json to_json_value(const std::vector<PermissionRule>& rules) {
  ordered_json out = ordered_json::array();
  for (const auto& rule : rules) out.push_back(to_json_value(rule));
  return out;
}

// The core qualifier matters: without it the call would find this function again and recurse
// without end.
std::string write_json(const ordered_json& value) { return core::write_json(value); }

template <>
core::Result<ActionKind> from_json<ActionKind>(std::string_view text) {
  // The lambda picks the overload: read_action_kind also takes a pointer, so its bare name
  // couldn't be passed as a Reader. The enum lists below need one for the same reason.
  return read_text_with<ActionKind>(text, [](const json& v) { return read_action_kind(v); });
}
template <>
core::Result<NormalizedAction> from_json<NormalizedAction>(std::string_view text) {
  return read_text_with<NormalizedAction>(text, read_normalized_action);
}
template <>
core::Result<PolicyDecision> from_json<PolicyDecision>(std::string_view text) {
  return read_text_with<PolicyDecision>(text, read_policy_decision);
}
template <>
core::Result<PermissionRule> from_json<PermissionRule>(std::string_view text) {
  return read_text_with<PermissionRule>(text, read_permission_rule);
}
template <>
core::Result<PermissionSettings> from_json<PermissionSettings>(std::string_view text) {
  return read_text_with<PermissionSettings>(text, read_permission_settings);
}
template <>
core::Result<ApprovalContext> from_json<ApprovalContext>(std::string_view text) {
  return read_text_with<ApprovalContext>(text, read_approval_context);
}
template <>
core::Result<std::vector<Scope>> from_json<std::vector<Scope>>(std::string_view text) {
  return read_text_with<std::vector<Scope>>(text, [](const json& v) { return read_enum_list<Scope>(v); });
}
template <>
core::Result<std::vector<ApprovalDecision>> from_json<std::vector<ApprovalDecision>>(std::string_view text) {
  return read_text_with<std::vector<ApprovalDecision>>(
      text, [](const json& v) { return read_enum_list<ApprovalDecision>(v); });
}
// custom_profiles reads the rules column of a stored profile through this one.
template <>
core::Result<std::vector<PermissionRule>> from_json<std::vector<PermissionRule>>(std::string_view text) {
  return read_text_with<std::vector<PermissionRule>>(text, read_rule_list);
}

}  // namespace zephalt::permissions
