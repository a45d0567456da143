#pragma once
// Detection of one tool: where its program is, which version it reports, whether that version is
// recent enough and whether the user is signed in. Never installs or changes anything.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zephalt/providers/launch.hpp"
#include "zephalt/providers/provider.hpp"

namespace zephalt::providers {

struct DetectionOutcome {
  ProviderDetection detection;
  std::optional<std::filesystem::path> program;  // the program found, when one was
  std::chrono::milliseconds elapsed{0};
  std::optional<std::string> error_code;  // the failure that set the state to error
};

// The first version in a check's output: three dot-separated components of 1 to 9 digits, starting
// at a digit that is the first byte or follows a byte other than "." that is "v", "V" or neither a
// digit nor a letter; a "-" or "+" right after the third component starts a suffix of letters,
// digits, "-", "+" and ".".
[[nodiscard]] std::optional<ProviderVersion> scan_version(std::string_view output);

// The sign-in state a finished check gives. With markers, the first trimmed line of standard output,
// then of standard error, that begins with one decides (lines before it, such as warnings, do not):
// signed in, or a configured key, with exit code 0 is signed in; signed out is signed out whatever
// the exit code; no such line, or a signed-in line with another exit code, is unknown. Without
// markers, exit code 0 is signed in, 1 signed out, any other unknown.
[[nodiscard]] AuthState judge_sign_in(const std::optional<AuthMarkers>& markers, std::int32_t exit_code,
                                      std::string_view stdout_text, std::string_view stderr_text);

// Finds the desc's program, runs its version check and, when it has one, its sign-in check, each
// within the snapshot's check limit. Never fails: every failure is a detection in state error with
// its code beside it. A check that exits with another code than 0 and says why on its standard error
// (a version check, or a sign-in check that gave no marked answer) has that reason in the message.
[[nodiscard]] DetectionOutcome detect_provider(const ProviderDescription& desc, const EnvSnapshot& snapshot);

}  // namespace zephalt::providers
