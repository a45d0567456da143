/*
 * Finds a provider's program, runs it once for its version and once for its sign-in state, and
 * turns the printed text and exit codes into one outcome. detect_provider drives the sequence: the
 * sign-in check runs only after a version was read, and both checks write into the same outcome. A
 * version check that fails sets the error state with a code and a message, while a sign-in check
 * that fails leaves the state as the version check set it. scan_version and judge_sign_in work on
 * text and codes alone and start no process.
 */
#include "zephalt/providers/detect.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "zephalt/base/log.hpp"
#include "zephalt/base/text.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/base/utf8.hpp"
#include "zephalt/core/workspaces.hpp"
#include "zephalt/providers/search.hpp"

namespace zephalt::providers {
namespace {

constexpr std::string_view kDetectLogTarget = "zephalt_providers::detect";

// Compares plain characters, so the answer doesn't depend on the locale and a negative char is no
// problem, as it would be for std::isdigit.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Needs i inside the text. Only the one character before decides: in "node18 v2.1.0" the 1 follows
// a letter and the 8 a digit, so both are passed over, while the 2 after the v may begin a
// version. A digit after a dot is refused, so the tail of a longer number isn't taken for a
// version of its own.
bool starts_candidate(std::string_view text, std::size_t i) noexcept {
  if (!is_digit(text[i])) return false;
  if (i == 0) return true;
  const char before = text[i - 1];
  if (before == '.') return false;
  return before == 'v' || before == 'V' || (!is_digit(before) && !core::is_ascii_letter(before));
}

// One component of 1 to 9 digits at `i`; advances `i` past it.
std::optional<std::uint64_t> read_component(std::string_view text, std::size_t& i) {
  // The whole run of digits is measured before it is judged, so a run of ten is refused rather
  // than cut to nine. On refusal the position stays where it was.
  std::size_t end = i;
  while (end < text.size() && is_digit(text[end])) ++end;
  const std::size_t digits = end - i;
  if (digits == 0 || digits > 9) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < end; ++i) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return value;
}

// Reads three components joined by dots and an optional suffix. The position is a copy, so a
// failed attempt doesn't move the scan of the caller.
std::optional<ProviderVersion> candidate_at(std::string_view text, std::size_t i) {
  ProviderVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t n = 0; n < 3; ++n) {
    if (n > 0) {
      // Too few components are no version: "2.1" followed by a space or the end of the text stops
      // here.
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const auto value = read_component(text, i);
    if (!value) return std::nullopt;
    *parts[n] = *value;
  }
  // The suffix keeps its sign and runs to the first character that can't belong to it:
  // "2.1.0-beta.3 (x)" gives "-beta.3". Any other character after the third component just ends
  // the version.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    std::size_t end = i;
    while (end < text.size() && (is_digit(text[end]) || core::is_ascii_letter(text[end]) || text[end] == '-' ||
                                 text[end] == '+' || text[end] == '.')) {
      ++end;
    }
    version.suffix = std::string(text.substr(i, end - i));
  }
  return version;
}

// The result is a view into the caller's text, empty when the line is all white space.
std::string_view trimmed(std::string_view line) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  return line;
}

// Hands each trimmed line of `text` (split at line feeds and carriage returns) to `visit` until it
// answers true.
template <typename Visit>
void each_trimmed_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    // Both characters end a line, so "\r\n" also yields an empty line between them, which visitors
    // have to tolerate.
    const std::size_t end = text.find_first_of("\r\n");
    if (visit(trimmed(text.substr(0, end)))) return;
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and visit the
    // last line forever.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The first trimmed line of `text` that begins with one of the prefixes.
std::optional<std::string_view> first_line_starting_with(std::string_view text,
                                                         std::initializer_list<std::string_view> prefixes) {
  std::optional<std::string_view> found;
  each_trimmed_line(text, [&](std::string_view line) {
    for (std::string_view prefix : prefixes) {
      // Every line starts with an empty prefix, so such a prefix has to be passed over or the
      // first line would always match.
      if (!prefix.empty() && line.starts_with(prefix)) found = line;
    }
    return found.has_value();
  });
  return found;
}

