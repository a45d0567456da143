// Compresses every file of a built page folder with Brotli into a C++ source file that defines the
// program's embedded asset table, with the SHA-256 source hash of every script file.
// Usage: node embed-assets.mjs <page folder> <output .cpp> [function name, default embedded_assets]
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, statSync, writeFileSync, renameSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [root, output, functionName = "embedded_assets"] = process.argv.slice(2);
if (!root || !output) {
  console.error("usage: node embed-assets.mjs <page folder> <output .cpp>");
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const files = walk(root)
  .map((path) => ({ path, key: "/" + relative(root, path).split(sep).join("/") }))
  .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
if (!files.some((f) => f.key === "/index.html")) {
  console.error(`embed-assets: ${root} has no index.html`);
  process.exit(1);
}

const lines = [
  "// Generated from the built page; do not edit.",
  '#include "zephalt/desktop/assets.hpp"',
  "",
  "#include <array>",
  "",
  "namespace zephalt::desktop {",
  "namespace {",
  "",
];
const hashes = [];
files.forEach((file, i) => {
  const bytes = readFileSync(file.path);
  const packed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
  file.size = bytes.length;
  file.packedSize = packed.length;
  if (file.key.endsWith(".js")) {
    hashes.push(`'sha256-${createHash("sha256").update(bytes).digest("base64")}'`);
  }
  const hex = [];
  for (let j = 0; j < packed.length; j++) hex.push("0x" + packed[j].toString(16).padStart(2, "0"));
  lines.push(`constexpr std::array<std::uint8_t, ${packed.length}> kFile${i}{`);
  for (let j = 0; j < hex.length; j += 24) lines.push("  " + hex.slice(j, j + 24).join(",") + ",");
  lines.push("};");
});
lines.push("");
lines.push(`const std::array<EmbeddedAsset, ${files.length}> kAssets{{`);
files.forEach((file, i) => lines.push(`  {${JSON.stringify(file.key)}, kFile${i}, ${file.size}},`));
lines.push("}};");
lines.push(`constexpr std::array<std::string_view, ${hashes.length}> kScriptHashes{${hashes.map((h) => JSON.stringify(h)).join(", ")}};`);
lines.push("const AssetTable kTable{kAssets, kScriptHashes};");
lines.push("");
lines.push("}  // namespace");
lines.push("");
lines.push(`const AssetTable& ${functionName}() { return kTable; }`);
lines.push("");
lines.push("}  // namespace zephalt::desktop");
lines.push("");

// Written under a temporary name first, so an interrupted run never leaves half a file behind.
writeFileSync(output + ".tmp", lines.join("\n"));
renameSync(output + ".tmp", output);
