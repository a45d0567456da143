#pragma once
// Per-program option tables and the decoder that reads a program's arguments through them the
// way the program's own option parser does: short options in clusters ("-abc"), a short option's
// value attached ("-ofile") or in the next word, "--long=value" and "--long value", any unique
// beginning of a long option, and "--" ending the options. A word the table cannot decode is
// reported, never guessed.
//
// A table is written as one text of space-separated entries "NAME[=|?][:EFFECT]":
//   NAME    "-x" (one short option) or "--name" (a long option); compared exactly, case and all;
//   "="     the option takes a value (attached, or the next word);
//   "?"     the option takes a value only when attached ("-iSUFFIX", "--color=auto");
//   "=2"    the option takes two words ("--arg NAME VALUE"); the second is its value;
//   NUM     (a whole entry) a dash followed by digits is a count ("head -20");
//   EFFECT  what the option does beyond shaping the output (none: it is harmless):
//           r  its value is a path the program reads
//           w  its value is a path the program writes
//           x  it runs code or another program (its value names it, or it is a script)
//           n  it reaches the network
//           e  it makes the program write the files it is given (edit in place)
//           s  it reads the environment of other programs or other secrets

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/permissions/command/parser.hpp"

namespace zephalt::permissions {
struct CommandAnalysis;
}  // namespace zephalt::permissions

namespace zephalt::permissions::command {

enum class OptionValue : unsigned char { None, Required, AttachedOnly, TwoWords };
enum class OptionEffect : unsigned char { None, Reads, Writes, Runs, Network, Edits, Secrets };

struct OptionRule {
  std::string name;  // with its dashes: "-o", "--output"
  OptionValue value = OptionValue::None;
  OptionEffect effect = OptionEffect::None;
};

class OptionTable {
 public:
  OptionTable() = default;
  // Builds the table from its text (see above). An entry the text cannot hold is a programming
  // error and is dropped, so the option stays unknown.
  explicit OptionTable(std::string_view text);

  // The short option "-c", or none.
  [[nodiscard]] const OptionRule* find_short(char c) const;
  // The long option named exactly so (without dashes), else the only one the name begins; none
  // when there is no such option or several.
  [[nodiscard]] const OptionRule* find_long(std::string_view name) const;
  [[nodiscard]] const std::vector<OptionRule>& entries() const { return entries_; }
  // The program reads "-20" as a count.
  [[nodiscard]] bool takes_numeric_count() const { return numeric_count_; }

 private:
  std::vector<OptionRule> entries_;
  bool numeric_count_ = false;
};

struct DecodedOption {
  const OptionRule* rule = nullptr;
  std::optional<std::string> value;
  std::size_t word = 0;  // index of the word the option was written in
};

struct DecodedArguments {
  std::vector<DecodedOption> options;
  std::vector<std::size_t> operands;  // indexes of the operand words, in order
  // The first word holding an option the table does not decode (unknown, ambiguous, or missing
  // its value).
  std::optional<std::size_t> unknown;

  [[nodiscard]] bool has(std::string_view name) const;
  [[nodiscard]] bool has_effect(OptionEffect effect) const;
};

struct DecodeStyle {
  // Options end at the first operand (POSIX order, and the global options before a verb).
  bool stop_at_operand = false;
  // A lone "-" is an operand (standard input).
  bool dash_is_operand = true;
};

[[nodiscard]] DecodedArguments decode_options(const OptionTable& table, std::span<const ShellWord> words,
                                              DecodeStyle style = {});

// Writes what the decoded options do into the analysis: values that are paths are checked like
// operands, options that run code or reach the network add their scopes, and a word the table
// could not decode makes the program count as running code it can't see.
void apply_option_effects(CommandAnalysis& analysis, const DecodedArguments& decoded);

// The option table of a program, or none. Programs with a table are the ones the read-only
// family decodes; the table lists every option the installed program documents.
[[nodiscard]] const OptionTable* program_option_table(std::string_view program);
// The programs with a table.
[[nodiscard]] std::span<const std::string_view> programs_with_option_tables();

// The programs the read-only family knows (some appear twice).
[[nodiscard]] std::vector<std::string_view> read_only_programs();

// The global-option table of a package, service or version-control tool (the options it reads
// before its verb), or none.
[[nodiscard]] const OptionTable* global_option_table(std::string_view program);

// The long options written "--name=VALUE" or "--name VALUE" anywhere among the words whose
// name is exactly one of the table's options with an effect, applied as `apply_option_effects`
// does. For tools that also take their global options after the verb.
void apply_long_options_anywhere(CommandAnalysis& analysis, const OptionTable& table, std::span<const ShellWord> words);

// The position of a tool's verb: the first operand after its global options and their values,
// or none when there is no operand. The global options are read through the program's
// global-option table and their effects written into the analysis; a global option the table
// does not decode, or any option before the verb of a tool without a table, makes the tool
// count as running code the analysis can't see.
[[nodiscard]] std::optional<std::size_t> find_verb(CommandAnalysis& analysis, std::string_view program,
                                                   std::span<const ShellWord> words);

// The opaque detail written for an option the table does not decode.
inline constexpr std::string_view kUnknownOptionDetail = "uses an option Zephalt can't read";
// The opaque detail written for an option that runs another program or code.
inline constexpr std::string_view kProgramOptionDetail = "runs another program named in its options";

}  // namespace zephalt::permissions::command
