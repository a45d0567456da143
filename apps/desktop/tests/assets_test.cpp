/*
 * Checks how embedded pages are served: which key a requested path resolves to, its content type,
 * its decompressed body and the policy header sent with HTML. Lookups run over the probe page's
 * table widened by LookupTable, with expectations read from asset_lookup.tsv. The hash test
 * recomputes script hashes from the served bodies, so the stored hashes, the scripts and the
 * policy must all agree. The last test reads the application's own page.
 */
#include "zephalt/desktop/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "support/table.hpp"
#include "test_page_assets.hpp"
#include "zephalt/desktop/manifest.hpp"

namespace {

using namespace zephalt::desktop;

// Builds a policy source for a script independently of the code under test: SHA-256 of the bytes,
// base64, then the quoted 'sha256-...' form.
std::string sha256_source(const std::string& bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  // The 32 digest bytes become 44 base64 characters plus a terminating NUL, which fits in 64; n
  // leaves the NUL out.
  std::array<unsigned char, 64> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n)) + "'";
}

// A table over a few pages: the probe page's files plus pages only reachable by the fallbacks.
struct LookupTable {
  std::vector<EmbeddedAsset> entries;
  AssetTable table;
  LookupTable() {
    const AssetTable& probe = test_page_assets();
    entries.assign(probe.assets.begin(), probe.assets.end());
    // Dereferenced unchecked, so the probe table has to contain /index.html.
    const EmbeddedAsset& index = *find_asset(probe, "/index.html");
    // The added pages borrow the index's compressed bytes, because the lookup test compares keys
    // and types and not bodies.
    entries.push_back({"/guide/index.html", index.compressed, index.size});
    entries.push_back({"/about.html", index.compressed, index.size});
    // Set after the last push_back; taken earlier, the table would lack the two added pages.
    table = AssetTable{entries, probe.script_hashes};
  }
};

// The columns are the requested path, the key it must resolve to and the content type.
TEST(Assets, LookupTable) {
  const LookupTable lookup;
  const auto rows = zephalt::testing::read_table("asset_lookup.tsv");
  // An empty table would let the loop pass without checking anything.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE("asset_lookup.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 3u);
    auto served = serve_asset(lookup.table, row.cells[0]);
    ASSERT_TRUE(served) << served.error().full_text();
    EXPECT_EQ(served->key, row.cells[1]);
    EXPECT_EQ(served->content_type, row.cells[2]);
    // The policy must be present for .html keys and absent for the others, judged by the key
    // served and not the path requested.
    EXPECT_EQ(served->content_security_policy.has_value(), served->key.ends_with(".html"));
  }
}

// The last extension decides: "/a.js.map" counts as .map, which gets the general binary type, and
// not as .js.
TEST(Assets, ContentTypes) {
  for (const auto& [key, type] :
       std::vector<std::pair<std::string, std::string>>{{"/a.woff2", "font/woff2"},
                                                        {"/a.png", "image/png"},
                                                        {"/a.webp", "image/webp"},
                                                        {"/a.bin", "application/octet-stream"},
                                                        {"/a.js.map", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(key), type) << key;
  }
}

// Covers two causes with one error code: a table with no entries, and an index page whose three
// bytes don't decompress to the stated size of 10.
TEST(Assets, NoPageIsAnErrorNotACrash) {
  const AssetTable empty{};
  auto served = serve_asset(empty, "/");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().code(), "asset_unavailable");

  const std::array<std::uint8_t, 3> junk{1, 2, 3};
  const std::array<EmbeddedAsset, 1> damaged{EmbeddedAsset{"/index.html", junk, 10}};
  auto broken = serve_asset(AssetTable{damaged, {}}, "/");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), "asset_unavailable");
}

// Both embedded tables: every file decompresses to its size, each script hash is the SHA-256 of
// its script, and the page's policy header carries the hashes in script-src.
TEST(Assets, ScriptHashesMatchTheScriptsAndReachThePolicy) {
  for (const AssetTable* table : {&test_page_assets(), &embedded_assets()}) {
    std::vector<std::string> expected;
    for (const EmbeddedAsset& asset : table->assets) {
      auto served = serve_asset(*table, asset.key);
      ASSERT_TRUE(served) << asset.key;
      // Asking for an exact key must give that entry and not a fallback page, or the size and hash
      // below would belong to another file.
      ASSERT_EQ(served->key, asset.key);
      EXPECT_EQ(served->body.size(), asset.size);
      // Collected in table order. The comparison below is of whole vectors, so script_hashes must
      // follow the order of the .js entries, with none missing or extra.
      if (asset.key.ends_with(".js")) expected.push_back(sha256_source(served->body));
    }
    // With no scripts, two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(std::vector<std::string>(table->script_hashes.begin(), table->script_hashes.end()), expected);

    auto page = serve_asset(*table, "/");
    ASSERT_TRUE(page);
    const std::string& policy = *page->content_security_policy;
    std::string script_src = "script-src 'self'";
    for (const std::string& hash : expected) script_src += " " + hash;
    // The added semicolon makes the match cover the whole directive: a further source after the
    // last hash would fail the test.
    EXPECT_NE(policy.find(script_src + ";"), std::string::npos) << policy;
  }
}

// The whole string is compared, so the alphabetical order of the directives and the separators are
// fixed too. Without hashes, script-src holds 'self' alone.
TEST(Assets, PolicyHeaderHasTheTenDirectives) {
  EXPECT_EQ(csp_header({}),
            "base-uri 'none'; connect-src ipc: http://ipc.localhost; default-src 'self'; font-src 'self' data:; "
            "form-action 'none'; frame-ancestors 'none'; img-src 'self' data:; object-src 'none'; "
            "script-src 'self'; style-src 'self' 'unsafe-inline'");
}

TEST(Assets, TheApplicationPageHasNoInlineScript) {
  auto page = serve_asset(embedded_assets(), "/");
  ASSERT_TRUE(page);
  const std::string& html = page->body;
  EXPECT_NE(html.find("<html lang=\"en\" data-theme=\"dark\">"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  // Visits each opening script tag, resuming one character past the last match. A closing tag has
  // a slash after the bracket and doesn't match.
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    const std::string tag = html.substr(at, html.find('>', at) - at);
    // The leading space makes this match an attribute named src and not the tail of a longer name
    // such as data-src.
    EXPECT_NE(tag.find(" src="), std::string::npos) << tag;
    EXPECT_NE(tag.find("crossorigin"), std::string::npos) << tag;
  }
}

}  // namespace
