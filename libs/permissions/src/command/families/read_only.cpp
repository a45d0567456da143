// The read-only family: programs that read or list files, search tools and commands that print
// information, with the exceptions inside that world (find running commands or deleting, output
// options that write, clock and name settings, network settings, history and environment
// listings, preprocessors and pagers).

#include "support.hpp"
#include "zephalt/permissions/command/options.hpp"

namespace zephalt::permissions::command {
using namespace family_support;

bool read_only_command(CommandAnalysis& a, std::string_view program, Words words, bool program_is_path, int depth);

namespace {

// clang-format off
constexpr std::string_view kReading[] = {
    "cat",        "head",    "tail",      "less",     "more",     "wc",           "stat",
    "file",       "nl",      "od",        "hexdump",  "xxd",      "strings",      "md5sum",
    "sha1sum",    "sha256sum", "sha512sum", "shasum", "cksum",    "b2sum",        "get-content",
    "gc",         "get-item", "gi",       "get-itemproperty", "gp", "test-path", "resolve-path",
    "rvpa",       "get-filehash", "diff", "cmp",      "comm",     "tac",          "column",
    "fold",       "rev",     "cut",       "paste",    "join",     "jq",           "yq",
    "type",       "bat",     "batcat",    "readlink", "realpath", "basename",     "dirname",
    "du",         "ls",      "dir",       "tree",     "get-childitem", "gci",     "exa",
    "eza",        "lsd",     "vdir",      "fc",       "compare-object", "import-csv", "get-acl",
    "sort",       "uniq",    "df"};
constexpr std::string_view kSearch[] = {"grep", "egrep", "fgrep", "rg", "ag", "ack", "findstr", "select-string",
                                         "sls", "git-grep"};
// Information commands. watchman is not among them: its triggers run commands.
constexpr std::string_view kInformation[] = {
    "pwd",         "echo",          "printf",        "which",          "where",        "whereis",
    "whoami",      "uname",         "id",            "groups",         "ps",           "lsof",
    "uptime",      "nproc",         "arch",          "ver",            "tasklist",     "free",
    "seq",           "yes",           "test",           "[",            "[[",
    "get-location", "gl",           "get-command",   "gcm",            "get-process",  "gps",
    "measure-object", "measure",    "format-list",   "fl",             "format-table", "ft",
    "format-wide", "select-object", "where-object",  "sort-object",    "group-object", "write-output",
    "write",       "write-host",    "get-date",      "get-help",       "help",         "man",
    "get-member",  "gm",            "out-string",    "convertto-json", "convertfrom-json", "tr",
    "expr",        "bc",            "cal",           "systeminfo",     "lscpu",        "lsblk",
    "lsusb",       "lspci",         "sw_vers",       "hostnamectl",    "locale",       "tty",
    "logname",     "users",         "who",           "w",              "last",         "history",
    "get-history", "jobs",          "get-host",      "get-culture",    "get-uiculture", "get-psdrive",
    "get-module",  "get-alias",     "get-variable",  "tput",           "stty",         "getconf",
    "top",         "htop",          "btop",          "netstat",        "ss",           "ipconfig",
    "ifconfig",    "ip",            "route",         "arp",            "get-netipaddress", "get-netadapter",
    "hostname",    "date",          "time",          "sleep",          "true",         "false"};

constexpr std::string_view kListing[] = {"ls", "dir", "du", "tree", "get-childitem", "gci", "exa", "eza", "lsd",
                                          "vdir"};
// clang-format on
constexpr std::string_view kNetworkPrograms[] = {"ip", "ss", "arp", "route", "netstat", "ipconfig", "ifconfig"};
// clang-format off
constexpr std::string_view kNetworkChanging[] = {"up",     "-d",      "-s",       "add",      "del",
                                                  "set",    "down",    "flush",    "/renew",   "delete",
                                                  "change", "replace", "/release", "/flushdns", "/registerdns"};
constexpr std::string_view kReadingValueOptions[] = {
    "-n",     "-c",      "-l",       "-f",       "-d",      "-s",        "-tail",     "-last",
    "-head",  "--arg",   "-depth",   "-first",   "-filter", "--lines",   "--bytes",   "-include",
    "-exclude", "-encoding", "--argjson", "-algorithm", "-delimiter", "-totalcount"};
// clang-format on
constexpr std::string_view kListingValueOptions[] = {"-filter", "-depth", "-include", "-exclude"};
// clang-format off
constexpr std::string_view kSearchValueOptions[] = {"-e",     "-g",     "-t",        "-m",       "-a",
                                                     "-b",     "-c",     "--glob",    "--type",   "--regexp",
                                                     "-pattern", "--context", "--max-count", "--after-context",
                                                     "--before-context"};
// clang-format on
constexpr std::string_view kTreeSearchers[] = {"rg", "ag", "ack"};
constexpr std::string_view kPatternOptions[] = {"-e", "-f", "/c", "--file", "--regexp", "-pattern"};
constexpr std::string_view kPrinters[] = {"echo", "printf", "write-output", "write-host", "write"};

constexpr std::string_view kFindDelete = "find -delete removes every file it matches.";
constexpr std::string_view kNetworkSettings = "The command changes network settings.";
constexpr std::string_view kShellHistory = "Shell history can contain secrets typed on the command line.";
constexpr std::string_view kEnvironmentListing = "Listing environment variables can reveal secrets.";
constexpr std::string_view kPerMatch = "runs a command for every file it finds";
constexpr std::string_view kPreprocessor = "runs a preprocessor program";
constexpr std::string_view kBatchFile = "reads its commands from a file";
constexpr std::string_view kLooksUpNames = "The command looks up host names on the network.";
constexpr std::string_view kManCaches = "The command writes the manual's page caches outside the workspace.";
constexpr std::string_view kStartingPointsFile = "reads its starting points from a file";
constexpr std::string_view kFilterModules = "loads modules named in its filter";
constexpr std::string_view kReadsTrees =
    "The command reads every file under the folders it is given, and a folder can hold credentials (.env, keys, "
    "tokens).";

// A search through whole folders opens every file in them, the credential files among them.
void reads_whole_trees(CommandAnalysis& a) {
  a.add_scope(Scope::CredentialsAccess);
  a.add_reason(kReadsTrees);
}

struct Call {
  CommandAnalysis& a;
  std::string_view program;
  Words words;
  std::vector<std::string> low;
  int depth;
  // The arguments read through the program's option table, when it has one.
  const DecodedArguments* decoded = nullptr;

