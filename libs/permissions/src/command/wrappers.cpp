// Wrappers, shell keywords, nested shells and launchers: the programs that run another program
// or a line of their own, and how the pass over a command's words goes on after them.

#include "classify_parts.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/command/paths.hpp"
#include "zephalt/permissions/command/powershell.hpp"
#include "zephalt/permissions/command/url.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/paths.hpp"

namespace zephalt::permissions::command::classify_parts {

namespace {

// These lists hold the options that take the next word as their value, and skip_options needs them
// to find the program. In "sudo -u deploy make", "-u" is listed, so "deploy" is stepped over and
// the pass goes on at "make". With an entry missing, the value itself would be taken for the
// program.
constexpr std::array<std::string_view, 9> kPlainOptions{"-n", "-c", "-o",       "-e",          "-i",
                                                        "-s", "-k", "--signal", "--kill-after"};
constexpr std::array<std::string_view, 8> kElevationOptions{"-u", "-g", "-c", "-d", "-h", "-p", "-r", "-t"};
constexpr std::array<std::string_view, 15> kBuilderOptions{
    "-i",         "-n",          "-p",         "-d",          "-l",        "-s", "-e",    "-a",
    "--arg-file", "--delimiter", "--max-args", "--max-procs", "--replace", "-j", "--jobs"};
constexpr std::array<std::string_view, 5> kWslOptions{"-d", "--distribution", "-u", "--user", "--cd"};

constexpr std::string_view kUnknownOption = "runs a program with options Zephalt can't read";

// Grammars follow the getopt style: a letter followed by ":" takes a value, and so does a long
// name ending in "=". The walk needs this to tell an option's value from the first operand, which
// for most wrappers here is the program to go on with.
const OptionGrammar kExecGrammar{"cla:", {}};
const OptionGrammar kSetsidGrammar{"cfw", {"ctty", "fork", "wait"}};
const OptionGrammar kFlockGrammar{"sexnoFuw:E:",
                                  {"shared", "exclusive", "unlock", "nonblock", "nb", "close", "no-fork", "verbose",
                                   "timeout=", "wait=", "conflict-exit-code="}};
// "-c" has no colon because the CPU list is an ordinary operand that stands in the place of the
// mask. taskset_or_chrt steps over that operand itself.
const OptionGrammar kTasksetGrammar{"acp", {"all-tasks", "pid", "cpu-list"}};
const OptionGrammar kChrtGrammar{"abdefiorpRvT:P:D:",
                                 {"all-tasks", "batch", "deadline", "fifo", "idle", "other", "rr", "pid",
                                  "reset-on-fork", "verbose", "sched-runtime=", "sched-period=", "sched-deadline="}};
const OptionGrammar kTimeGrammar{"apqvo:f:", {"append", "portability", "quiet", "verbose", "output=", "format="}};
const OptionGrammar kEnvGrammar{"i0vu:C:S:a:",
                                {"ignore-environment", "null", "debug", "unset=", "chdir=", "split-string=", "argv0=",
                                 "block-signal", "default-signal", "ignore-signal", "list-signal-handling"}};
const OptionGrammar kCommandGrammar{"pvV", {}};
// The letters with "::" take a value only when it is attached, so in "xargs -i echo" the word
// "echo" is the program. "-I" has one colon: in "xargs -I {} rm {}" it consumes "{}" and the first
// operand is "rm".
const OptionGrammar kXargsGrammar{
    "0a:d:E:e::I:i::L:l::n:P:prs:tx",
    {"null", "arg-file=", "delimiter=", "eof", "replace", "max-lines", "max-args=", "max-procs=", "interactive",
     "no-run-if-empty", "max-chars=", "show-limits", "verbose", "exit", "open-tty", "process-slot-var="}};
const OptionGrammar kWatchGrammar{"bcd::eghn:ptwx",
                                  {"beep", "color", "no-color", "differences", "errexit", "chgexit",
                                   "interval=", "precise", "no-title", "no-wrap", "exec", "no-linewrap"}};
const OptionGrammar kNiceGrammar{"n:", {"adjustment="}};
const OptionGrammar kTimeoutGrammar{"fk:ps:v", {"foreground", "kill-after=", "preserve-status", "signal=", "verbose"}};
const OptionGrammar kIoniceGrammar{"c:n:p:P:u:t", {"class=", "classdata=", "pid=", "pgid=", "uid=", "ignore"}};
const OptionGrammar kStdbufGrammar{"i:o:e:", {"input=", "output=", "error="}};
// Lists no options, so an option given before the program leaves the walk unknown and
// plain_wrapper reports it as unreadable. The noglob row shares this grammar.
const OptionGrammar kNohupGrammar{"", {}};
const OptionGrammar kCaffeinateGrammar{"dimsut:w:", {}};
const OptionGrammar kUnbufferGrammar{"p", {}};

// The wrappers that only change how the program after their options runs, with their option
// grammar and whether a duration operand comes before the program.
struct PlainWrapper {
  std::string_view name;
  // Points at one of the grammar constants above, so two rows can share a grammar and nothing here
  // owns it.
  const OptionGrammar* grammar;
  // Set for timeout, where "timeout 10 make" has the duration as its first operand and the program
  // as its second.
  bool duration_first = false;
};
const PlainWrapper kPlainWrappers[] = {{"nice", &kNiceGrammar},         {"timeout", &kTimeoutGrammar, true},
                                       {"ionice", &kIoniceGrammar},     {"stdbuf", &kStdbufGrammar},
                                       {"nohup", &kNohupGrammar},       {"caffeinate", &kCaffeinateGrammar},
                                       {"unbuffer", &kUnbufferGrammar}, {"noglob", &kNohupGrammar}};

// For a shell that was given neither a command nor a script. Behind a pipe its input is the other
// command's output, which it would run as code; otherwise the caller's wording for an interactive
// start is used.
void note_piped_or_interactive(CommandAnalysis& analysis, bool after_pipe, std::string_view interactive) {
  analysis.note_opaque(after_pipe ? "runs code piped from another command" : interactive);
}

// For programs that hand their remaining words to a shell as one line. The words are joined and
// read as a full command line one level deeper, so operators inside them count too. What is found
// is added to the caller's analysis, which is why the return value is dropped.
void analyze_nested(CommandAnalysis& analysis, std::span<const ShellWord> words, int depth) {
  (void)analyze_line_as(analysis, join_words(words), depth + 1, false);
}

// A nested shell (sh, bash, ...): its command text follows every option and an optional "--".
void check_nested_shell(CommandAnalysis& analysis, std::span<const ShellWord> rest, bool after_pipe, int depth) {
  // The flags are only collected during the walk, because more options may stand between "-c" and
  // its text. In "bash -c -e 'make'" the flag is set at index 0, "-e" is skipped at index 1, and
  // the command is read from index 2.
  bool command_flag = false;
  bool stdin_flag = false;
  bool lone_dash = false;
  std::size_t i = 0;
  while (i < rest.size()) {
    // The lower-case copy is for comparing option names only. The "c" test below reads the
    // original text, since lower-casing would make "-C" look like "-c".
    const std::string lower = ascii_lower(rest[i].text);
    if (lower == "--") {
      ++i;
      break;
    }
    // After "-c" a lone dash just ends the options, and the command text is the next word. Without
    // "-c" it is taken to mean that the code comes from standard input, and that is noted below
    // even when no pipe was seen.
    if (lower == "-") {
      if (command_flag) {
        ++i;
      } else {
        lone_dash = true;
      }
      break;
    }
    // These take the next word as their value. They must be tested before the general dash test:
    // in "bash -o pipefail -c make", skipping only "-o" would stop the walk at "pipefail" and take
    // it for a script.
    if (lower == "--rcfile" || lower == "--init-file" || lower == "-o" || lower == "+o") {
      i += 2;
      continue;
    }
    // Letters may be joined, as in "-ec", so the search is for a "c" anywhere in a single-dash
    // word. Double-dash words are left out because names such as "--norc" contain the letter
    // without being the command option.
    if (is_dash_option(lower)) {
      // The command option is a lower-case "c" ("-C" is noclobber).
      if (!lower.starts_with("--") && rest[i].text.find('c') != std::string::npos) command_flag = true;
      if (lower == "-s") stdin_flag = true;
      ++i;
      continue;
    }
    if (lower.size() > 1 && lower.front() == '+') {
      ++i;
      continue;
    }
    break;
  }
  // The step of two above can run past the end: "bash -o" alone leaves i at 2 with one word.
  // Clamping brings it back to rest.size(), the value the checks below read as "nothing left".
  i = std::min(i, rest.size());

  if (command_flag) {
    // Only this one word is the command; words after it become the script's positional parameters.
    // A text with variables is still analysed for what can be read, and the opaque note covers
    // what the variables may add.
    if (i < rest.size()) {
      (void)analyze_line_as(analysis, rest[i].text, depth + 1, false);
      if (rest[i].dynamic) analysis.note_opaque("runs a script built from variables");
    } else {
      analysis.note_opaque("runs a shell without a command");
    }
    return;
  }
  // Must come before the script check. In "curl ... | sh -s -- arg" the walk ends at "arg", which
  // is a parameter for the piped code and would otherwise be reported as a script file. "-s"
  // without a pipe falls through to the checks below.
  if ((stdin_flag && after_pipe) || lone_dash) {
    analysis.note_opaque("runs code piped from another command");
    return;
  }
  if (i < rest.size()) {
    const std::string& script = rest[i].text;
    // Paths such as /dev/stdin or /proc/self/fd/0 name an input stream and not a stored script, so
    // they are reported like piped code and get no path check.
    if (script.starts_with("/dev/") || script.starts_with("/proc/")) {
      analysis.note_opaque("runs code piped from another command");
      return;
    }
    check_command_path(analysis, script, PathAccess::Run);
    analysis.add_reason_owned("The command runs the script " + script + ".");
    return;
  }
  note_piped_or_interactive(analysis, after_pipe, "starts an interactive shell");
}

// Start-Process: rebuild the command line it starts and analyse that.
void check_start_process(CommandAnalysis& analysis, std::span<const ShellWord> rest, int depth) {
  // The first bare word becomes the program and later bare words its arguments, in the order
  // given. A named file path option sets the program too, and replaces one found earlier.
  std::optional<std::string> file;
  std::vector<std::string> args;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& text = rest[i].text;
    if (!is_dash_option(text)) {
      if (!file) {
        file = text;
      } else {
        args.push_back(text);
      }
      continue;
    }
    const std::string lower = ascii_lower(text);
    const bool has_next = i + 1 < rest.size();
    // The value after the option is stepped over; otherwise "RunAs" would be picked up as the
    // program to start.
    if (lower.starts_with("-verb")) {
      analysis.add_scope(Scope::FilesystemOutsideWorkspace);
      analysis.add_reason("The command may ask Windows for administrator rights.");
      // PowerShell accepts shortened parameter names, so the test asks whether "-filepath" starts
      // with the typed word, and "-f" and "-file" both pass. The lower bound of 2 keeps a lone "-"
      // from matching; 9 is the length of the full name.
      ++i;
    } else if (lower.size() >= 2 && lower.size() <= 9 && std::string_view("-filepath").starts_with(lower)) {
      if (has_next) file = rest[i + 1].text;
      ++i;
    } else if (lower.starts_with("-arg")) {
      if (has_next) args.push_back(rest[i + 1].text);
      // These take a value that must not be mistaken for the program or an argument. An option
      // matching no branch is treated as a switch without a value, so "Start-Process -Wait
      // notepad" still finds "notepad".
      ++i;
    } else if (one_of(lower, {"-credential", "-windowstyle", "-workingdirectory", "-redirectstandarderror",
                              "-redirectstandardinput", "-redirectstandardoutput"})) {
      ++i;
    }
  }
  if (!file) {
    analysis.note_opaque("starts a process Zephalt can't identify");
    return;
  }
  // The program is quoted so that a path with spaces stays one word, while arguments are added as
  // they are so that one string can split into several words. "Start-Process cmd -ArgumentList '/c
  // dir'" becomes "cmd" in quotes followed by /c dir, and is then analysed like a typed command.
  std::string line = "\"" + *file + "\" ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  (void)analyze_command(analysis, line, depth + 1);
}

// A keyword standing alone, such as "fi" or "done", runs nothing. One followed by words, as in "do
// make", is dropped and the pass goes on at the next word.
bool block_keyword(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  if (rest.empty()) return pass.read_only();
  return pass.go_on(rest, 0);
}

// The words after these keywords begin with a command, as in "if make", so the pass goes on there.
// The opaque note stays, since which parts run, and how often, is decided at run time.
bool control_flow_prefix(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.note_opaque("uses shell control flow");
  pass.analysis.add_scope(Scope::TerminalExecute);
  return pass.go_on(rest, 0);
}

// Unlike the prefix keywords, these are followed by a variable name or a value: in "for x in a b"
// the word "x" is no command. So the pass doesn't go on.
bool control_flow(WrapperPass& pass, std::string_view, std::span<const ShellWord>) {
  pass.analysis.note_opaque("uses shell control flow");
  pass.analysis.add_scope(Scope::TerminalExecute);
  return false;
}

// The scopes are added before going on, so they hold whatever the program turns out to be, on top
// of what the program itself needs.
bool elevation(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  pass.analysis.add_scope(Scope::FilesystemOutsideWorkspace);
  pass.analysis.add_reason("The command runs with administrator privileges.");
  return pass.go_on(rest, skip_options(rest, kElevationOptions));
}

bool other_user_or_root(WrapperPass& pass, std::string_view, std::span<const ShellWord>) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  pass.analysis.add_scope(Scope::FilesystemOutsideWorkspace);
  pass.analysis.note_opaque("runs as another user or in another root");
  return false;
}

