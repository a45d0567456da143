/*
 * Answers a page request from compressed files held in a table: finds the file for the path,
 * decompresses it whole into memory, and adds the content type and, for HTML, a content security
 * policy built from the table's script hashes. An unknown path gets the index page, so an error
 * means that the table lacks even that or that the data did not decode to its recorded size.
 */
#include "zephalt/desktop/assets.hpp"

#include <brotli/decode.h>

#include <vector>

#include "zephalt/desktop/manifest.hpp"

namespace zephalt::desktop {
namespace {

core::ZepError asset_unavailable(std::string message) {
  return core::ZepError(core::ErrorKind::Internal, "asset_unavailable", std::move(message));
}

const EmbeddedAsset* exact(const AssetTable& table, std::string_view key) {
  for (const EmbeddedAsset& asset : table.assets) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::string base = "/" + std::string(path.empty() ? std::string_view("index.html") : path);
  // For "docs/" the base is "/docs", tried as "/docs", "/docs.html" and "/docs/index.html"; the
  // first match wins.
  for (const std::string& candidate : {base, base + ".html", base + "/index.html"}) {
    if (const EmbeddedAsset* found = exact(table, candidate)) return found;
  }
  return exact(table, "/index.html");
}

std::string_view content_type_for(std::string_view key) noexcept {
  if (key.ends_with(".html")) return "text/html; charset=utf-8";
  if (key.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (key.ends_with(".css")) return "text/css; charset=utf-8";
  if (key.ends_with(".woff2")) return "font/woff2";
  if (key.ends_with(".png")) return "image/png";
  if (key.ends_with(".webp")) return "image/webp";
  return "application/octet-stream";
}

core::Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path) {
  const EmbeddedAsset* asset = find_asset(table, request_path);
  if (asset == nullptr) return core::fail(asset_unavailable("The page is not part of this build."));
  AssetResponse response;
  response.key = std::string(asset->key);
  // Taken from the key found, not the path asked for, so a fallback to the index page goes out as
  // HTML.
  response.content_type = std::string(content_type_for(asset->key));
  response.body.resize(asset->size);
  // Holds the body's capacity going in and the bytes written coming out; a shorter result still
  // decodes successfully, hence the size comparison below.
  std::size_t decoded = asset->size;
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(asset->compressed.size(), asset->compressed.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(response.body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size) {
    return core::fail(asset_unavailable("The embedded file " + response.key + " is damaged."));
  }
  if (asset->key.ends_with(".html")) {
    const std::vector<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
    response.content_security_policy = csp_header(hashes);
  }
  return response;
}

}  // namespace zephalt::desktop