// The line of a sign-in check that answers it: the first one of standard output, then of standard
// error, that begins with a marker. Warnings and notices a tool prints before its answer are passed.
std::optional<std::string_view> marker_line(const AuthMarkers& markers, std::string_view stdout_text,
                                            std::string_view stderr_text) {
  const std::string_view key = markers.key_configured ? std::string_view(*markers.key_configured) : "";
  // The list is named so that its array lives until the function returns, which covers the second
  // search in the lambda.
  const std::initializer_list<std::string_view> prefixes{markers.signed_in, markers.signed_out, key};
  return first_line_starting_with(stdout_text, prefixes).or_else([&] {
    return first_line_starting_with(stderr_text, prefixes);
  });
}

// The program's own words for a message: the non-empty trimmed lines of its standard error (already
// redacted and free of terminal controls) joined by spaces, cut to kReasonChars characters.
std::string reason_text(std::string_view stderr_text) {
  constexpr std::size_t kReasonChars = 300;
  std::string joined;
  // Answering false keeps the walk going to the last line.
  each_trimmed_line(stderr_text, [&](std::string_view line) {
    if (!line.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    return false;
  });
  std::size_t at = 0;
  for (std::size_t chars = 0; at < joined.size(); ++chars) {
    // Reached only while text remains, so exactly 300 characters stay whole and 301 are cut to 300
    // plus the ellipsis. The cut falls between characters, and trimming removes a space left at
    // its end.
    if (chars == kReasonChars) {
      joined.resize(at);
      return std::string(trimmed(joined)) + "…";
    }
    // Moves by whole UTF-8 sequences, so characters and not bytes are counted. The minimum of 1
    // keeps the loop moving even if a length of 0 comes back.
    at += std::max<std::size_t>(core::utf8_sequence_length(joined, at), 1);
  }
  return joined;
}

// "The version check exited with code 52." followed, when the program said why on its standard
// error, by what it said.
std::string exit_message(std::string_view check, const ProviderDescription& desc, std::int32_t code,
                         const std::string& reason) {
  std::string message = "The " + std::string(check) + " exited with code " + std::to_string(code) + ".";
  if (!reason.empty()) message += " " + desc.display_name + " said: \"" + reason + "\"";
  return message;
}

// Sets state, message and code together, so an error state from here always carries both
// explanations.
void fail(DetectionOutcome& outcome, std::string code, std::string message) {
  outcome.detection.state = DetectionState::Error;
  outcome.detection.message = std::move(message);
  outcome.error_code = std::move(code);
}

// Runs the version check; false when it failed (the outcome then holds the failure).
bool read_version(DetectionOutcome& outcome, const ProviderDescription& desc, const std::filesystem::path& program,
                  const ChildEnv& env, std::chrono::milliseconds limit) {
  auto run = run_with_timeout(check_request(program, {"--version"}, env), limit, true);
  if (!run) {
    const ProcessError& error = run.error();
    switch (error.kind()) {
      case ProcessErrorKind::Spawn:
        core::log::warn(kDetectLogTarget, "provider.version_spawn_failed", {{"error", std::strerror(error.errnum())}});
        fail(outcome, "version_spawn_failed", "The program couldn't be started.");
        break;
      case ProcessErrorKind::TimedOut:
        // Not logged here; the closing record of detect_provider carries the code.
        fail(outcome, "version_timeout", "The version check didn't finish in time.");
        break;
      default:
        core::log::warn(kDetectLogTarget, "provider.version_failed", {{"error", error.display()}});
        fail(outcome, "version_failed", "The version check failed.");
        break;
    }
    return false;
  }
  // Judged before the output is scanned, so a version printed by a failed run isn't used.
  if (run->exit_code != 0) {
    core::log::warn(kDetectLogTarget, "provider.version_nonzero_exit",
                    {{"code", run->exit_code}, {"stderr", run->stderr_text}});
    fail(outcome, "version_exit_status",
         exit_message("version check", desc, run->exit_code, reason_text(run->stderr_text)));
    return false;
  }
  const auto version = scan_version(run->stdout_text);
  if (!version) {
    fail(outcome, "version_unrecognized", "The version check printed something Zephalt doesn't recognize.");
    return false;
  }
  // Stored before the comparison, so an outdated program is still reported with the version it
  // has.
  outcome.detection.version = version->text();
  if (desc.minimum_version && version->older_than(*desc.minimum_version)) {
    outcome.detection.state = DetectionState::Outdated;
    outcome.detection.message =
        "Zephalt needs version " + desc.minimum_version->text() + " or later to run " + desc.display_name + " threads.";
  } else {
    outcome.detection.state = DetectionState::Installed;
  }
  // True for an outdated program too, so its sign-in state is still checked.
  return true;
}

// Runs the sign-in check and sets the detection's sign-in state. A check that exits with another code
// than 0 and gives no marked answer has its standard error logged and, when it explains, added to the
// message, so the user learns what to fix.
void check_sign_in(ProviderDetection& detection, const ProviderDescription& desc, const std::filesystem::path& program,
                   const ChildEnv& env, std::chrono::milliseconds limit) {
  // Reads auth_args unchecked; the caller makes sure they are set.
  auto run = run_with_timeout(check_request(program, *desc.auth_args, env), limit, desc.auth_markers.has_value());
  if (!run) {
    core::log::warn(kDetectLogTarget, "provider.auth_check_failed", {{"error", run.error().display()}});
    return;
  }
  detection.auth = judge_sign_in(desc.auth_markers, run->exit_code, run->stdout_text, run->stderr_text);
  if (run->exit_code == 0) return;
  core::log::info(kDetectLogTarget, "provider.auth_check_nonzero_exit",
                  {{"code", run->exit_code}, {"auth", log_name(detection.auth)}, {"stderr", run->stderr_text}});
  // Looked up again because an unknown state alone doesn't tell whether a marker was found: a
  // signed-in line with a nonzero exit code gives unknown as well.
  const bool answered =
      desc.auth_markers && marker_line(*desc.auth_markers, run->stdout_text, run->stderr_text).has_value();
  if (answered || detection.auth == AuthState::Authenticated) return;
  const std::string reason = reason_text(run->stderr_text);
  if (reason.empty()) return;
  const std::string said = exit_message("sign-in check", desc, run->exit_code, reason);
  // Appends, so the update notice for an outdated program isn't lost.
  detection.message = detection.message ? *detection.message + " " + said : said;
}

}  // namespace