bool exec_or_setsid(WrapperPass& pass, std::string_view name, std::span<const ShellWord> rest) {
  // exec -a NAME, -c and -l change only the name and environment the program gets.
  const OptionWalk walk = walk_options(rest, name == "exec" ? kExecGrammar : kSetsidGrammar);
  if (walk.unknown) return pass.unreadable();
  // "exec" without a program starts nothing new, so there is no word to go on with.
  if (walk.operand >= rest.size()) return pass.read_only();
  return pass.go_on(rest, walk.operand);
}

bool time_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  // cmd.exe's "time /t" only prints the time.
  if (!rest.empty() && ascii_lower(rest.front().text) == "/t") return pass.read_only();
  const OptionWalk walk = walk_options(rest, kTimeGrammar);
  if (walk.unknown) return pass.unreadable();
  // time itself writes this file, whatever the program does, so it is checked here. In "time -o
  // log make", "log" is checked as a write and the pass goes on at index 2, "make".
  for (const OptionSeen& o : walk.options) {
    if (o.letter == 'o' || o.long_name == "output") check_command_path(pass.analysis, *o.value, PathAccess::Write);
  }
  if (walk.operand >= rest.size()) return pass.read_only();
  return pass.go_on(rest, walk.operand);
}

bool coproc_or_builtin(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  // Only a leading "--" is stepped over, so in "builtin -- cd src" the pass goes on at index 1,
  // "cd".
  const std::size_t i = !rest.empty() && rest.front().text == "--" ? 1 : 0;
  if (i >= rest.size()) return pass.read_only();
  return pass.go_on(rest, i);
}