  [[nodiscard]] bool has(std::initializer_list<std::string_view> names) const {
    return decoded != nullptr &&
           std::any_of(names.begin(), names.end(), [&](std::string_view n) { return decoded->has(n); });
  }
  [[nodiscard]] std::vector<const ShellWord*> operands() const {
    std::vector<const ShellWord*> out;
    if (decoded != nullptr) {
      for (std::size_t i : decoded->operands) out.push_back(&words[i]);
    }
    return out;
  }
};

// Programs of this family whose options are not in a table: every option they are given is
// unknown, because some of them run a pager or another program (bat --pager, ag --pager) or
// change settings.
// clang-format off
constexpr std::string_view kUndecodedPrograms[] = {"bat", "batcat", "exa", "eza", "lsd", "ag", "ack", "stty",
                                                    "top", "htop", "btop", "cal", "lsusb", "lspci", "bc"};
// clang-format on
const OptionTable kNoOptions;

// Each operand checked as a path (an operand after "--" may begin with "-"); answers how many.
std::size_t check_operand_words(CommandAnalysis& a, const std::vector<const ShellWord*>& operands, PathAccess access) {
  std::size_t count = 0;
  for (const ShellWord* w : operands) {
    if (is_url_word(w->text)) {
      check_url_argument(a, w->text, false);
      continue;
    }
    check_command_path(a, w->text, access);
    ++count;
  }
  return count;
}

void find_rule(const Call& c) {
  bool noted = false;
  for (std::size_t i = 0; i < c.words.size(); ++i) {
    if (!one_of(c.low[i], {"-exec", "-execdir", "-ok", "-okdir"})) continue;
    if (!noted) {
      c.a.note_opaque(kPerMatch);
      c.a.add_scope(Scope::TerminalExecute);
      noted = true;
    }
    std::size_t end = i + 1;
    while (end < c.words.size() && !one_of(c.words[end].text, {";", "+", "\\;"})) ++end;
    if (end > i + 1) classify_program(c.a, c.words.subspan(i + 1, end - i - 1), true, c.depth + 1);
    i = end;
  }
  if (any_in(c.low, {"-delete"})) {
    c.a.add_scope(Scope::FilesystemWrite);
    c.a.add_scope(Scope::Destructive);
    c.a.add_reason(kFindDelete);
  }
  for (std::size_t i = 0; i + 1 < c.words.size(); ++i) {
    if (one_of(c.low[i], {"-fls", "-fprint", "-fprint0", "-fprintf"})) {
      check_command_path(c.a, c.words[i + 1].text, PathAccess::Write);
    }
    // -files0-from FILE takes its starting points from FILE, where they can't be checked.
    if (c.low[i] == "-files0-from") {
      check_command_path(c.a, c.words[i + 1].text, PathAccess::Read);
      c.a.note_opaque(kStartingPointsFile);
    }
  }
  // Every starting point is checked, a quoted first one as well. The options that may come
  // before them (-H, -L, -P, -D debugopts, -Olevel) do not end them.
  std::size_t lead = 0;
  while (lead < c.words.size()) {
    const std::string& t = c.words[lead].text;
    if (one_of(t, {"-H", "-L", "-P"}) || (t.size() == 3 && t.starts_with("-O"))) {
      lead += 1;
    } else if (t == "-D") {
      lead += 2;
    } else {
      break;
    }
  }
  auto starts = operands_until_option(c.words.subspan(std::min(lead, c.words.size())));
  if (starts.empty()) {
    check_command_path(c.a, ".", PathAccess::Read);
    return;
  }
  std::vector<ShellWord> operands;
  for (const ShellWord* w : starts) operands.push_back(*w);
  check_operands(c.a, operands, PathAccess::Read, false);
}

void program_option(CommandAnalysis& a) {
  a.add_scope(Scope::TerminalExecute);
  a.note_opaque(kProgramOption);
}

void sort_rule(const Call& c) {
  for (std::size_t i = 0; i < c.words.size(); ++i) {
    const std::string& l = c.low[i];
    if (one_of(l, {"-o", "/o"}) || long_option_is(l, "--output", 3)) {
      auto eq = l.find('=');
      if (eq != std::string::npos) {
        check_command_path(c.a, std::string_view(l).substr(eq + 1), PathAccess::Write);
      } else if (i + 1 < c.words.size()) {
        check_command_path(c.a, c.words[i + 1].text, PathAccess::Write);
      }
    } else if (long_option_is(l, "--compress-program", 4)) {
      program_option(c.a);
    }
  }
  std::vector<ShellWord> operands;
  for (const ShellWord* w : skip_output_flags(c.words)) operands.push_back(*w);
  check_operands(c.a, operands, PathAccess::Read, slash_style(c.a, c.program));
}

void uniq_rule(const Call& c) {
  auto positional = positional_words(c.words);
  if (!positional.empty()) check_command_path(c.a, positional[0]->text, PathAccess::Read);
  if (positional.size() > 1) check_command_path(c.a, positional[1]->text, PathAccess::Write);
}

void settings_rule(const Call& c) {
  bool changes = false;
  for (std::size_t i = 0; i < c.words.size() && !changes; ++i) {
    const std::string& l = c.low[i];
    bool positional = is_positional_word(c.words[i].text);
    if (c.program == "date") {
      changes = l == "-s" || l.starts_with("--set") || (positional && !l.starts_with("+") && l != "/t");
    } else if (c.program == "time") {
      changes = positional && l != "/t";
    } else {
      changes = positional || l == "-b" || l == "--boot";
    }
  }
  if (changes) {
    c.a.add_scope(Scope::TerminalExecute);
    c.a.add_scope(Scope::FilesystemOutsideWorkspace);
    c.a.add_reason_owned(backticked(c.program, "` with arguments changes system settings."));
  }
}

void fd_rule(const Call& c) {
  // -x and -X run a command, also inside a cluster (-Hx) or with the command attached; so do
  // --exec and --exec-batch, written in full or as --exec=.
  bool runs = std::any_of(c.words.begin(), c.words.end(), [](const ShellWord& w) {
    const std::string_view t = w.text;
    if (t.starts_with("--")) return t.starts_with("--exec");
    return t.size() > 1 && t[0] == '-' && t.find_first_of("xX") != std::string_view::npos;
  });
  if (runs) {
    c.a.note_opaque(kPerMatch);
    c.a.add_scope(Scope::TerminalExecute);
  }
  check_path_arguments(c.a, c.words, PathAccess::Read);
}

void yq_rule(const Call& c) {
  bool in_place = any_in(c.low, {"-i", "--inplace"});
  for (const ShellWord* w : positional_words(c.words)) {
    check_command_path(c.a, w->text, in_place ? PathAccess::Write : PathAccess::Read);
  }
}

void xxd_rule(const Call& c) {
  auto positional = positional_words(c.words);
  for (std::size_t k = 0; k < positional.size(); ++k) {
    check_command_path(c.a, positional[k]->text, k == 1 ? PathAccess::Write : PathAccess::Read);
  }
}

// Whether a word of arp's or route's names a host other than as a dotted-quad address: the
// program looks the name up (arp HOST, route del HOST), -n or not. The values of the options that
// take one are not hosts.
bool names_a_host(Words words) {
  constexpr std::string_view kValueOptions[] = {"-i", "--device", "-H",         "--hw-type", "-t",
                                                "-A", "-p",       "--protocol", "-f",        "--file"};
  auto dotted_quad = [](std::string_view t) {
    int parts = 0;
    while (parts < 4) {
      std::size_t digits = 0;
      while (digits < t.size() && digits < 3 && t[digits] >= '0' && t[digits] <= '9') ++digits;
      if (digits == 0 || (digits > 1 && t[0] == '0') || std::stoi(std::string(t.substr(0, digits))) > 255) return false;
      t.remove_prefix(digits);
      ++parts;
      if (parts < 4) {
        if (t.empty() || t[0] != '.') return false;
        t.remove_prefix(1);
      }
    }
    return t.empty();
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view t = words[i].text;
    if (t.starts_with("-")) {
      if (in_list(t, kValueOptions)) ++i;
      continue;
    }
    if (!dotted_quad(t)) return true;
  }
  return false;
}

void network_rule(const Call& c) {
  // A word that looks like a path names a file the program reads (arp -f FILE reads its entries
  // and quotes the lines it can't use); a program with an option table had its words checked by
  // it. ipconfig's switches begin with "/" and it reads no file.
  if (c.decoded == nullptr && c.program != "ipconfig") check_path_arguments(c.a, c.words, PathAccess::Read);
  // netstat, arp and route print the host name of every address they list, looking each one up,
  // unless told to print numbers (-n, alone or among other letters, or --numeric...).
  if ((one_of(c.program, {"arp", "route"}) && names_a_host(c.words)) ||
      (one_of(c.program, {"netstat", "arp", "route"}) &&
       std::none_of(c.words.begin(), c.words.end(), [](const ShellWord& w) {
         const std::string& t = w.text;
         return (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('n') != std::string::npos) ||
                t.starts_with("--numeric");
       }))) {
    c.a.add_scope(Scope::NetworkOther);
    c.a.add_reason(kLooksUpNames);
  }
  if (c.program == "ip") {
    // ip netns exec NAME COMMAND runs COMMAND; ip -batch FILE runs the commands of a file.
    auto positional = positional_words(c.words);
    if (positional.size() >= 2 && ascii_lower(positional[0]->text) == "netns" &&
        ascii_lower(positional[1]->text) == "exec") {
      c.a.add_scope(Scope::TerminalExecute);
      c.a.add_scope(Scope::FilesystemOutsideWorkspace);
      if (positional.size() >= 4) {
        std::size_t start = static_cast<std::size_t>(positional[3] - c.words.data());
        classify_program(c.a, c.words.subspan(start), false, c.depth + 1);
      }
    }
    for (const auto& l : c.low) {
      if (one_of(l, {"-b", "-batch", "--batch"}) || l.starts_with("-batch=")) {
        c.a.add_scope(Scope::TerminalExecute);
        c.a.note_opaque(kBatchFile);
        break;
      }
    }
  }
  for (const auto& l : c.low) {
    if (in_list(l, kNetworkChanging)) {
      c.a.add_scope(Scope::TerminalExecute);
      c.a.add_scope(Scope::FilesystemOutsideWorkspace);
      c.a.add_reason(kNetworkSettings);
      break;
    }
  }
}

bool environment_listing(const Call& c) {
  for (const auto& l : c.low) {
    if (l.starts_with("env:") || l.starts_with("variable:")) {
      c.a.add_scope(Scope::CredentialsAccess);
      c.a.add_reason(kEnvironmentListing);
      return true;
    }
  }
  return false;
}

void search_rule(const Call& c) {
  bool findstr = c.program == "findstr" && slash_style(c.a, c.program);
  bool pattern_by_option = false;
  for (const auto& l : c.low) pattern_by_option = pattern_by_option || in_list(l, kPatternOptions);
  std::vector<ShellWord> operands;
  for (std::size_t i = 0; i < c.words.size(); ++i) {
    const std::string& t = c.words[i].text;
    if (in_list(c.low[i], kSearchValueOptions)) {
      ++i;
      continue;
    }
    if (is_dash_option(t) || (findstr && is_slash_option(t))) continue;
    operands.push_back(c.words[i]);
  }
  if (!pattern_by_option && !operands.empty()) operands.erase(operands.begin());
  if (operands.empty()) {
    check_command_path(c.a, ".", PathAccess::Read);
  } else {
    check_operands(c.a, operands, PathAccess::Read, findstr);
  }
  // findstr /s searches the folders below; a grep whose options its table can't read may recurse;
  // rg, ag and ack search folders unless they only list.
  const bool grep = one_of(c.program, {"grep", "egrep", "fgrep"});
  const bool recursive = std::any_of(c.low.begin(), c.low.end(), [&](const std::string& l) {
    if (findstr) return l.size() > 1 && l[0] == '/' && l.substr(1, l.find(':') - 1).find('s') != std::string::npos;
    if (!grep) return false;
    if (l.starts_with("--")) return l.starts_with("--r") || l.starts_with("--d");
    return l.size() > 1 && l[0] == '-' && l.find_first_of("rd", 1) != std::string::npos;
  });
  const bool lists_only = any_in(c.low, {"--files", "--type-list"});
  if (recursive || (in_names<kTreeSearchers>(c.program) && !lists_only)) reads_whole_trees(c.a);
  if (c.program == "rg") {
    for (const auto& l : c.low) {
      if (l.starts_with("--pre")) {
        c.a.note_opaque(kPreprocessor);
        c.a.add_scope(Scope::TerminalExecute);
        break;
      }
    }
  }
  if (c.program == "git-grep") {
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      const std::string& t = c.words[i].text;
      bool short_cluster = t.size() > 1 && t[0] == '-' && t[1] != '-';
      if ((short_cluster && contains(t, "O")) || long_option_is(c.low[i], "--open-files-in-pager", 4)) {
        program_option(c.a);
        break;
      }
    }
  }
}

void operand_rule(const Call& c) {
  bool short_listing = one_of(c.program, {"ls", "dir", "du", "tree"});
  std::vector<ShellWord> operands;
  for (std::size_t i = 0; i < c.words.size(); ++i) {
    const std::string& l = c.low[i];
    bool value = short_listing ? in_list(l, kListingValueOptions) : in_list(l, kReadingValueOptions);
    if (value) {
      ++i;
      continue;
    }
    // tree -o FILE writes its listing to FILE.
    if (c.program == "tree" && c.words[i].text == "-o") {
      if (i + 1 < c.words.size()) check_command_path(c.a, c.words[i + 1].text, PathAccess::Write);
      ++i;
      continue;
    }
    if (one_of(l, {"-path", "-literalpath", "-lp"})) continue;
    operands.push_back(c.words[i]);
  }
  if (c.program == "jq") {
    auto first =
        std::find_if(operands.begin(), operands.end(), [](const ShellWord& w) { return is_positional_word(w.text); });
    if (first != operands.end()) operands.erase(first);
  }
  if (c.program == "cut") retain_path_operands(operands);
  bool slash = one_of(c.program, {"dir", "type", "fc"}) && slash_style(c.a, c.program);
  std::size_t checked = check_operands(c.a, operands, PathAccess::Read, slash);
  if (checked == 0 && in_names<kListing>(c.program)) check_command_path(c.a, ".", PathAccess::Read);
}

void man_rule(const Call& c) {
  // man -P/--pager and -H/--html name the program that shows the page.
  for (const auto& w : c.words) {
    std::string l = ascii_lower(w.text);
    if (w.text.starts_with("-P") || w.text.starts_with("-H") || long_option_is(l, "--pager", 5) ||
        long_option_is(l, "--html", 4)) {
      program_option(c.a);
      return;
    }
  }
}

// The names of the variables a word expands: $NAME, ${NAME}, $env:NAME and %NAME%.
std::vector<std::string> expanded_names(std::string_view text) {
  auto name_char = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$') {
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '{') ++j;
      if (ascii_lower(text.substr(j, 4)) == "env:") j += 4;
      std::size_t k = j;
      while (k < text.size() && name_char(text[k])) ++k;
      if (k > j) names.emplace_back(text.substr(j, k - j));
      i = k > i ? k - 1 : i;
    } else if (text[i] == '%') {
      std::size_t k = i + 1;
      while (k < text.size() && name_char(text[k])) ++k;
      if (k > i + 1 && k < text.size() && text[k] == '%') {
        names.emplace_back(text.substr(i + 1, k - i - 1));
        i = k;
      }
    }
  }
  return names;
}

