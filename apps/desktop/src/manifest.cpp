/*
 * Holds the page's content security policy as a table of directives and joins it into one header
 * value. Both functions read the same table, but only csp_header adds the caller's extra script
 * sources.
 */
#include "zephalt/desktop/manifest.hpp"

namespace zephalt::desktop {
namespace {

using Directive = std::pair<std::string_view, std::string_view>;

// connect-src: the scheme source "ipc:" and the command channel origin (kCommandChannelOrigin).
constexpr std::array<Directive, 10> kDirectives{{
    {"base-uri", "'none'"},
    {"connect-src", "ipc: http://ipc.localhost"},
    {"default-src", "'self'"},
    {"font-src", "'self' data:"},
    {"form-action", "'none'"},
    {"frame-ancestors", "'none'"},
    {"img-src", "'self' data:"},
    {"object-src", "'none'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
}};

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> csp_directives() { return kDirectives; }

// Directives are joined with "; " in table order. The extra sources follow 'self' in script-src,
// separated by spaces and copied as given, so each must already be a valid source expression.
std::string csp_header(std::span<const std::string> extra_script_sources) {
  std::string header;
  for (const auto& [name, sources] : kDirectives) {
    if (!header.empty()) header += "; ";
    header.append(name).append(" ").append(sources);
    if (name == "script-src") {
      for (const std::string& extra : extra_script_sources) header.append(" ").append(extra);
    }
  }
  return header;
}

}  // namespace zephalt::desktop