bool taskset_or_chrt(WrapperPass& pass, std::string_view name, std::span<const ShellWord> rest) {
  const OptionWalk walk = walk_options(rest, name == "taskset" ? kTasksetGrammar : kChrtGrammar);
  if (walk.unknown) return pass.unreadable();
  // Must be tested before the operands are counted. In "taskset -p 0x3 700" the first operand is
  // index 1, and the step below would take the process number at index 2 for a program.
  if (saw(walk, 'p', "pid")) {
    // Changes a running process.
    pass.analysis.add_scope(Scope::TerminalExecute);
    return false;
  }
  // The mask or priority comes first, then the program.
  if (walk.operand + 1 >= rest.size()) return pass.read_only();
  return pass.go_on(rest, walk.operand + 1);
}

bool flock_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  CommandAnalysis& analysis = pass.analysis;
  const OptionWalk walk = walk_options(rest, kFlockGrammar);
  if (walk.unknown) return pass.unreadable();
  const std::size_t lock = walk.operand;
  // A lock operand with nothing after it, as in "flock 9", only works on a lock that is already
  // open, so no program or file is checked.
  if (lock + 1 >= rest.size()) return pass.read_only();
  // The lock file is created when it is missing.
  check_command_path(analysis, rest[lock].text, PathAccess::Write);
  const std::string_view next = rest[lock + 1].text;
  // Long options may be shortened, so "--com" counts as "--command". The length test keeps a bare
  // "--" from matching, as it is a prefix of the name too.
  if (next == "-c" || (next.size() > 2 && std::string_view("--command").starts_with(next))) {
    analysis.add_scope(Scope::TerminalExecute);
    // The word after "-c" is a line for a shell and is analysed as one. In "flock build.lock -c
    // 'make'" the lock is index 0 and the line index 2. Without "-c" the words after the lock are
    // the program, and the pass goes on there directly.
    if (lock + 2 < rest.size()) {
      (void)analyze_line_as(analysis, rest[lock + 2].text, pass.depth + 1, false);
      if (rest[lock + 2].dynamic) analysis.note_opaque("runs a script built from variables");
    } else {
      analysis.note_opaque("runs a shell without a command");
    }
    return false;
  }
  return pass.go_on(rest, lock + 1);
}