bool looks_secret_variable(std::string_view name) {
  std::string l = ascii_lower(name);
  std::vector<std::string> one{l};
  if (looks_secret_name(one)) return true;
  for (std::string_view part : {"passwd", "apikey", "api_key", "access_key", "private_key", "secret"}) {
    if (contains(l, part)) return true;
  }
  return false;
}

void printer_rule(const Call& c) {
  for (const auto& w : c.words) {
    if (!w.dynamic) continue;
    for (const auto& name : expanded_names(w.text)) {
      if (looks_secret_variable(name)) {
        c.a.add_scope(Scope::CredentialsAccess);
        c.a.add_reason(kPrintEnvironment);
        return;
      }
    }
  }
}

// The programs read through an option table: the options' own effects are already in the
// analysis; this places the operands.
void decoded_rule(const Call& c) {
  std::vector<const ShellWord*> operands = c.operands();
  auto drop_first = [&operands] {
    if (!operands.empty()) operands.erase(operands.begin());
  };
  if (c.program == "date" || c.program == "hostname") {
    bool changes = false;
    if (c.program == "date") {
      changes = c.has({"-s", "--set"}) || std::any_of(operands.begin(), operands.end(),
                                                      [](const ShellWord* w) { return !w->text.starts_with("+"); });
    } else {
      changes = !operands.empty() || c.has({"-F", "--file", "-b", "--boot"});
    }
    if (changes) {
      c.a.add_scope(Scope::TerminalExecute);
      c.a.add_scope(Scope::FilesystemOutsideWorkspace);
      c.a.add_reason_owned(backticked(c.program, "` with arguments changes system settings."));
    }
    return;
  }
  if (c.program == "uniq") {
    if (!operands.empty()) check_command_path(c.a, operands[0]->text, PathAccess::Read);
    if (operands.size() > 1) check_command_path(c.a, operands[1]->text, PathAccess::Write);
    return;
  }
  if (in_names<kSearch>(c.program)) {
    // The first operand is the pattern unless a pattern was given by option (and rg --files
    // and --type-list take no pattern).
    bool pattern_by_option = c.has({"-e", "--regexp", "-f", "--file", "--files", "--type-list"});
    // rg, ag and ack search folders by default; grep does with -r, -R or -d recurse.
    bool recursive = in_names<kTreeSearchers>(c.program)
                         ? !c.has({"--files", "--type-list"})
                         : c.has({"-r", "--recursive", "-R", "--dereference-recursive"});
    for (const DecodedOption& o : c.decoded->options) {
      if ((o.rule->name == "-d" || o.rule->name == "--directories") && o.value && *o.value != "read" &&
          *o.value != "skip") {
        recursive = true;
      }
    }
    if (recursive) reads_whole_trees(c.a);
    if (c.has({"--pre", "-z", "--search-zip"})) c.a.note_opaque(kPreprocessor);
    if (!pattern_by_option) drop_first();
    if (operands.empty()) {
      check_command_path(c.a, ".", PathAccess::Read);
    } else {
      check_operand_words(c.a, operands, PathAccess::Read);
    }
    return;
  }
  if (c.program == "jq" || c.program == "yq") {
    // The first operand is the filter unless it came from a file. A filter that reads the
    // environment can print secrets.
    if (!c.has({"-f", "--from-file"})) {
      if (!operands.empty()) {
        const std::string& filter = operands.front()->text;
        if (contains(filter, "env") || contains(filter, "$ENV") || contains(filter, "$__prog")) {
          c.a.add_scope(Scope::CredentialsAccess);
          c.a.add_reason(kPrintEnvironment);
        }
        // import and include load modules and data files from paths the filter names.
        if (contains(filter, "import") || contains(filter, "include")) c.a.note_opaque(kFilterModules);
      }
      drop_first();
    }
    const bool in_place = c.decoded->has_effect(OptionEffect::Edits);
    if (in_place) c.a.add_scope(Scope::FilesystemWrite);
    check_operand_words(c.a, operands, in_place ? PathAccess::Write : PathAccess::Read);
    return;
  }
  if (c.program == "man") {
    // -K formats every page to search it, -c the pages it is given and -u rebuilds the index: each
    // writes man's caches (outside the workspace) where the user may write them.
    if (c.has({"-K", "--global-apropos", "-c", "--catman", "-u", "--update"})) {
      c.a.add_scope(Scope::FilesystemWrite);
      c.a.add_scope(Scope::FilesystemOutsideWorkspace);
      c.a.add_reason(kManCaches);
    }
    // With -l the operands are files; otherwise they name pages, except that a name holding a
    // "/" is opened as a file.
    if (!c.has({"-l", "--local-file"})) {
      std::erase_if(operands, [](const ShellWord* w) { return w->text.find('/') == std::string::npos; });
    }
    check_operand_words(c.a, operands, PathAccess::Read);
    return;
  }
  if (c.program == "less") {
    // "+cmd" runs a less command at start, and less commands reach the shell.
    for (const ShellWord* w : operands) {
      if (w->text.starts_with("+")) {
        program_option(c.a);
        break;
      }
    }
    std::erase_if(operands, [](const ShellWord* w) { return w->text.starts_with("+"); });
  }
  if (c.program == "more") {
    std::erase_if(operands, [](const ShellWord* w) { return w->text.starts_with("+"); });
  }
  if (in_names<kReading>(c.program)) {
    if (c.program == "diff" && c.has({"-r", "--recursive"})) reads_whole_trees(c.a);
    // An option that has the program write back to the files it reads (file -p sets their times
    // again) makes them written files.
    const bool writes_back = c.decoded->has_effect(OptionEffect::Edits);
    if (writes_back) c.a.add_scope(Scope::FilesystemWrite);
    std::size_t checked = check_operand_words(c.a, operands, writes_back ? PathAccess::Write : PathAccess::Read);
    if (checked == 0 && in_names<kListing>(c.program)) check_command_path(c.a, ".", PathAccess::Read);
    return;
  }
  if (c.program == "ss" && c.has({"-K", "--kill"})) {
    c.a.add_scope(Scope::TerminalExecute);
    c.a.add_scope(Scope::FilesystemOutsideWorkspace);
    c.a.add_reason(kNetworkSettings);
  }
  if (in_names<kNetworkPrograms>(c.program)) network_rule(c);
  // ss looks up the host names of a filter expression, and with -r the names of every address.
  if (c.program == "ss" && (!c.operands().empty() || c.has({"-r", "--resolve"}))) {
    c.a.add_scope(Scope::NetworkOther);
    c.a.add_reason(kLooksUpNames);
  }
}

