// The command analysis driver: guards a line, parses it (twice when it holds a backslash),
// reports what the parser could not follow, analyses substitutions as lines of their own and
// every simple command through the program classification.

#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/command/families.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "zephalt/base/text.hpp"
#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/classify.hpp"
#include "zephalt/permissions/command/paths.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/paths.hpp"

namespace zephalt::permissions::command {

namespace {

// The first control character (other than TAB, LF, CR), invisible character or byte that is not
// UTF-8.
bool has_control_or_invisible(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII is neither.
    if (core::is_printable_ascii(text[pos])) {
      ++pos;
      continue;
    }
    const char32_t c = core::decode_utf8(text, pos);
    if (c == core::kInvalidCodePoint) return true;
    if (c == U'\t' || c == U'\n' || c == U'\r') continue;
    if (core::is_control_char(c) || is_invisible_char(c)) return true;
  }
  return false;
}

constexpr std::string_view kSubscriptCommand = "runs a command hidden in an array subscript";

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_null_target(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower == "nul" || lower == "nul:" || lower == "$null" || lower == "/dev/null" || lower == "/dev/stdout" ||
         lower == "/dev/stderr";
}

// The sensitive variables are listed with the program families (families.hpp), which also
// read them for unset and Remove-Variable.
bool is_sensitive_name(std::string_view lower) { return is_sensitive_variable(lower); }

// PowerShell script blocks ({...} without a space after the brace, @{...}, name={...}) and
// expressions (a method call on a parenthesised value, a static member "::") hide code from the
// word-by-word reading.
bool has_script_block_or_expression(std::span<const ShellWord> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (w.quoted) continue;
    const std::string_view t = w.text;
    if (t.starts_with("{}")) continue;  // find's and xargs' placeholder
    if (t.starts_with("{") || t.starts_with("@{") || t.find("={") != std::string_view::npos) return true;
    if (i == 0) {
      if (t.size() > 1 && t[0] == '.' && core::is_ascii_letter(t[1])) {
        return true;
      }
      if (t.find("::") != std::string_view::npos) return true;
    }
  }
  return false;
}

// A program named Verb-Noun with one of PowerShell's common verbs is a cmdlet: a line that calls
// one is PowerShell, whatever the platform.
bool names_cmdlet(std::string_view word) {
  static constexpr std::array<std::string_view, 44> kVerbs{
      "add",     "clear",  "compare", "convertfrom", "convertto", "copy",  "disable", "enable",  "enter",
      "exit",    "export", "foreach", "format",      "get",       "group", "import",  "invoke",  "join",
      "measure", "move",   "new",     "out",         "pop",       "push",  "read",    "receive", "register",
      "remove",  "rename", "resolve", "restart",     "select",    "send",  "set",     "sort",    "split",
      "start",   "stop",   "tee",     "test",        "update",    "wait",  "where",   "write"};
  const auto dash = word.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= word.size()) return false;
  const std::string verb = ascii_lower(word.substr(0, dash));
  return std::find(kVerbs.begin(), kVerbs.end(), verb) != kVerbs.end();
}

bool reads_as_powershell(const ParsedCommand& parsed) {
  for (const SimpleCommand& c : parsed.commands) {
    for (const ShellWord& w : c.words) {
      if (parse_assignment(w.text)) continue;
      if (names_cmdlet(w.text)) return true;
      break;
    }
  }
  return false;
}

}  // namespace

std::optional<Assignment> parse_assignment(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size() && (is_name_byte(text[k]))) ++k;
  if (k == 0 || (text[0] >= '0' && text[0] <= '9')) return std::nullopt;
  Assignment out;
  out.name = text.substr(0, k);
  if (k < text.size() && text[k] == '[') {
    const auto close = text.find(']', k + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.subscript = text.substr(k + 1, close - k - 1);
    k = close + 1;
  }
  if (k < text.size() && text[k] == '+') ++k;
  if (k >= text.size() || text[k] != '=') return std::nullopt;
  out.value = text.substr(k + 1);
  return out;
}

