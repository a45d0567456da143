#pragma once
// Turning an agent's action into an assessment: the scopes it touches, the reasons to show, the
// paths and hosts it names, whether it could be fully analysed, and the identity (fingerprint),
// command text and grant coverage later steps rely on. Never fails: anything not understood makes
// the assessment opaque.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/file_system.hpp"
#include "zephalt/permissions/records.hpp"

namespace zephalt::permissions {

// Longest agent text kept in a fingerprint, a subject or a command text, in characters.
inline constexpr std::size_t kMaxAgentTextChars = 4096;

enum class FileAccess : std::uint8_t { Read, Write, Delete };

// The finished assessment of one action, given the workspace's canonical root (or none).
[[nodiscard]] ActionAssessment assess_action(const ActionKind& kind, std::optional<std::string_view> root,
                                             const PathContext& ctx = {});
[[nodiscard]] ActionAssessment file_access_scope(std::string_view path, std::optional<std::string_view> root,
                                                 FileAccess access, const PathContext& ctx = {});

// The pieces of a text between runs of Unicode white space, joined with one blank.
[[nodiscard]] std::string collapse_whitespace(std::string_view text);

}  // namespace zephalt::permissions
