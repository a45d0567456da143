// The file-tool family: copying, moving, creating and writing files, the in-place stream editor,
// archivers and patch.

#include "support.hpp"
#include "zephalt/base/text.hpp"
#include "zephalt/permissions/command/options.hpp"

namespace zephalt::permissions::command {
using namespace family_support;
namespace {

constexpr std::string_view kMirror = "robocopy /MIR or /PURGE deletes files at the destination.";
constexpr std::string_view kExtract = "Extracting an archive can write anywhere the archive's paths point.";
// The texts from here on are fragments without a subject or full stop, handed to note_opaque. The
// two whole sentences above go to add_reason; keep new texts in the form their call expects.
constexpr std::string_view kArchiverRuns = "asks the archiver to run another program";
constexpr std::string_view kSedRuns = "runs shell commands from its script";
constexpr std::string_view kSedUnreadable = "has a script Zephalt can't read";
constexpr std::string_view kSedScriptFile = "reads its script from a file";
constexpr std::string_view kRemoteArchive = "reads or writes its archive on another computer";

constexpr std::string_view kCopyDash[] = {"cp", "cpi", "install", "ditto", "copy-item"};
constexpr std::string_view kCopySlash[] = {"copy", "xcopy", "robocopy"};
constexpr std::string_view kMove[] = {"mv", "mi", "ren", "rni", "move", "rename", "move-item", "rename-item"};
// clang-format off
constexpr std::string_view kCreate[] = {"md", "ni", "ln", "mkdir", "touch", "mktemp", "mkfifo", "mklink",
                                         "new-item", "truncate", "new-symlink"};
constexpr std::string_view kWriteToFile[] = {"tee", "clc", "ac", "out-file", "tee-object", "export-csv",
                                              "set-content", "add-content", "clear-content", "export-clixml"};
// tar is in this list but archive_rule sends it on to tar_rule, which decodes its options; the
// others share a simpler word scan.
constexpr std::string_view kArchive[] = {"7z", "xz", "tar", "zip", "7za", "gzip", "unxz", "zstd", "unzip",
                                          "bzip2", "bsdtar", "gunzip", "bunzip2", "expand-archive",
                                          "compress-archive"};
// clang-format on
constexpr std::string_view kArchiveRunners[] = {"--to-command",  "--use-compress-program", "--checkpoint-action",
                                                "--rsh-command", "--info-script",          "--new-volume-script"};

// The folders named by -t DIR, -tDIR (also inside a cluster) or --target-directory[=]DIR (any
// beginning of it) of cp, mv, install and ln: where they write. `value_letters` are the short
// options of the program that take a value, so a "t" inside one's value is not the option.
void check_target_directories(CommandAnalysis& a, Words words, std::string_view value_letters) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view t = words[i].text;
    // Words after "--" are operands even when they begin with a dash, so the search for options
    // ends.
    if (t == "--") break;
    if (t.starts_with("--")) {
      if (!long_option_is(t, "--target-directory", 3)) continue;
      if (const auto value = long_option_value(words, i)) check_command_path(a, *value, PathAccess::Write);
      continue;
    }
    if (!is_dash_option(t)) continue;
    for (std::size_t j = 1; j < t.size(); ++j) {
      // A value-taking letter uses up the rest of its word. In "-S.tmp" the S ends the scan, so
      // the t of ".tmp" isn't taken for -t.
      if (value_letters.find(t[j]) != std::string_view::npos) break;
      if (t[j] != 't') continue;
      // In "-vtout" the t has "out" after it, which is the folder. When t is the last letter, as
      // in "-vt out", the folder is the next word, and if there is none nothing is checked.
      if (j + 1 < t.size()) {
        check_command_path(a, t.substr(j + 1), PathAccess::Write);
      } else if (i + 1 < words.size()) {
        check_command_path(a, words[i + 1].text, PathAccess::Write);
      }
      // What follows t belongs to the folder name, so a second t in it must not be read as another
      // option.
      break;
    }
  }
}

// Each character is one short option, not part of a word: install takes values after S, m, o and
// g. In "install -groot" the g claims "root", so its t isn't a target folder.
std::string_view value_letters(std::string_view program) { return program == "install" ? "Smog" : "S"; }