bool call_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {  // cmd.exe
  const std::size_t i = skip_options(rest, kPlainOptions);
  if (i >= rest.size()) return pass.read_only();
  return pass.go_on(rest, i);
}

bool plain_wrapper(WrapperPass& pass, std::string_view name, std::span<const ShellWord> rest) {
  // The result is used without a test, so each name that find_wrapper routes here must have a row
  // in kPlainWrappers. Add a new name to both tables.
  const auto wrapper = std::find_if(std::begin(kPlainWrappers), std::end(kPlainWrappers),
                                    [&](const PlainWrapper& w) { return w.name == name; });
  auto options = rest;
  // nice's old spelling of the adjustment: -10.
  if (name == "nice" && !options.empty() && options.front().text.size() > 1 && options.front().text.front() == '-' &&
      std::all_of(options.front().text.begin() + 1, options.front().text.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    options = options.subspan(1);
  }
  const OptionWalk walk = walk_options(options, *wrapper->grammar);
  if (walk.unknown) return pass.unreadable();
  // With an id option ionice acts on processes that already run, so it has no program to go on
  // with.
  if (name == "ionice" && (saw(walk, 'p', "pid") || saw(walk, 'P', "pgid") || saw(walk, 'u', "uid"))) {
    pass.analysis.add_scope(Scope::TerminalExecute);  // changes running processes
    return false;
  }
  // For "timeout -k 5 10 make" the walk consumes "-k 5" and stops at index 2, the duration; adding
  // 1 gives index 3, "make". If only the duration is given, i reaches the end and nothing runs.
  const std::size_t i = walk.operand + (wrapper->duration_first ? 1 : 0);
  if (i >= options.size()) return pass.read_only();
  return pass.go_on(options, i);
}

bool xargs_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  // Noted before the options are read, because arguments that arrive at run time can't be checked,
  // whichever program follows.
  pass.analysis.note_opaque("builds command arguments from its input");
  const OptionWalk walk = walk_options(rest, kXargsGrammar);
  if (walk.unknown) return pass.unreadable();
  for (const OptionSeen& o : walk.options) {
    if (o.letter == 'a' || o.long_name == "arg-file") check_command_path(pass.analysis, *o.value, PathAccess::Read);
  }
  if (walk.operand >= rest.size()) return pass.read_only();
  // The program's input and arguments come from elsewhere, so a shell reached from here must count
  // as standing behind a pipe. posix_shell and cmd_shell read this flag, and would otherwise
  // report "xargs sh" as an interactive shell.
  pass.after_pipe = true;
  return pass.go_on(rest, walk.operand);
}

