#pragma once
// URL and host checks: pure text functions that never look a name up or open a connection.

#include <optional>
#include <string>
#include <string_view>

namespace zephalt::permissions {

inline constexpr std::size_t kMaxHostBytes = 253;

// The normalised host of an http(s), ws(s) or ftp(s) URL, or none.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);
// Lower-case, no port, no trailing dots; a dotted name of valid labels or a bracketed IPv6 literal.
[[nodiscard]] std::optional<std::string> normalize_host(std::string_view text);
// True only for "localhost", names under ".localhost", a dotted 127.x.x.x address with valid octets,
// "0.0.0.0" and the IPv6 loopback ("::1", "[::1]").
[[nodiscard]] bool is_local_host(std::string_view host);
// True when the host is the pattern's name or a name under it; a leading "*." makes no difference.
[[nodiscard]] bool host_matches_pattern(std::string_view host, std::string_view pattern);

}  // namespace zephalt::permissions