// Treats the last operand as the destination and those before it as sources: "cp a b out" reads a
// and b and writes out. A single operand is therefore checked as a write.
void copy_rule(CommandAnalysis& a, std::string_view program, Words words, bool slash) {
  if (!slash) check_target_directories(a, words, value_letters(program));
  // Holds pointers into `words`, not copies, so the list is good just as long as that storage is.
  // It is built first because the loop below must know which operand is last.
  std::vector<const ShellWord*> operands;
  for (const auto& w : words) {
    if (is_operand_word(slash, w.text)) operands.push_back(&w);
  }
  for (std::size_t k = 0; k < operands.size(); ++k) {
    check_command_path(a, operands[k]->text, k + 1 == operands.size() ? PathAccess::Write : PathAccess::Read);
  }
  if (program == "robocopy") {
    for (const auto& w : words) {
      // The switches are lower-cased first, so /MIR matches too. /move is here as well, since
      // robocopy then deletes the source files after copying them. One match is enough, and the
      // loop ends so the reason is added once.
      if (one_of(ascii_lower(w.text), {"/mir", "/move", "/purge"})) {
        a.add_scope(Scope::Destructive);
        a.add_reason(kMirror);
        break;
      }
    }
  }
  a.add_scope(Scope::FilesystemWrite);
}

// Each operand is checked as a write, sources included, because a move removes the file from its
// old place. In "mv a b" both a and b are writes.
void move_rule(CommandAnalysis& a, std::string_view program, Words words) {
  bool slash = slash_style(a, program);
  if (!slash) check_target_directories(a, words, value_letters(program));
  for (const auto& w : words) {
    if (!is_operand_word(slash, w.text)) continue;
    std::string l = ascii_lower(w.text);
    // Moving something onto the null device loses it, so the move is destructive and no path check
    // is made for that word. The lower-casing covers NUL.
    if (l == "nul" || l == "/dev/null") {
      a.add_scope(Scope::Destructive);
    } else {
      check_command_path(a, w.text, PathAccess::Write);
    }
  }
  a.add_scope(Scope::FilesystemWrite);
}

// Walks the words in order; an option that takes a value moves `i` past it, so the value isn't
// judged a second time as a path to create.
void create_rule(CommandAnalysis& a, std::string_view program, Words words) {
  a.add_scope(Scope::FilesystemWrite);
  if (program == "ln") check_target_directories(a, words, value_letters(program));
  // mktemp by default creates its file in the system's temporary folder, which the line doesn't
  // name.
  if (program == "mktemp") a.add_scope(Scope::FilesystemOutsideWorkspace);
  // Slash switches are recognised for md and mklink alone. For the other programs a word that
  // begins with a slash is an absolute path and has to be checked.
  bool slash_passes = (program == "md" || program == "mklink") && slash_style(a, program);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    std::string l = ascii_lower(t);
    bool has_next = i + 1 < words.size();
    // To mkdir, -p takes no value, so it is left to the dash branch: in "mkdir -p a/b" the -p is
    // skipped and a/b is checked as a plain operand.
    if (has_next && (l == "-p" || l == "-path") && program != "mkdir") {
      check_command_path(a, words[++i].text, PathAccess::Write);
    } else if (has_next && (l == "-value" || l == "-target")) {
      // What a link points at is read, not created: in "New-Item -ItemType SymbolicLink -Path link
      // -Target file", link is a write and file is a read.
      check_command_path(a, words[++i].text, PathAccess::Read);
    } else if (has_next && (l == "-type" || l == "-name" || l == "-itemtype")) {
      // The values of these options, such as "SymbolicLink", would otherwise be taken for files to
      // create.
      ++i;
    } else if (is_dash_option(t) || (slash_passes && is_slash_option(t))) {
      continue;
    } else {
      check_command_path(a, t, PathAccess::Write);
    }
  }
}

// Finds the file being written, named by an option or given as an operand, and keeps the text
// being written from being checked as a path.
void write_to_file_rule(CommandAnalysis& a, std::string_view program, Words words) {
  a.add_scope(Scope::FilesystemWrite);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    std::string l = ascii_lower(t);
    bool has_next = i + 1 < words.size();
    if (has_next && one_of(l, {"-path", "-file", "-filepath", "-literalpath"})) {
      check_command_path(a, words[++i].text, PathAccess::Write);
    } else if (has_next && one_of(l, {"-value", "-encoding", "-variable", "-inputobject"})) {
      // These values are content, encodings or variable names. In "Set-Content -Value hi a.txt"
      // the word hi is skipped and a.txt is checked.
      ++i;
    } else if (is_dash_option(t)) {
      continue;
    } else {
      check_command_path(a, t, PathAccess::Write);
      // tee writes to each file it is given. For the others a second operand is content, as in
      // "Set-Content a.txt hello", so the scan ends after the first.
      if (program != "tee") break;
    }
  }
}