bool parallel_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.note_opaque("builds command arguments from its input");
  // In "parallel -j 4 gzip", "-j" is listed as taking a value, so "4" is skipped and the pass goes
  // on at index 2.
  const std::size_t i = skip_options(rest, kBuilderOptions);
  if (i >= rest.size()) return pass.read_only();
  pass.after_pipe = true;
  return pass.go_on(rest, i);
}

bool watch_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  const OptionWalk walk = walk_options(rest, kWatchGrammar);
  if (walk.unknown) {
    pass.analysis.note_opaque(kUnknownOption);
    return false;
  }
  // watch passes its words to a shell, so they are analysed as a joined line and not handed to
  // go_on. In "watch -n 5 'ls | wc'" the line starts at index 2 and both sides of the pipe are
  // seen.
  if (walk.operand < rest.size()) analyze_nested(pass.analysis, rest.subspan(walk.operand), pass.depth);
  return false;
}

bool command_builtin(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  if (!rest.empty() && is_lookup_option(rest.front().text)) return pass.read_only();
  const OptionWalk walk = walk_options(rest, kCommandGrammar);
  if (walk.unknown) return pass.unreadable();
  // -v and -V only look the program up; -p runs it with the default search path.
  if (saw(walk, 'v') || saw(walk, 'V') || walk.operand >= rest.size()) return pass.read_only();
  return pass.go_on(rest, walk.operand);
}

bool busybox_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  // The first word is the applet busybox is to act as, so "busybox sh -c ..." goes on as if "sh"
  // had been typed.
  return pass.go_on(rest, 0);
}

