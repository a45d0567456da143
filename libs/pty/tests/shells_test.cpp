/*
 * Runs shell detection over the rows of a table, then on the real machine, and pins the JSON form
 * of a shell. For each row the helpers fill a scratch folder with fake programs, and the lookup's
 * two callbacks answer from the row's cells instead of the real environment. The shells found are
 * flattened into one string and compared with the last cell, where "{t}" stands for the scratch
 * folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/pty_helpers.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/pty/shells.hpp"

namespace zephalt::pty {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  // getline yields nothing after a trailing separator, so the last empty part is added here: "a,"
  // gives "a" and "". An empty text gives no parts.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

std::string expand(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, root);
  return text;
}

void make_file(const std::string& root, const std::string& launch) {
  namespace fs = std::filesystem;
  // "bin/zsh@bin/bash" makes bin/zsh a link to bin/bash under the root; the target need not exist
  // yet.
  if (const std::size_t at = launch.find('@'); at != std::string::npos) {
    fs::create_directories(fs::path(root) / fs::path(launch.substr(0, at)).parent_path());
    fs::create_symlink(fs::path(root) / launch.substr(at + 1), fs::path(root) / launch.substr(0, at));
    return;
  }
  // Without a colon the whole entry is the name and the kind stays empty, which gives an
  // executable file; "x:plain" gets mode 0644 and "x:dir" becomes a folder.
  const std::size_t colon = launch.find(':');
  const std::string name = launch.substr(0, colon);
  const std::string kind = colon == std::string::npos ? "" : launch.substr(colon + 1);
  const fs::path path = fs::path(root) / name;
  if (kind == "dir") {
    fs::create_directories(path);
    ::chmod(path.c_str(), 0755);
    return;
  }
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), kind == "plain" ? 0644 : 0755);
}

std::string describe(const std::vector<ShellInfo>& shells) {
  if (shells.empty()) return "-";
  std::string text;
  for (std::size_t i = 0; i < shells.size(); ++i) {
    if (i > 0) text += ";";
    text += shells[i].id + "|" + shells[i].name + "|" + shells[i].program.string() + "|";
    for (std::size_t k = 0; k < shells[i].args.size(); ++k) text += (k > 0 ? " " : "") + shells[i].args[k];
  }
  return text;
}

TEST(DetectShells, Table) {
  const std::filesystem::path previous = std::filesystem::current_path();
  for (const auto& [line_number, cells] : zephalt::testing::read_table("shell_detection.tsv")) {
    ASSERT_EQ(cells.size(), 6u) << "shell_detection.tsv line " << line_number;
    zephalt::testing::TempDir dir;
    // Links and "." stay unresolved in the expected paths: use the folder as given.
    const std::string root = dir.path().string();
    for (const std::string& file : split(cells[4], ',')) make_file(root, file);
    // The working directory belongs to the whole process, so it is changed only around the
    // detection and put back before the scratch folder goes away.
    std::filesystem::current_path(root);

    std::map<std::string, std::string> env;
    // A "-" cell leaves the variable unset, while an empty cell sets it to an empty string.
    if (cells[1] != "-") env["SHELL"] = expand(cells[1], root);
    if (cells[3] != "-") env["PATH"] = expand(cells[3], root);
    ShellLookup lookup;
    lookup.env = [&](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      return found == env.end() ? std::nullopt : std::optional(found->second);
    };
    lookup.account_shell = [&]() -> std::optional<std::string> {
      return cells[2] == "-" ? std::nullopt : std::optional(expand(cells[2], root));
    };
    const std::vector<ShellInfo> shells = detect_shells(lookup);
    std::filesystem::current_path(previous);

    EXPECT_EQ(describe(shells), expand(cells[5], root))
        << "shell_detection.tsv line " << line_number << ": " << cells[0];
    for (std::size_t i = 0; i < shells.size(); ++i) {
      EXPECT_EQ(shells[i].is_default, i == 0) << "shell_detection.tsv line " << line_number;
    }
  }
}

TEST(DetectShells, ThisComputerOffersItsShells) {
  const std::vector<ShellInfo> shells = detect_shells();
  ASSERT_FALSE(shells.empty()) << "/bin/sh at least is on every machine we build on";
  EXPECT_TRUE(shells.front().is_default);
  for (const ShellInfo& shell : shells) EXPECT_TRUE(shell.program.is_absolute()) << shell.id;
}

TEST(ShellInfoJson, OnlyIdNameAndDefaultLeaveTheCore) {
  ShellInfo shell("pwsh", "PowerShell 7", "/opt/pwsh/pwsh", {"-NoLogo"});
  shell.is_default = true;
  const nlohmann::ordered_json json = shell;
  // ordered_json keeps insertion order, so this pins the key order as well as the absence of the
  // program and its arguments.
  EXPECT_EQ(json.dump(), R"({"id":"pwsh","name":"PowerShell 7","isDefault":true})");
}

}  // namespace
}  // namespace zephalt::pty
