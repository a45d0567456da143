// The log's filter: which levels of which targets reach the file, read from ZEPHALT_LOG.

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "zephalt/base/log.hpp"
#include "zephalt/base/text.hpp"
#include "zephalt/base/utf8.hpp"

namespace zephalt::core::log {
namespace {

// The index in kNames is returned as the rank, 0 for off to 5 for trace, on the scale that enabled
// compares with level_rank.
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (iequals_ascii(text, kNames[i])) return i;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A module path: identifiers of ASCII letters, digits and underscores joined by "::".
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    // An identifier is needed at the start and after each separator, so "a::" and "::a" are
    // refused.
    if (i == start) return false;
    if (i == s.size()) return true;
    if (s.substr(i, 2) != "::") return false;
    i += 2;
  }
}

// Adds one so that 0 stays free for off, a maximum that no level can meet.
int level_rank(Level level) noexcept { return static_cast<int>(level) + 1; }

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

// Reads comma-separated parts, either a bare level, which sets the default, or target=level: for
// "warn,net=debug" the default is 2 and net gets 4. Empty parts are skipped, and a later part
// overrides an earlier one for the same target. One malformed part discards the whole value and
// gives the plain info filter, so settings are never half applied.
LogFilter LogFilter::from_env_value(std::optional<std::string_view> value) {
  LogFilter info;
  info.default_level_ = 3;
  if (!value || !is_valid_utf8(*value)) return info;
  LogFilter filter;
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    // With no comma left, comma is npos and substr takes the whole remainder.
    const std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(part);
        if (!level) return info;
        filter.default_level_ = *level;
      } else {
        const std::string_view target = trim(part.substr(0, eq));
        const auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !is_target(target)) return info;
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end())
          same->max_level = *level;
        else
          filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Longest target first, because enabled stops at the first match: with net=warn and
  // net::tcp=trace, net::tcp must be tried before net.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LogFilter LogFilter::from_environment() {
  const char* value = std::getenv("ZEPHALT_LOG");
  return from_env_value(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  for (const Directive& d : directives_) {
    // A directive covers its own target and the modules under it: net covers net::tcp but not
    // network.
    if (target.starts_with(d.target) &&
        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")))
      return level_rank(level) <= d.max_level;
  }
  // With no default set, a target that no directive covers is not logged.
  return default_level_ && level_rank(level) <= *default_level_;
}

}  // namespace zephalt::core::log
