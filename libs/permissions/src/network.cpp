/*
 * Gets host names out of URLs, brings them into one form and compares them with rule patterns.
 * url_host cuts the host part from a URL and passes it to normalize_host, which lower-cases it and
 * drops a port and trailing dots. Both return nothing for text they can't read as a host.
 * is_local_host and host_matches_pattern compare the host's bytes as given, so they need a host
 * already in that form.
 */
#include "zephalt/permissions/network.hpp"

#include <array>

#include "text.hpp"

namespace zephalt::permissions {

namespace {

bool all_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void drop_trailing_dots(std::string_view& text) noexcept {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
}

// The limit of 63 bytes is the one DNS sets; "_" is allowed as well. Non-ASCII names fail, so they
// must come in their "xn--" form.
bool valid_label(std::string_view label) noexcept {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A dotted IPv4 address of four decimal octets, each at most 255.
bool is_loopback_v4(std::string_view host) noexcept {
  std::array<std::string_view, 4> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // Tested before storing, so a fifth part, as in "127.0.0.1.5", can't run past the array.
    if (count == parts.size()) return false;
    parts[count++] = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4 || parts[0] != "127") return false;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  std::string_view text = detail::trim_unicode(url);
  static constexpr std::array<std::string_view, 6> kSchemes{"https://", "http://", "wss://",
                                                            "ws://",    "ftp://",  "ftps://"};
  bool matched = false;
  for (std::string_view scheme : kSchemes) {
    if (detail::istarts_with_ascii(text, scheme)) {
      text.remove_prefix(scheme.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  std::string_view authority = text.substr(0, text.find_first_of("/?#\\"));
  // An encoded host could spell a name that a pattern would not recognize, so "%" is refused, even
  // in the user part.
  if (authority.find('%') != std::string_view::npos || detail::has_unicode_space(authority)) return std::nullopt;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return normalize_host(authority);
}

std::optional<std::string> normalize_host(std::string_view input) {
  std::string_view trimmed = detail::trim_unicode(input);
  drop_trailing_dots(trimmed);
  if (trimmed.empty() || trimmed.size() > kMaxHostBytes) return std::nullopt;
  std::string lowered = detail::ascii_lower(trimmed);
  std::string_view host = lowered;

  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    // "[::1]:8080" becomes "[::1]"; the brackets stay in the result.
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      if (!all_digits(host.substr(close + 2))) return std::nullopt;
      host = host.substr(0, close + 1);
    }
  } else if (const auto colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    // A single colon starts a port, which needs at least one digit, so "a.com:" is refused. Text
    // with more colons is left whole and fails the label check below, so a bare "::1" is refused
    // too.
    if (!all_digits(host.substr(colon + 1))) return std::nullopt;
    host = host.substr(0, colon);
  }
  // Needed a second time because dots may stand before the port: "Example.com.:443" is
  // "example.com." at this point.
  drop_trailing_dots(host);
  if (host.empty()) return std::nullopt;

  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2)) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
      if (!ok) return std::nullopt;
    }
    lowered.resize(host.size());  // the host is the start of the lowered text
    return lowered;
  }
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    if (!valid_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  lowered.resize(host.size());
  return lowered;
}

// Names below localhost count, such as "app.localhost"; "mylocalhost" does not, because the suffix
// includes its dot.
bool is_local_host(std::string_view host) {
  static constexpr std::string_view kLocalSuffix = ".localhost";
  if (host == "localhost" || host == "0.0.0.0" || host == "::1" || host == "[::1]") return true;
  if (host.size() > kLocalSuffix.size() && host.ends_with(kLocalSuffix)) return true;
  return is_loopback_v4(host);
}

// A pattern covers the host itself and its subdomains, with or without a leading "*.".
bool host_matches_pattern(std::string_view host, std::string_view pattern_text) {
  std::string_view pattern = detail::trim_unicode(pattern_text);
  while (pattern.starts_with("*.")) pattern.remove_prefix(2);
  drop_trailing_dots(pattern);
  if (pattern.empty()) return false;
  // The host's end against the lower-cased pattern, compared in place.
  const auto tail_is_pattern = [&](std::size_t from) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (host[from + i] != detail::ascii_lower(pattern[i])) return false;
    }
    return true;
  };
  if (host.size() == pattern.size()) return tail_is_pattern(0);
  // The dot keeps the match on a label border. For "api.example.com" (15) and "example.com" (11),
  // position 3 is the dot and the tail starts at 4; "badexample.com" has a "d" there and fails.
  return host.size() > pattern.size() && host[host.size() - pattern.size() - 1] == '.' &&
         tail_is_pattern(host.size() - pattern.size());
}

}  // namespace zephalt::permissions
