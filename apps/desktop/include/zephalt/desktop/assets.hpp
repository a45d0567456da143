#pragma once
// The embedded front end: every file of the built page, Brotli-compressed, with the script hashes
// that go into the page's policy. Every request of the web view is answered from this table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zephalt/base/error.hpp"

namespace zephalt::desktop {

struct EmbeddedAsset {
  // "/index.html" or "/assets/<name>"; compared exactly, case-sensitively.
  std::string_view key;
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;  // bytes before compression
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<base64>'" of every ".js" file, in ascending key order.
  std::span<const std::string_view> script_hashes;
};

// The table compiled into this program.
[[nodiscard]] const AssetTable& embedded_assets();

// The entry that answers a request path: the path itself ("" or "/" standing for "index.html"),
// then the path + ".html", then the path + "/index.html", and at last "/index.html". Nothing only
// when the table has no "/index.html".
[[nodiscard]] const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view request_path);

// The content type for a key's extension; text types carry "; charset=utf-8".
[[nodiscard]] std::string_view content_type_for(std::string_view key) noexcept;

struct AssetResponse {
  std::string key;
  std::string content_type;
  std::string body;
  // The Content-Security-Policy header, present for HTML pages.
  std::optional<std::string> content_security_policy;
};

// The decompressed answer to a request path. Error: Internal "asset_unavailable" when the table
// has no page or a stored file does not decompress.
[[nodiscard]] core::Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace zephalt::desktop
