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

// The sign-in state a finished check gives: with markers (signed in, signed out) by the first
// non-empty trimmed line of standard output, else of standard error; without, by the exit code.
[[nodiscard]] AuthState judge_sign_in(const std::optional<std::pair<std::string, std::string>>& markers,
                                      std::int32_t exit_code, std::string_view stdout_text,
                                      std::string_view stderr_text);

// Finds the desc's program, runs its version check and, when it has one, its sign-in check, each
// within the snapshot's check limit. Never fails: every failure is a detection in state error with
// its code beside it.
[[nodiscard]] DetectionOutcome detect_provider(const ProviderDescription& desc, const EnvSnapshot& snapshot);

}  // namespace zephalt::providers