// What a sed script does beyond editing its stream: files it writes (w, W, s///w) or reads
// (r, R), and shell commands it runs (e, s///e). A script it cannot read is `unknown`.
struct SedScript {
  // The fields add up: when `unknown` is set, whatever was found earlier in the script is still
  // there, and sed_rule reports both.
  bool runs = false;
  bool unknown = false;
  std::vector<std::string> writes;
  std::vector<std::string> reads;
};

// Reads a sed script in one pass with a single cursor, without running it. It follows the grammar
// just far enough to know where each command ends, because a wrong end would make plain text look
// like a command, or a command look like text.
class SedReader {
 public:
  // Keeps a view, not a copy, so the script text must outlive the reader.
  explicit SedReader(std::string_view text) : text_(text) {}

  // Each round takes one command with its optional addresses and "!". For "2,5!d", address() takes
  // "2,5", the "!" is stepped over and command() takes d. The cursor isn't reset, so a reader
  // serves for one call.
  SedScript read() {
    while (!done()) {
      skip_blanks_and(";\n");
      // A script may end in blanks, newlines or semicolons, and there is then no further command
      // to take.
      if (at_end()) break;
      address();
      skip_blanks();
      if (peek() == '!') {
        ++pos_;
        skip_blanks();
      }
      command();
    }
    return out_;
  }