// hostnamectl changes the computer's names given a value (set-hostname NAME, hostname NAME ...)
// and reaches another computer with -H/--host.
void hostnamectl_rule(const Call& c) {
  auto positional = positional_words(c.words);
  bool changes = false;
  if (!positional.empty()) {
    const std::string verb = ascii_lower(positional[0]->text);
    changes = !(verb == "status" || (positional.size() == 1 &&
                                     one_of(verb, {"hostname", "icon-name", "chassis", "deployment", "location"})));
  }
  for (const ShellWord& w : c.words) {
    if (w.text.starts_with("-H") || w.text.starts_with("--host") || w.text.starts_with("-M") ||
        w.text.starts_with("--machine")) {
      c.a.add_scope(Scope::TerminalExecute);
      c.a.add_scope(Scope::NetworkOther);
    }
  }
  if (changes) {
    c.a.add_scope(Scope::TerminalExecute);
    c.a.add_scope(Scope::FilesystemOutsideWorkspace);
    c.a.add_reason_owned(backticked(c.program, "` with arguments changes system settings."));
  }
}

// BSD-style ps options (a word without a dash) with "e" show other programs' environment.
void ps_rule(const Call& c) {
  for (const ShellWord& w : c.words) {
    if (w.text.empty() || w.text.front() == '-') continue;
    if (contains(w.text, "e")) {
      c.a.add_scope(Scope::CredentialsAccess);
      c.a.add_reason(kEnvironmentListing);
      return;
    }
  }
}

}  // namespace