bool env_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  CommandAnalysis& analysis = pass.analysis;
  const OptionWalk walk = walk_options(rest, kEnvGrammar);
  if (walk.unknown) return pass.unreadable();
  // The command is packed into one string that env splits by its own rules, so the pass stops here
  // and leaves the whole action opaque.
  if (saw(walk, 'S', "split-string")) {
    analysis.add_scope(Scope::TerminalExecute);
    analysis.note_opaque("splits a string into a command");
    return false;
  }
  for (const OptionSeen& o : walk.options) {
    if (o.letter != 'C' && o.long_name != "chdir") continue;
    // The new folder holds only for the program env starts. keep_folder comes before check_cd so
    // that the move, which check_cd treats like a typed "cd", doesn't carry over to later
    // commands.
    pass.keep_folder();
    const ShellWord target = make_word(*o.value);
    check_cd(analysis, &target);
  }
  std::size_t i = walk.operand;
  if (i < rest.size() && rest[i].text == "-") ++i;  // the old spelling of -i
  // In "env A=1 B=2 make" the loop checks both assignments and stops at index 2, the program. They
  // are checked one by one because a variable can change what a program loads or runs.
  while (i < rest.size() && split_assignment(rest[i].text)) {
    check_env_assignment(analysis, rest[i]);
    ++i;
  }
  // Assignments alone don't count as a program: "env A=1" still prints the whole environment, so
  // it lands here as well.
  if (i >= rest.size()) {
    analysis.add_scope(Scope::CredentialsAccess);
    analysis.add_scope(Scope::TerminalReadOnly);
    analysis.add_reason("Printing the environment can reveal secrets.");
    return false;
  }
  return pass.go_on(rest, i);
}

bool cmd_shell(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  const auto sw = find_cmd_switch(rest);
  // The words after the switch form the line cmd runs: "cmd /c dir src" has the switch at index 0
  // and the line "dir src". A switch with nothing after it is treated like no switch at all.
  if (sw && *sw + 1 < rest.size()) {
    analyze_nested(pass.analysis, rest.subspan(*sw + 1), pass.depth);
  } else {
    note_piped_or_interactive(pass.analysis, pass.after_pipe, "starts an interactive shell");
  }
  return false;
}

bool posix_shell(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  check_nested_shell(pass.analysis, rest, pass.after_pipe, pass.depth);
  return false;
}

bool powershell(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  pass.keep_folder();  // -WorkingDirectory moves only PowerShell's own folder
  check_powershell_options(pass.analysis, rest, pass.after_pipe, pass.depth);
  return false;
}

bool wsl_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  pass.analysis.add_scope(Scope::FilesystemOutsideWorkspace);
  pass.analysis.add_reason("The command runs inside the Windows Subsystem for Linux.");
  const auto found = find_wsl_command(rest);
  // A marker found by find_wsl_command is itself stepped over with the + 1. Otherwise wsl's own
  // options are skipped: in "wsl -d NAME ls", "-d" takes "NAME" and the line starts at index 2.
  const std::size_t start = found ? *found + 1 : skip_options(rest, kWslOptions);
  if (start < rest.size()) analyze_nested(pass.analysis, rest.subspan(start), pass.depth);
  return false;
}

// Skips links and options up to the first real word, then splits by name. "start" runs that word
// as a command with arguments, so the pass goes on from it; the others open each remaining word,
// so each is checked as a path that is run.
bool launcher(WrapperPass& pass, std::string_view name, std::span<const ShellWord> rest) {
  CommandAnalysis& analysis = pass.analysis;
  analysis.add_scope(Scope::TerminalExecute);
  const bool is_start = name == "start";
  // cmd.exe's start takes slash options; /d, /node and /affinity take a value.
  const bool windows_start = is_start && analysis.path_context.platform == PathPlatform::Windows;
  const bool slash_options = takes_slash_options(name, analysis.path_context.platform) || windows_start;
  bool title_skipped = false;
  // Stays at the end when the words are only links and options, which makes the collected part
  // empty and leaves no path to check.
  std::size_t first = rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const ShellWord& w = rest[i];
    // Links are tested first and the loop continues after each, so several links before the first
    // program word are all checked.
    if (is_url_word(w.text)) {
      analysis.add_scope(Scope::BrowserNavigate);
      check_url_argument(analysis, w.text, false);
      continue;
    }
    if (windows_start && one_of(ascii_lower(w.text), {"/d", "/node", "/affinity"})) {
      ++i;
      continue;
    }
    if (is_dash_option(w.text) || (slash_options && is_slash_option(w.text))) continue;
    // cmd.exe's start reads its first quoted word as a window title. In 'start "Build" /d out
    // app.exe' on Windows, index 0 is the title, "/d" steps over "out", and first becomes 3. Only
    // one title is skipped, so a second quoted word is the program.
    if (is_start && w.quoted && !title_skipped) {
      title_skipped = true;
      continue;
    }
    first = i;
    break;
  }
  const auto collected = rest.subspan(first);
  if (is_start) {
    if (collected.empty()) return false;
    // The started program is a separate process, so a folder change in it must not move the folder
    // used for later commands. The depth goes up by one as for the other nested commands.
    pass.keep_folder();
    ++pass.depth;
    return pass.go_on(collected, 0);
  }
  for (const ShellWord& w : collected) check_command_path(analysis, w.text, PathAccess::Run);
  return false;
}

