// Every option an installed program documents in its --help is in that program's option table,
// so that no option of a program the analysis calls read-only is left unclassified (an option
// missing from a table would make the program ask, but it also means the table was never checked
// against the program). Programs that are not installed are skipped with a message.

#include <gtest/gtest.h>
#include "support/program_help.hpp"
#include "support/table.hpp"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/permissions/command/options.hpp"

namespace cmd = zephalt::permissions::command;

using zephalt::testing::documented_options;
using zephalt::testing::find_on_path;
using zephalt::testing::help_mentions;
using zephalt::testing::optional_value_options;
using zephalt::testing::program_help;
using zephalt::testing::run_help;

namespace {

bool in_table(const cmd::OptionTable& table, const std::string& name) {
  if (name.size() == 2) return table.find_short(name[1]) != nullptr;
  for (const auto& rule : table.entries()) {
    if (rule.name == name) return true;
  }
  return false;
}

}  // namespace

TEST(OptionHelp, ParsesTheUsualHelpLayouts) {
  const std::string help =
      "Usage: x [OPTION]... FILE\n"
      "  -a, --all                  do not ignore -z entries\n"
      "      --block-size=SIZE      scale sizes\n"
      "  -d --data                  only data\n"
      "  -NUM                       a count\n"
      "  -?, -h                     help\n";
  EXPECT_EQ(documented_options(help),
            (std::vector<std::string>{"-a", "--all", "--block-size", "-d", "--data", "-?", "-h"}));
}

TEST(OptionHelp, EveryDocumentedOptionIsClassified) {
  int checked = 0;
  for (std::string_view program : cmd::programs_with_option_tables()) {
    SCOPED_TRACE(std::string(program));
    const cmd::OptionTable* table = cmd::program_option_table(program);
    ASSERT_NE(table, nullptr);
    const auto found = find_on_path(program);
    if (!found) {
      std::printf("[ SKIPPED  ] %.*s is not installed here\n", static_cast<int>(program.size()), program.data());
      continue;
    }
    std::vector<std::string> names = documented_options(run_help(*found, "--help"));
    if (names.empty()) names = documented_options(run_help(*found, "-h"));
    if (names.empty()) {
      std::printf("[   NOTE   ] %.*s documents no options in its help\n", static_cast<int>(program.size()),
                  program.data());
    }
    for (const std::string& name : names) {
      EXPECT_TRUE(in_table(*table, name)) << program << " documents " << name << ", which its table does not hold";
    }
    ++checked;
  }
  EXPECT_GT(checked, 0) << "none of the programs with an option table is installed";
}

// An option whose value the help shows as optional takes it only attached: a table that reads the
// next word as its value would let that word, a file the program opens, go unchecked.
TEST(OptionHelp, OptionalValuesAreTakenOnlyAttached) {
  EXPECT_EQ(optional_value_options("  -w[BYTES], --width[=BYTES]  output\n  -S BYTES, --strings[=BYTES]\n"
                                   "  --color=WHEN  a-[b]\n"),
            (std::vector<std::string>{"-w", "--width", "--strings"}));
  for (std::string_view program : cmd::programs_with_option_tables()) {
    const auto found = find_on_path(program);
    if (!found) continue;
    const cmd::OptionTable* table = cmd::program_option_table(program);
    for (const std::string& name : optional_value_options(program_help(*found))) {
      const cmd::OptionRule* rule = nullptr;
      if (name.size() == 2) {
        rule = table->find_short(name[1]);
      } else {
        for (const auto& r : table->entries()) {
          if (r.name == name) rule = &r;
        }
      }
      if (rule == nullptr) continue;  // an option the table lacks is unknown, and asks
      EXPECT_NE(rule->value, cmd::OptionValue::Required)
          << program << " takes the value of " << name << " only attached, but its table reads the next word";
      EXPECT_NE(rule->value, cmd::OptionValue::TwoWords) << program << " " << name;
    }
  }
}

// The reverse: every option a table holds is one the installed program knows. A program that
// does not know an option may report it and go on, reading the word the table took for the
// option's value as a file to open (less). Options the program accepts without naming them in
// its help are listed, with why, in options_beyond_help.tsv.
TEST(OptionHelp, EveryTableOptionIsOneTheInstalledProgramKnows) {
  const auto rows = zephalt::testing::read_table("options_beyond_help.tsv");
  ASSERT_FALSE(rows.empty()) << "options_beyond_help.tsv is missing or empty";
  std::map<std::string, std::set<std::string>> beyond;
  for (const auto& row : rows) {
    ASSERT_EQ(row.cells.size(), 3u) << "options_beyond_help.tsv line " << row.line;
    beyond[row.cells[0]].insert(row.cells[1]);
  }
  for (std::string_view program : cmd::programs_with_option_tables()) {
    SCOPED_TRACE(std::string(program));
    const auto found = find_on_path(program);
    if (!found) continue;
    const std::string help = program_help(*found);
    const auto& allowed = beyond[std::string(program)];
    for (const cmd::OptionRule& rule : cmd::program_option_table(program)->entries()) {
      if (help_mentions(help, rule.name) || allowed.contains(rule.name)) continue;
      ADD_FAILURE() << program << "'s table holds " << rule.name << ", which the installed " << program
                    << " does not document";
    }
  }
}

// A program of the read-only family that is installed here and has no option table is listed,
// with how its options are judged, in own_option_rules.tsv.
TEST(OptionHelp, EveryInstalledReadOnlyProgramHasATableOrARule) {
  const auto rows = zephalt::testing::read_table("own_option_rules.tsv");
  ASSERT_FALSE(rows.empty()) << "own_option_rules.tsv is missing or empty";
  std::set<std::string> listed;
  for (const auto& row : rows) listed.insert(row.cells.at(0));
  for (std::string_view program : cmd::read_only_programs()) {
    if (cmd::program_option_table(program) != nullptr || listed.contains(std::string(program))) continue;
    if (!find_on_path(program)) {
      std::printf("[ SKIPPED  ] %.*s is not installed here\n", static_cast<int>(program.size()), program.data());
      continue;
    }
    ADD_FAILURE() << program << " is installed, judged read-only, and has neither an option table nor a rule";
  }
}