 private:
  // Uses >= because the cursor can pass the end by one: appended text that ends in a backslash is
  // stepped over two characters at a time.
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  // Once something is unreadable the cursor can no longer be trusted to stand at a command, so
  // reading stops.
  [[nodiscard]] bool done() const { return at_end() || out_.unknown; }
  // The '\0' given at the end matches no digit, blank or flag, which lets the loops over digits
  // stop without a bounds test of their own.
  [[nodiscard]] char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }
  void skip_blanks_and(std::string_view also) {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || also.find(peek()) != std::string_view::npos)) ++pos_;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Text up to (not including) an unescaped `delimiter`; false when it never comes.
  bool delimited(char delimiter) {
    // On success the cursor stands just after the delimiter, ready for the next part. For
    // "s/a\/b/c/" the first call takes "a\/b/" and the second "c/".
    while (!at_end()) {
      const char c = text_[pos_++];
      // A backslash takes the next character with it, so an escaped delimiter doesn't end the
      // part.
      if (c == '\\') {
        if (at_end()) return false;
        ++pos_;
      } else if (c == delimiter) {
        return true;
      } else if (c == '\n') {
        // An unescaped newline inside a part counts as a missing delimiter, which makes the
        // callers mark the script unknown.
        return false;
      }
    }
    return false;
  }

  // The rest of the line: a file name or a command.
  std::string rest_of_line() {
    skip_blanks();
    const std::size_t from = pos_;
    while (!at_end() && peek() != '\n') ++pos_;
    // The name runs to the newline, semicolons and braces included, as sed itself reads it: "w
    // out;p" writes a file called "out;p". The newline stays unread for read() to skip.
    return std::string(text_.substr(from, pos_ - from));
  }

  // Takes at most one address: a number, a step such as 0~3, "$", or a pattern. When none is there
  // it consumes nothing, which is how commands without an address pass through.
  void one_address() {
    if (digit(peek())) {
      while (digit(peek())) ++pos_;
      if (peek() == '~') {
        ++pos_;
        while (digit(peek())) ++pos_;
      }
    } else if (peek() == '$') {
      ++pos_;
    } else if (peek() == '/' || peek() == '\\') {
      char delimiter = '/';
      if (peek() == '\\') {
        ++pos_;
        if (at_end()) {
          out_.unknown = true;
          return;
        }
        // After a backslash the next character becomes the delimiter, so "\,a/b," is the pattern
        // "a/b" written between commas.
        delimiter = text_[pos_];
      }
      ++pos_;
      if (!delimited(delimiter)) {
        out_.unknown = true;
        return;
      }
      while (peek() == 'I' || peek() == 'M') ++pos_;
    }
  }

  // Reads one address, or two with a comma between them. The second may be a count, as in
  // "/a/,+3d", or a multiple written with "~".
  void address() {
    one_address();
    skip_blanks();
    if (peek() == ',') {
      ++pos_;
      skip_blanks();
      if (peek() == '+' || peek() == '~') {
        ++pos_;
        while (digit(peek())) ++pos_;
      } else {
        one_address();
      }
    }
  }

  // Entered with the s already taken. It passes the pattern and the replacement, then reads flags
  // until something ends the command.
  void substitute() {
    if (at_end() || peek() == '\n' || peek() == '\\') {
      out_.unknown = true;
      return;
    }
    const char delimiter = text_[pos_++];
    // Two calls, left to right: the first takes the pattern and the second the replacement. If the
    // first fails the second isn't tried.
    if (!delimited(delimiter) || !delimited(delimiter)) {
      out_.unknown = true;
      return;
    }
    while (!at_end()) {
      const char f = peek();
      if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || digit(f)) {
        ++pos_;
      } else if (f == 'e') {
        ++pos_;
        out_.runs = true;
      } else if (f == 'w') {
        ++pos_;
        // A file name takes the rest of the line, so no flag can follow it. "s/a/b/gw out.txt"
        // passes g and then records out.txt.
        out_.writes.push_back(rest_of_line());
        return;
      } else if (f == ';' || f == '\n' || f == '}' || f == ' ' || f == '\t') {
        // The character is left unread: read() skips separators, and a "}" is then taken as a
        // command of its own.
        return;
      } else {
        // A flag not listed above might do anything, so the script is given up as unreadable.
        out_.unknown = true;
        return;
      }
    }
  }

  // Takes one command letter and whatever belongs to it, leaving the cursor where the next command
  // can begin.
  void command() {
    const char c = text_[pos_++];
    switch (c) {
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        // These take no argument. Braces are among them, so nesting isn't tracked: "/a/{p;d}" is
        // read as {, p, d and } in turn.
        return;
      case 'q':
      case 'Q':
      case 'l':
      case 'L':
        // An optional number may follow, as in "q5" or "l 20".
        skip_blanks();
        while (digit(peek())) ++pos_;
        return;
      case '#':
      case 'a':
      case 'i':
      case 'c':
        // A comment, or text to add: up to the end of the line, continued lines and all.
        while (!at_end() && peek() != '\n') {
          // Steps over the escaped character too, so a backslash before a newline carries the text
          // on to the next line.
          if (peek() == '\\') ++pos_;
          ++pos_;
        }
        return;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        while (!at_end() && peek() != ';' && peek() != '\n') ++pos_;
        return;
      case 'r':
      case 'R':
        out_.reads.push_back(rest_of_line());
        return;
      case 'w':
      case 'W':
        out_.writes.push_back(rest_of_line());
        return;
      case 'e':
        out_.runs = true;
        // Called to move the cursor past the command's text. The text itself isn't kept, since
        // `runs` already says what matters.
        rest_of_line();
        return;
      case 's':
        substitute();
        return;
      case 'y':
        if (at_end()) {
          out_.unknown = true;
          return;
        }
        {
          // y has two parts like s, both ended by the character after the letter, but no flags to
          // read.
          const char delimiter = text_[pos_++];
          if (!delimited(delimiter) || !delimited(delimiter)) out_.unknown = true;
        }
        return;
      default:
        // A letter that isn't listed makes the script unreadable instead of being skipped, so a
        // newly supported command needs its own case.
        out_.unknown = true;
        return;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  SedScript out_;
};

// Decodes the options, collects the scripts, reports what each one does, then judges the input
// files. The files are read unless an option edits them in place.
void sed_rule(CommandAnalysis& a, Words words) {
  a.add_scope(Scope::TerminalExecute);
  const OptionTable& table = *program_option_table("sed");
  const DecodedArguments d = decode_options(table, words);
  apply_option_effects(a, d);
  std::vector<std::string> scripts;
  bool script_file = false;
  for (const DecodedOption& o : d.options) {
    if ((o.rule->name == "-e" || o.rule->name == "--expression") && o.value) scripts.push_back(*o.value);
    if (o.rule->name == "-f" || o.rule->name == "--file") script_file = true;
  }
  std::vector<std::size_t> files = d.operands;
  // Without -e or -f, sed takes its first operand as the script: in "sed -n 5p a.txt", "5p" is the
  // script and a.txt the file. The operand list is copied above so that removing the script leaves
  // the decoded result as it was.
  if (scripts.empty() && !script_file && !files.empty()) {
    scripts.push_back(words[files.front()].text);
    files.erase(files.begin());
  }
  // --sandbox makes sed refuse e, r and w.
  if (!d.has("--sandbox")) {
    if (script_file) a.note_opaque(kSedScriptFile);
    for (const std::string& text : scripts) {
      const SedScript script = SedReader(text).read();
      if (script.unknown) a.note_opaque(kSedUnreadable);
      if (script.runs) a.note_opaque(kSedRuns);
      for (const auto& path : script.writes) {
        a.add_scope(Scope::FilesystemWrite);
        // sed treats these two names as its own output streams, so they get no path check.
        if (path != "/dev/stdout" && path != "/dev/stderr") check_command_path(a, path, PathAccess::Write);
      }
      for (const auto& path : script.reads) check_command_path(a, path, PathAccess::Read);
    }
  }
  const bool in_place = d.has_effect(OptionEffect::Edits);
  // The entries of `files` are positions in `words`, not names.
  for (std::size_t i : files) check_command_path(a, words[i].text, in_place ? PathAccess::Write : PathAccess::Read);
  if (in_place) a.add_scope(Scope::FilesystemWrite);
}

// tar's first word may hold its options without a dash ("tvf a.tar"): each letter that takes a
// value takes the next word, in turn. Written out as dash options for the decoder.
std::vector<ShellWord> tar_words(const OptionTable& table, Words words) {
  // Builds new words, so the result owns its text. "xvf a.tar -C out" becomes "-x -v -f a.tar -C
  // out".
  std::vector<ShellWord> out;
  if (words.empty()) return out;
  const std::string& first = words.front().text;
  const bool old_style =
      !first.empty() && first.front() != '-' && std::all_of(first.begin(), first.end(), core::is_ascii_letter);
  // A first word with a dash, or with anything but letters, isn't in the old style, and the words
  // are returned as they came.
  if (!old_style) return {words.begin(), words.end()};
  std::size_t next = 1;
  for (char c : first) {
    out.push_back(make_word(std::string{'-', c}));
    const OptionRule* rule = table.find_short(c);
    // Values are handed out in the order of the letters: "cfb a.tar 20" gives "-c -f a.tar -b 20".
    // A letter left without a word stays alone, and the decoder sees it without a value.
    if (rule != nullptr && rule->value == OptionValue::Required && next < words.size()) {
      out.push_back(words[next++]);
    }
  }
  // `next` is the first word no letter claimed; from there on the words are copied unchanged.
  out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
  return out;
}

// "host:file" or "user@host:file" names an archive on another computer, reached through a
// remote shell (unless --force-local).
bool remote_archive(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // A slash before the colon makes it a local path: "./a:b.tar" is a file, while "backup:/x.tar"
  // is on the host backup. An empty host, as in ":x", was ruled out above.
  return name.substr(0, colon).find('/') == std::string_view::npos;
}

void tar_rule(CommandAnalysis& a, Words given) {
  const OptionTable& table = *program_option_table("tar");
  // The decoded result refers to words by position in this rewritten list, not in `given`. The two
  // differ for old-style options, so `words` must be used with `d` and must live as long.
  const std::vector<ShellWord> words = tar_words(table, given);
  const DecodedArguments d = decode_options(table, words);
  apply_option_effects(a, d);
  if (d.has_effect(OptionEffect::Runs)) a.note_opaque(kArchiverRuns);
  auto any = [&d](std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&d](std::string_view n) { return d.has(n); });
  };
  // clang-format off
  const bool lists = any({"-t", "--list"}) &&
                     !any({"-x", "--extract", "--get", "-c", "--create", "-r", "--append", "-u", "--update", "-A",
                           "--catenate", "--concatenate", "--delete", "-d", "--diff", "--compare"});
  // -f can be given more than once, so each archive name is looked at.
  for (const DecodedOption& o : d.options) {
    if ((o.rule->name == "-f" || o.rule->name == "--file") && o.value && remote_archive(*o.value) &&
        !any({"--force-local"})) {
      a.add_scope(Scope::NetworkOther);
      a.add_scope(Scope::TerminalExecute);
      a.note_opaque(kRemoteArchive);
    }
  }
  // Also requires a value, which is why the code below can dereference it once this returns true.
  auto is_directory = [](const DecodedOption& o) {
    return (o.rule->name == "-C" || o.rule->name == "--directory") && o.value;
  };
  // clang-format on
  if (lists) {
    // Reached when listing is the one mode asked for; a line that names another mode beside -t
    // goes on to the write rules. Archive, folder and members are all checked as reads.
    a.add_scope(Scope::TerminalReadOnly);
    for (const DecodedOption& o : d.options) {
      // "-" stands for standard input, not a file of that name.
      if ((o.rule->name == "-f" || o.rule->name == "--file") && o.value && *o.value != "-") {
        check_command_path(a, *o.value, PathAccess::Read);
      }
      if (is_directory(o)) check_command_path(a, *o.value, PathAccess::Read);
    }
    for (std::size_t i : d.operands) check_command_path(a, words[i].text, PathAccess::Read);
    return;
  }
  a.add_scope(Scope::FilesystemWrite);
  // Uses the words as typed, because the dash options made up by tar_words don't stand in the
  // command line.
  check_path_arguments(a, given, PathAccess::Write);
  // The folder it works in, written attached ("-C../out"), is where it writes.
  for (const DecodedOption& o : d.options) {
    const std::string& text = words[o.word].text;
    // A bare "-C" has two characters and its folder is a word of its own, so it is left out here,
    // as is the long form.
    if (is_directory(o) && !text.starts_with("--") && text.size() > 2) {
      check_command_path(a, *o.value, PathAccess::Write);
    }
  }
  a.add_reason(kExtract);
}