// A failed candidate doesn't end the search: in "Tool 3.1 build 2.4.0" the 3 lacks a third
// component, the 1 follows a dot, and 2.4.0 is returned.
std::optional<ProviderVersion> scan_version(std::string_view output) {
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (!starts_candidate(output, i)) continue;
    if (auto version = candidate_at(output, i)) return version;
  }
  return std::nullopt;
}

// Without markers the exit code alone decides. With markers the text decides, but a signed-in or
// key line counts only when the exit code is 0, whereas a signed-out line counts with any code.
AuthState judge_sign_in(const std::optional<AuthMarkers>& markers, std::int32_t exit_code, std::string_view stdout_text,
                        std::string_view stderr_text) {
  if (!markers) {
    if (exit_code == 0) return AuthState::Authenticated;
    if (exit_code == 1) return AuthState::NotAuthenticated;
    return AuthState::Unknown;
  }
  const auto line = marker_line(*markers, stdout_text, stderr_text);
  if (!line) return AuthState::Unknown;
  if (line->starts_with(markers->signed_in) ||
      (markers->key_configured && line->starts_with(*markers->key_configured))) {
    return exit_code == 0 ? AuthState::Authenticated : AuthState::Unknown;
  }
  return AuthState::NotAuthenticated;
}

DetectionOutcome detect_provider(const ProviderDescription& desc, const EnvSnapshot& snapshot) {
  const auto started = std::chrono::steady_clock::now();
  DetectionOutcome outcome;
  // Refers into the outcome, so what the checks write through either name ends up in the same
  // result.
  ProviderDetection& detection = outcome.detection;
  detection.provider_id = desc.id;
  detection.display_name = desc.display_name;
  detection.minimum_version = desc.minimum_version_text();

  outcome.program = find_program(program_search_folders(desc, snapshot), desc.program_name);
  if (outcome.program) {
    detection.display_path = core::display_path(*outcome.program);
    const ChildEnv env = build_child_env(snapshot, desc);
    // Handed to each check separately, so a detection can take about twice this long.
    const auto limit = snapshot.check_limit();
    // Without a program neither check runs, and the state stays as the outcome was created.
    if (read_version(outcome, desc, *outcome.program, env, limit) && desc.auth_args) {
      check_sign_in(detection, desc, *outcome.program, env, limit);
    }
  }

  detection.checked_at = core::now_timestamp();
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  core::log::info(kDetectLogTarget, "provider.detection_finished",
                  {{"provider_id", desc.id},
                   {"state", log_name(detection.state)},
                   {"auth", log_name(detection.auth)},
                   {"version", detection.version.value_or("")},
                   {"duration_ms", outcome.elapsed.count()},
                   {"error_code", outcome.error_code.value_or("")}});
  return outcome;
}

}  // namespace zephalt::providers