bool check_subscript_word(CommandAnalysis& analysis, std::string_view text) {
  const auto open = text.find('[');
  if (open == std::string_view::npos) return false;
  const std::string_view rest = text.substr(open);
  if (rest.find("$(") != std::string_view::npos || rest.find('`') != std::string_view::npos) {
    analysis.add_scope(Scope::TerminalExecute);
    analysis.note_opaque(kSubscriptCommand);
    return true;
  }
  // NAME[SUBSCRIPT]: an indexed subscript is arithmetic, and a variable named there has its value
  // evaluated, where a value such as a[$(cmd)] runs cmd.
  const std::string_view name = text.substr(0, open);
  if (name.empty() || (name[0] >= '0' && name[0] <= '9') || !std::all_of(name.begin(), name.end(), is_name_byte)) {
    return false;
  }
  const auto close = rest.find(']');
  const std::string_view sub = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  if (sub == "@" || sub == "*" || std::all_of(sub.begin(), sub.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  analysis.add_scope(Scope::TerminalExecute);
  analysis.note_opaque(issue::arithmetic_expansion);
  return true;
}

void check_variable_name(CommandAnalysis& analysis, std::string_view name) {
  if (check_subscript_word(analysis, name)) return;
  ShellWord word;
  word.text = std::string(name) + "=";
  check_env_assignment(analysis, word);
}

std::optional<std::string> analyze_line_as(CommandAnalysis& analysis, std::string_view text, int depth,
                                           bool powershell) {
  const bool was = analysis.powershell_line;
  analysis.powershell_line = powershell;
  auto exact = analyze_command(analysis, text, depth);
  analysis.powershell_line = was;
  return exact;
}

void check_env_assignment(CommandAnalysis& analysis, const ShellWord& word) {
  const std::string_view text = word.text;
  const auto eq = text.find('=');
  const auto parsed = parse_assignment(text);
  const std::string name = ascii_lower(parsed ? parsed->name : text.substr(0, eq));
  const std::string_view value = parsed                         ? parsed->value
                                 : eq == std::string_view::npos ? std::string_view{}
                                                                : text.substr(eq + 1);
  analysis.add_scope(Scope::TerminalExecute);
  if (parsed && parsed->subscript) (void)check_subscript_word(analysis, text.substr(0, eq));
  if (is_sensitive_name(name)) {
    std::string upper = name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    analysis.note_opaque("sets " + upper + " for the command");
  } else if (word.dynamic || mentions_environment(value)) {
    analysis.note_opaque("sets a variable from the environment");
  }
}

bool analyze_simple_command(CommandAnalysis& analysis, const SimpleCommand& command, int depth) {
  for (const Redirection& r : command.redirections) {
    switch (r.kind) {
      case RedirectionKind::Input:
        check_command_path(analysis, r.target.text, PathAccess::Read);
        break;
      case RedirectionKind::Output:
        if (is_null_target(r.target.text)) break;
        if (is_disk_device(r.target.text)) {
          analysis.add_scope(Scope::Destructive);
          analysis.add_scope(Scope::FilesystemOutsideWorkspace);
          analysis.add_reason("The command writes directly to a disk device.");
          break;
        }
        check_command_path(analysis, r.target.text, PathAccess::Write);
        break;
      case RedirectionKind::HereDocument:
        break;
    }
  }

  const std::span<const ShellWord> words(command.words);
  std::size_t first = 0;
  while (first < words.size() && parse_assignment(words[first].text)) {
    check_env_assignment(analysis, words[first]);
    ++first;
  }
  if (first == words.size()) {
    analysis.add_scope(Scope::TerminalReadOnly);
    return false;
  }
  const auto program_words = words.subspan(first);
  const bool powershell = analysis.powershell_line || analysis.path_context.platform == PathPlatform::Windows;
  if (powershell && has_script_block_or_expression(program_words)) {
    analysis.add_scope(Scope::TerminalExecute);
    analysis.note_opaque("uses PowerShell script blocks or expressions");
  }
  classify_program(analysis, program_words, command.after_pipe, depth);
  if (!command.redirections.empty() || first != 0) return false;
  return std::none_of(program_words.begin(), program_words.end(), [](const ShellWord& w) { return w.dynamic; });
}

std::optional<std::string> analyze_command(CommandAnalysis& analysis, std::string_view text, int depth) {
  if (depth > kMaxDepth) {
    analysis.note_opaque("nests shells too deeply");
    analysis.add_scope(Scope::TerminalExecute);
    return std::nullopt;
  }
  if (text.size() > kMaxCommandBytes) {
    analysis.note_opaque("is too long to check");
    analysis.add_scope(Scope::TerminalExecute);
    return std::nullopt;
  }
  if (has_control_or_invisible(text)) analysis.note_opaque("contains control or invisible characters");

  // The folder this line starts in; every parse starts there, and so does whatever follows this
  // line once it has been analysed (a nested line runs in a shell of its own).
  const WorkingFolder start_folder = analysis.working_folder;

  std::vector<std::optional<std::vector<std::string>>> exact;
  // A backslash is an escape only in POSIX shells, and "#" starts a comment there but not in
  // cmd.exe: such a line is read both ways.
  const bool two_parses = text.find_first_of("\\#") != std::string_view::npos;
  const ParseMode shell_mode =
      analysis.path_context.platform == PathPlatform::Windows ? ParseMode::WindowsShell : ParseMode::Shell;
  for (const ParseMode mode : {shell_mode, ParseMode::Path}) {
    if (mode == ParseMode::Path && !two_parses) break;
    analysis.working_folder = start_folder;
    const ParsedCommand parsed = parse_shell(text, mode);
    for (const std::string& issue : parsed.issues) {
      if (mode == ParseMode::Path && issue == issue::unterminated_quote) continue;
      analysis.note_opaque(issue);
    }
    if (!parsed.substitutions.empty()) {
      analysis.note_opaque("uses command substitution");
      analysis.add_scope(Scope::TerminalExecute);
      for (const std::string& sub : parsed.substitutions) (void)analyze_command(analysis, sub, depth + 1);
    }
    if (parsed.commands.empty()) {
      analysis.add_scope(Scope::TerminalReadOnly);
      exact.emplace_back(std::nullopt);
      continue;
    }
    const bool was_powershell = analysis.powershell_line;
    if (reads_as_powershell(parsed)) analysis.powershell_line = true;
    bool all_certain = true;
    // Set while the folder holds only because an earlier folder change succeeded.
    bool conditional = false;
    for (const SimpleCommand& command : parsed.commands) {
      const WorkingFolder before = analysis.working_folder;
      if (!analyze_simple_command(analysis, command, depth)) all_certain = false;
      const bool runs_on = command.ends_with == Separator::Sequence || command.ends_with == Separator::OrElse ||
                           command.ends_with == Separator::Background;
      if (!(analysis.working_folder == before)) {
        // A folder change in a subshell, a pipeline or the background does not reach later
        // commands, and one that fails leaves the folder as it was for commands that run
        // anyway: later relative paths are then judged against a folder nobody knows.
        const bool own_shell = command.subshell > 0 || command.after_pipe || command.ends_with == Separator::Pipe ||
                               command.ends_with == Separator::Background;
        if (own_shell || runs_on) {
          analysis.working_folder = WorkingFolder::unknown();
          conditional = false;
        } else {
          conditional = true;
        }
      } else if (conditional && runs_on) {
        analysis.working_folder = WorkingFolder::unknown();
        conditional = false;
      }
    }
    analysis.powershell_line = was_powershell;
    if (parsed.commands.size() == 1 && parsed.substitutions.empty() && parsed.issues.empty() && all_certain) {
      std::vector<std::string> words;
      words.reserve(parsed.commands.front().words.size());
      for (const ShellWord& w : parsed.commands.front().words) words.push_back(w.text);
      exact.emplace_back(std::move(words));
    } else {
      exact.emplace_back(std::nullopt);
    }
  }
  analysis.working_folder = start_folder;

  if (exact.empty() || !exact.front()) return std::nullopt;
  for (const auto& e : exact) {
    if (!e || *e != *exact.front()) return std::nullopt;
  }
  std::string joined;
  for (std::size_t i = 0; i < exact.front()->size(); ++i) {
    if (i > 0) joined += ' ';
    joined += (*exact.front())[i];
  }
  return joined;
}

}  // namespace zephalt::permissions::command
