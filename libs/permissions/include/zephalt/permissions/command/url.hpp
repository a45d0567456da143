#pragma once
// URL arguments and host lists: judging a network destination named in a command.

#include <span>
#include <string>
#include <string_view>

namespace zephalt::permissions {
struct CommandAnalysis;
}  // namespace zephalt::permissions

namespace zephalt::permissions::command {

// The fixed host lists (patterns for `host_matches_pattern`): messaging delivery services (16),
// payment processors (8) and documentation sites (35). Each entry is an exact vendor host that
// serves no user content.
[[nodiscard]] std::span<const std::string_view> messaging_hosts();
[[nodiscard]] std::span<const std::string_view> payment_hosts();
[[nodiscard]] std::span<const std::string_view> documentation_hosts();

// Whether a normalised host matches an entry of the list.
[[nodiscard]] bool host_in_list(std::string_view host, std::span<const std::string_view> list);

// Judge one URL-like text. `sending` is set when the command sends data or uses a request method
// other than a plain read. Answers whether the text named a host that is not this computer.
bool check_url_argument(CommandAnalysis& analysis, std::string_view text, bool sending);

// Judge one host that has already been extracted and normalised.
void classify_host(CommandAnalysis& analysis, std::string host, bool sending);

// Judge a remote target such as user@host:path (always sending; adds cloud.modify).
void check_remote_target(CommandAnalysis& analysis, std::string_view text);

}  // namespace zephalt::permissions::command