// Looks for a word that makes the archiver start another program, then checks the paths on the
// line as writes, whether the archive is being made or unpacked.
void archive_rule(CommandAnalysis& a, std::string_view program, Words words) {
  if (program == "tar") {
    tar_rule(a, words);
    return;
  }
  for (const auto& w : words) {
    std::string l = ascii_lower(w.text);
    bool runs = false;
    // Compared as beginnings, so "--to-command=CMD" matches with its value attached.
    for (auto prefix : kArchiveRunners) runs = runs || l.starts_with(prefix);
    // zip -TT CMD (or --unzip-command) runs CMD to test the archive.
    if (program == "zip") {
      runs = runs || w.text.starts_with("-TT") ||
             (w.text.size() >= 5 && w.text.starts_with("--un") &&
              std::string_view("--unzip-command").starts_with(std::string_view(w.text).substr(0, w.text.find('='))));
    }
    if (runs) {
      a.note_opaque(kArchiverRuns);
      a.add_scope(Scope::TerminalExecute);
      // One such word is enough; going on would add the same note again.
      break;
    }
  }
  a.add_scope(Scope::FilesystemWrite);
  check_path_arguments(a, words, PathAccess::Write);
  if (one_of(program, {"unzip", "bsdtar", "7z", "7za", "expand-archive"})) a.add_reason(kExtract);
}

}  // namespace

// Picks the first list that holds the program and returns true, or returns false with the analysis
// untouched so that the program isn't claimed by this family.
bool check_file_tool(CommandAnalysis& a, std::string_view program, Words words) {
  if (in_names<kCopyDash>(program)) {
    copy_rule(a, program, words, false);
  } else if (in_names<kCopySlash>(program)) {
    copy_rule(a, program, words, slash_style(a, program));
  } else if (in_names<kMove>(program)) {
    move_rule(a, program, words);
  } else if (in_names<kCreate>(program)) {
    create_rule(a, program, words);
  } else if (in_names<kWriteToFile>(program)) {
    write_to_file_rule(a, program, words);
  } else if (program == "sed") {
    sed_rule(a, words);
  } else if (in_names<kArchive>(program)) {
    archive_rule(a, program, words);
  } else if (program == "patch") {
    // patch finds the names of the files it changes in its input, so the words on the line may not
    // show them all.
    a.add_scope(Scope::FilesystemWrite);
    a.add_scope(Scope::TerminalExecute);
    check_path_arguments(a, words, PathAccess::Write);
  } else {
    return false;
  }
  return true;
}

}  // namespace zephalt::permissions::command