bool start_process(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  check_start_process(pass.analysis, rest, pass.depth);
  return false;
}

}  // namespace

// A wrapper whose options Zephalt could not read runs something it can't see.
void unreadable_wrapper(CommandAnalysis& analysis) {
  analysis.add_scope(Scope::TerminalExecute);
  analysis.note_opaque(kUnknownOption);
}

// The wrappers, keywords, shells and launchers; a program not named here goes to the families.
const WrapperEntry* find_wrapper(std::string_view name) {
  static const std::vector<WrapperEntry> kWrappers = {
      {{"!", "{", "}", "do", "fi", "then", "else", "done", "esac"}, &block_keyword},
      {{"if", "while", "until", "%", "foreach", "foreach-object"}, &control_flow_prefix},
      {{"for", "case", "select"}, &control_flow},
      {{"sudo", "doas", "run0", "gsudo", "pkexec"}, &elevation},
      {{"su", "runas", "chroot", "unshare", "nsenter", "firejail"}, &other_user_or_root},
      {{"exec", "setsid"}, &exec_or_setsid},
      {{"time"}, &time_wrapper},
      {{"coproc", "builtin"}, &coproc_or_builtin},
      {{"taskset", "chrt"}, &taskset_or_chrt},
      {{"flock"}, &flock_wrapper},
      {{"call"}, &call_wrapper},
      {{"nice", "timeout", "ionice", "stdbuf", "nohup", "caffeinate", "unbuffer", "noglob"}, &plain_wrapper},
      {{"xargs"}, &xargs_wrapper},
      {{"parallel"}, &parallel_wrapper},
      {{"watch"}, &watch_wrapper},
      {{"command"}, &command_builtin},
      {{"busybox"}, &busybox_wrapper},
      {{"env"}, &env_wrapper},
      {{"cmd"}, &cmd_shell},
      {{"sh", "bash", "zsh", "ksh", "ash", "csh", "dash", "fish", "tcsh", "git-bash"}, &posix_shell},
      {{"pwsh", "powershell", "powershell_ise"}, &powershell},
      {{"wsl"}, &wsl_wrapper},
      {{"start", "open", "xdg-open", "explorer", "ii", "invoke-item"}, &launcher},
      {{"saps", "start-process"}, &start_process},
  };
  // Every name with its entry, sorted by name; a name listed twice keeps its first entry.
  static const std::vector<std::pair<std::string_view, const WrapperEntry*>> kByName = [] {
    std::vector<std::pair<std::string_view, const WrapperEntry*>> out;
    // The index keeps pointers into kWrappers, which is static and never changed after it is
    // built, so they stay valid. Copying the entries or growing the table later would break that.
    for (const WrapperEntry& entry : kWrappers) {
      for (std::string_view n : entry.names) out.emplace_back(n, &entry);
    }
    // The sort must be stable: equal names then keep their table order, and std::unique, which
    // keeps the first of each run, leaves the earliest entry.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              out.end());
    return out;
  }();
  // A binary search that compares names exactly, so the caller must pass the name in the spelling
  // and lower case of the table. lower_bound gives the first entry not less than the name, hence
  // the equality test; a miss returns nullptr.
  const auto it = std::lower_bound(kByName.begin(), kByName.end(), name,
                                   [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != kByName.end() && it->first == name ? it->second : nullptr;
}

}  // namespace zephalt::permissions::command::classify_parts