std::vector<std::string_view> read_only_programs() {
  std::vector<std::string_view> out;
  for (auto list : {std::span<const std::string_view>(kReading), std::span<const std::string_view>(kSearch),
                    std::span<const std::string_view>(kInformation)}) {
    out.insert(out.end(), list.begin(), list.end());
  }
  out.insert(out.end(), {"find", "fd", "fdfind"});
  return out;
}

bool check_read_only_command(CommandAnalysis& a, std::string_view program, Words words, bool program_is_path) {
  return read_only_command(a, program, words, program_is_path, 0);
}

bool read_only_command(CommandAnalysis& a, std::string_view program, Words words, bool program_is_path, int depth) {
  bool known = in_names<kReading>(program) || in_names<kSearch>(program) || in_names<kInformation>(program) ||
               one_of(program, {"find", "fd", "fdfind"});
  if (!known) return false;
  if (program_is_path) {
    a.add_scope(Scope::TerminalExecute);
    check_path_arguments(a, words, PathAccess::Read);
    return true;
  }
  a.add_scope(Scope::TerminalReadOnly);
  Call c{a, program, words, lowered(words), depth};
  const OptionTable* table = program_option_table(program);
  if (table == nullptr && in_names<kUndecodedPrograms>(program)) table = &kNoOptions;
  // Away from Windows, dir is the listing program that reads options as ls does, and write
  // writes to another user's terminal.
  if (program == "dir" && !slash_style(a, program)) table = program_option_table("ls");
  if (program == "write" && a.path_context.platform != PathPlatform::Windows) a.add_scope(Scope::TerminalExecute);
  // On Windows, sort, more, find, hostname and the like are its own programs with "/x" switches.
  if (a.path_context.platform == PathPlatform::Windows &&
      std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return is_slash_option(w.text); })) {
    table = nullptr;
  }
  if (table != nullptr && !(in_names<kListing>(program) && environment_listing(c))) {
    const DecodedArguments decoded = decode_options(*table, words);
    apply_option_effects(a, decoded);
    c.decoded = &decoded;
    decoded_rule(c);
    return true;
  }
  if (program == "ps") {
    ps_rule(c);
  } else if (program == "hostnamectl") {
    hostnamectl_rule(c);
  } else if (program == "find") {
    find_rule(c);
  } else if (program == "sort") {
    sort_rule(c);
  } else if (program == "uniq") {
    uniq_rule(c);
  } else if (one_of(program, {"date", "time", "hostname"})) {
    settings_rule(c);
  } else if (program == "fd" || program == "fdfind") {
    fd_rule(c);
  } else if (program == "yq") {
    yq_rule(c);
  } else if (program == "xxd") {
    xxd_rule(c);
  } else if (in_names<kNetworkPrograms>(program)) {
    network_rule(c);
  } else if (program == "history" || program == "get-history") {
    a.add_scope(Scope::CredentialsAccess);
    a.add_reason(kShellHistory);
  } else if (one_of(program, {"ls", "dir", "gci", "get-childitem", "get-variable"})) {
    if (!environment_listing(c) && program != "get-variable") operand_rule(c);
  } else if (in_names<kSearch>(program)) {
    search_rule(c);
  } else if (in_names<kReading>(program)) {
    operand_rule(c);
  } else if (program == "man") {
    man_rule(c);
  } else if (in_names<kPrinters>(program)) {
    printer_rule(c);
  }
  return true;
}

}  // namespace zephalt::permissions::command
