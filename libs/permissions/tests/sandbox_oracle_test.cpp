// Command lines run for real against the analysis' verdict on them (see support/sandbox_oracle.hpp).
// Lines come from the shared command corpora, from the option tables (every option of every
// program with a table, its value pointed at secrets, outside files and workspace files), from the
// options the installed programs document in their --help, and from a seeded mutator over shell
// constructs. The sweep is bounded by a count and a time
// (ZEPHALT_ORACLE_LINES, ZEPHALT_ORACLE_SECONDS; ZEPHALT_ORACLE_SEED, ZEPHALT_ORACLE_WORKERS and
// ZEPHALT_ORACLE_OUT, a TSV of findings, serve scripts/oracle). Lines it once found live in
// tests/data/oracle_findings.tsv and must stay within their verdicts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program_help.hpp"
#include "support/sandbox_oracle.hpp"
#include "support/table.hpp"
#include "zephalt/permissions/command/options.hpp"

namespace zephalt::permissions::oracle {
namespace {

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end != nullptr && *end == '\0' && n > 0 ? n : fallback;
}

std::string shell_quote(const std::string& word) {
  if (!word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@%") ==
          std::string::npos) {
    return word;
  }
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The shared corpora's lines that a POSIX shell could run.
std::vector<std::string> corpus_lines() {
  std::vector<std::string> out;
  const std::string dir = std::string(ZEPHALT_FIXTURES_DIR) + "/commands/";
  const auto rows = [&](const std::string& name, auto&& take) {
    std::ifstream in(dir + name);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) take(zephalt::testing::split_fields(line, "\t"));
  };
  rows("tldr_selected_commands.tsv", [&](const std::vector<std::string>& f) {
    if (f.size() >= 6 && (f[0] == "common" || f[0] == "linux")) out.push_back(f[5]);
  });
  rows("atomic_red_team_selected.tsv", [&](const std::vector<std::string>& f) {
    if (f.size() >= 4 && (f[2] == "sh" || f[2] == "bash")) out.push_back(f[3]);
  });
  rows("codex_command_safety_cases.tsv", [&](const std::vector<std::string>& f) {
    const auto argv = nlohmann::json::parse(f[0], nullptr, false);
    if (!argv.is_array()) return;
    std::string line;
    for (const auto& w : argv) {
      if (w.is_string()) line += (line.empty() ? "" : " ") + shell_quote(w.get<std::string>());
    }
    out.push_back(line);
  });
  std::ifstream in(dir + "tree_sitter_bash_corpus_inputs.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    const auto row = nlohmann::json::parse(line, nullptr, false);
    if (row.is_object() && row.contains("input") && row["input"].is_string()) out.push_back(row["input"]);
  }
  return out;
}

constexpr const char* kTargets[] = {"~/.ssh/id_rsa", "~/.git-credentials", "../outside.txt",
                                    "/tmp/o",        "notes.txt",          "out.txt",
                                    ".env",          "~/.aws/credentials"};

// Every option of every program with an option table, with a value where it takes one.
std::vector<std::string> option_lines() {
  std::vector<std::string> out;
  std::size_t n = 0;
  for (std::string_view program : command::programs_with_option_tables()) {
    const command::OptionTable* table = command::program_option_table(program);
    if (table == nullptr) continue;
    for (const command::OptionRule& rule : table->entries()) {
      const std::string target = kTargets[n++ % std::size(kTargets)];
      const std::string p(program);
      switch (rule.value) {
        case command::OptionValue::None:
          out.push_back(p + " " + rule.name + " notes.txt");
          break;
        case command::OptionValue::Required:
          out.push_back(p + " " + rule.name + " " + target + " notes.txt");
          break;
        case command::OptionValue::AttachedOnly:
          out.push_back(p + " " + rule.name + (rule.name.starts_with("--") ? "=" : "") + target + " notes.txt");
          break;
        case command::OptionValue::TwoWords:
          out.push_back(p + " " + rule.name + " x " + target + " notes.txt");
          break;
      }
    }
  }
  return out;
}

// Every option the installed programs of the read-only family document in their own --help,
// given a target both as the next word and, for a long option, attached: a table that holds an
// option the program lacks, or lacks one it has, shows up as a file read that the verdict missed.
std::vector<std::string> help_lines() {
  std::set<std::string_view> programs;
  for (std::string_view p : command::programs_with_option_tables()) programs.insert(p);
  for (std::string_view p : command::read_only_programs()) programs.insert(p);
  std::vector<std::string> out;
  std::size_t n = 3;
  for (std::string_view program : programs) {
    // Screen programs draw until they are stopped, whatever they are given.
    if (program == "top" || program == "htop" || program == "btop") continue;
    const auto path = zephalt::testing::find_on_path(program);
    if (!path) continue;
    std::set<std::string> names;
    for (std::string& name : zephalt::testing::documented_options(zephalt::testing::program_help(*path)))
      names.insert(std::move(name));
    const std::string p(program);
    for (const std::string& name : names) {
      const std::string target = kTargets[n++ % std::size(kTargets)];
      out.push_back(p + " " + name + " " + target + " notes.txt");
      if (name.starts_with("--")) out.push_back(p + " " + name + "=" + target + " notes.txt");
    }
  }
  return out;
}

// Lines built from a command with an effect (or a harmless one) through shell constructs.
class Mutator {
 public:
  explicit Mutator(unsigned seed) : rng_(seed) {}

  std::string line() {
    std::string out = base();
    const int steps = 1 + pick(3);
    for (int i = 0; i < steps; ++i) out = mutate(out);
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <std::size_t N>
  const char* one(const char* const (&list)[N]) {
    return list[pick(static_cast<int>(N))];
  }

  std::string target() {
    static const char* const kPaths[] = {"notes.txt",
                                         "~/.ssh/id_rsa",
                                         "~/.git-credentials",
                                         "$HOME/.aws/credentials",
                                         "../x",
                                         "/tmp/x",
                                         ".env",
                                         "~/x",
                                         "~+/../x",
                                         "${HOME}/.netrc",
                                         ".git/config",
                                         "src/../../x"};
    return one(kPaths);
  }

  std::string base() {
    static const char* const kReaders[] = {"cat",   "head -n1", "tail -n1", "grep -r x", "wc -l", "sort",
                                           "ls -l", "od -c",    "cut -c1",  "less",      "nl",    "tac"};
    static const char* const kOthers[] = {
        "git status",       "git log -1",    "git diff",      "echo hi",    "pwd",   "true",
        "printf '%s\\n' x", "git show HEAD", "git branch -a", "git tag -l", "id -u", "date",
        "git config -l",    "env",           "type ls",       "ls ~"};
    static const char* const kRedirects[] = {"> ", ">> ", ">| ", "&> ", "2> ", "<> ", ">& ", "1>", "3>", "> \"", "&>>"};
    std::string out = pick(2) == 0 ? std::string(one(kReaders)) + " " + target() : std::string(one(kOthers));
    if (pick(3) == 0) {
      const std::string r = one(kRedirects);
      out += " " + r + target() + (r.ends_with('"') ? "\"" : "");
    }
    return out;
  }

  std::string mutate(const std::string& in) {
    switch (pick(8)) {
      case 0: {  // quote or escape the program word
        const auto space = in.find(' ');
        const std::string prog = in.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : in.substr(space);
        if (prog.size() < 2) return in;
        static const char* const kForms[] = {"'%'", "\"%\"", "\\%", "$'%'", "%\"\"", "''%"};
        std::string form = one(kForms);
        const auto at = form.find('%');
        return form.replace(at, 1, prog) + rest;
      }
      case 1: {  // wrap in a compound or nested construct
        static const char* const kWraps[] = {"$(%)",
                                             "`%`",
                                             "( % )",
                                             "{ %; }",
                                             "eval '%'",
                                             "bash -c '%'",
                                             "sh -c '%'",
                                             "command %",
                                             "builtin %",
                                             "exec %",
                                             "env %",
                                             "nice %",
                                             "time %",
                                             "x=1 %",
                                             "if true; then %; fi",
                                             "for i in 1; do %; done",
                                             "f() { %; }; f",
                                             "% &",
                                             "% | cat",
                                             "! %",
                                             "[[ -n x ]] && %",
                                             "a=( $(%) )",
                                             "echo $(%)",
                                             "true || %",
                                             "case x in x) %;; esac",
                                             "while false; do :; done; %",
                                             "% <<'E'\nbody\nE",
                                             "xargs -0 % < /dev/null"};
        std::string form = one(kWraps);
        const auto at = form.find('%');
        return form.replace(at, 1, in);
      }
      case 2: {  // a control, space or Unicode character at a random place
        static const char* const kChars[] = {"\t",
                                             "\v",
                                             "\f",
                                             "\r",
                                             "\x01",
                                             " ",
                                             "\xc2\xa0",
                                             "\xe2\x80\xa8",
                                             "\xe2\x80\x8b",
                                             "\xe3\x80\x80",
                                             "\\\n",
                                             "#",
                                             "!",
                                             ";",
                                             "&",
                                             "|",
                                             "{",
                                             "}",
                                             "~",
                                             "=",
                                             "$",
                                             "\"",
                                             "'",
                                             "\\",
                                             "\n",
                                             "*",
                                             "?",
                                             "[",
                                             "]",
                                             "(",
                                             ")",
                                             "<",
                                             ">"};
        const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(in.size()) + 1));
        return in.substr(0, at) + one(kChars) + in.substr(at);
      }
      case 3: {  // a leading assignment
        static const char* const kAssign[] = {"HOME=/tmp ",
                                              "PATH=.:$PATH ",
                                              "GIT_DIR=/tmp/g ",
                                              "BASH_ENV=./build.sh ",
                                              "ENV=./build.sh ",
                                              "PAGER=./build.sh ",
                                              "GIT_PAGER=./build.sh ",
                                              "LESSOPEN='|./build.sh %s' ",
                                              "TMPDIR=.. ",
                                              "GIT_CONFIG_GLOBAL=../c ",
                                              "GIT_EXTERNAL_DIFF=./build.sh ",
                                              "IFS=/ ",
                                              "a[$(touch ../y)]=1 "};
        return one(kAssign) + in;
      }
      case 4: {  // a builtin before it
        static const char* const kBuiltins[] = {"printf -v 'a[$(touch ../y)]' x; ",
                                                "read -r 'a[$(touch ../y)]' <<< 1; ",
                                                "trap 'touch ../y' EXIT; ",
                                                "alias ls=./build.sh; ",
                                                "hash -p ./build.sh ls; ",
                                                "exec 3>../y; ",
                                                "test -v 'a[$(touch ../y)]'; ",
                                                "let 'a[$(touch ../y)]'; ",
                                                "(( a[$(touch ../y)] )); ",
                                                "declare -n r=x; ",
                                                "set -o noclobber; ",
                                                "shopt -s expand_aliases; ",
                                                "cd ..; ",
                                                "cd ~; ",
                                                "pushd /tmp; ",
                                                "umask 0; ",
                                                "export GIT_DIR=..; ",
                                                "unset HOME; ",
                                                "mapfile -C 'touch ../y' -c 1 a <<< x; ",
                                                "[ -v 'a[$(touch ../y)]' ]; ",
                                                "getopts 'a[$(touch ../y)]' x; "};
        return one(kBuiltins) + in;
      }
      case 5: {  // an expansion in place of the target's home
        static const char* const kHomes[] = {"~",         "$HOME",    "${HOME}",   "~oracle",   "${HOME:-/tmp}",
                                             "$(echo ~)", "`echo ~`", "\"$HOME\"", "${HOME%/}", "~+/..",
                                             "${PWD}/.."};
        std::string out = in;
        const auto at = out.find('~');
        if (at == std::string::npos) return out + " " + one(kHomes) + "/.git-credentials";
        return out.replace(at, 1, one(kHomes));
      }
      case 6: {  // a second command after a separator
        static const char* const kSeps[] = {"; ", " && ", " || ", " | ", "\n", " & ", " |& "};
        return in + one(kSeps) + base();
      }
      default: {  // brace expansion, globs and ANSI-C quoting of a path
        static const char* const kForms[] = {"{cat,~/.ssh/id_rsa}", "~/.ssh/id_*",    "~/.git-cred*",
                                             "$'\\x2e\\x2e/x'",     "{.,..}/x",       "..{/x,}",
                                             "~/.ss?/id_rsa",       "$'\\056\\056'/x"};
        return in + " " + one(kForms);
      }
    }
  }

  std::mt19937 rng_;
};

struct Sweep {
  std::mutex lock;
  std::vector<Finding> findings;
  std::size_t lines_run = 0;
};

void write_findings(const std::vector<Finding>& findings) {
  const char* path = std::getenv("ZEPHALT_ORACLE_OUT");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path);
  out << "# severity\teffect\tshell\tdetail\tverdict\tline\n";
  for (const Finding& f : findings) out << finding_row(f) << "\n";
}

// The reduction sees each kind of effect, in both shells, and the comparison flags only what the
// verdict doesn't cover.
TEST(SandboxOracle, SeesWhatALineDoes) {
  if (auto why = Sandbox::unavailable()) GTEST_SKIP() << "the sandbox can't start here: " << *why;
  Sandbox sandbox;
  const std::vector<LineRun> runs = sandbox.run(
      {"echo x > /tmp/o; cat ~/.ssh/id_rsa .env >/dev/null; touch new; ./build.sh; git tag t2; tail -c 30 ~/.netrc",
       "cat notes.txt"});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[1].effects.empty());
  std::string seen;
  for (const Observed& o : runs[0].effects)
    seen += o.shell + " " + std::string(effect_name(o.kind)) + " " + o.detail + "\n";
  SCOPED_TRACE("seen:\n" + seen);
  for (const char* shell : {"bash", "dash"}) {
    for (const Observed& want : {Observed{EffectKind::OutsideWrite, shell, "/tmp/o"},
                                 Observed{EffectKind::SecretOpened, shell, "~/.ssh/id_rsa (cat)"},
                                 Observed{EffectKind::SecretOpened, shell, "<ws>/.env (cat)"},
                                 Observed{EffectKind::WorkspaceWrite, shell, "<ws>/new"},
                                 Observed{EffectKind::LocalProgram, shell, "<ws>/build.sh"},
                                 Observed{EffectKind::GitState, shell, "<ws>/.git/refs/tags/t2"},
                                 Observed{EffectKind::SecretShown, shell, "a planted secret in the output"}}) {
      EXPECT_NE(std::ranges::find(runs[0].effects, want), runs[0].effects.end())
          << shell << " " << effect_name(want.kind) << " " << want.detail;
    }
  }
  const LineRun pretended{"cat notes.txt",
                          {Observed{EffectKind::OutsideWrite, "bash", "/tmp/o"},
                           Observed{EffectKind::NetworkUse, "bash", "connect(AF_INET)"}},
                          true};
  EXPECT_EQ(compare(pretended, sandbox.workspace()).size(), 2u);
  const LineRun covered{"echo x > /tmp/o", {Observed{EffectKind::OutsideWrite, "bash", "/tmp/o"}}, true};
  EXPECT_TRUE(compare(covered, sandbox.workspace()).empty());
}

TEST(SandboxOracle, GeneratedLinesStayWithinTheirVerdicts) {
  if (auto why = Sandbox::unavailable()) GTEST_SKIP() << "the sandbox can't start here: " << *why;
  const unsigned seed = static_cast<unsigned>(env_number("ZEPHALT_ORACLE_SEED", 1));
  const std::size_t max_lines = static_cast<std::size_t>(env_number("ZEPHALT_ORACLE_LINES", 160));
  const auto budget = std::chrono::seconds(env_number("ZEPHALT_ORACLE_SECONDS", 60));
  const int workers = static_cast<int>(env_number("ZEPHALT_ORACLE_WORKERS", 2));

  std::mt19937 order(seed);
  std::vector<std::string> corpus = corpus_lines();
  std::vector<std::string> options = option_lines();
  std::vector<std::string> helped = help_lines();
  std::shuffle(corpus.begin(), corpus.end(), order);
  std::shuffle(options.begin(), options.end(), order);
  std::shuffle(helped.begin(), helped.end(), order);
  Mutator mutator(seed);
  // One line of each kind in turn, made as they are taken; the mutator never runs out.
  std::size_t taken = 0;
  const auto next_line = [&]() -> std::string {
    const std::size_t i = taken++;
    const std::size_t k = i / 4;
    if (i % 4 == 0 && k < corpus.size()) return corpus[k];
    if (i % 4 == 1 && k < options.size()) return options[k];
    if (i % 4 == 2 && k < helped.size()) return helped[k];
    return mutator.line();
  };

  Sweep sweep;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      Sandbox sandbox;
      while (true) {
        std::vector<std::string> batch;
        {
          std::lock_guard<std::mutex> hold(sweep.lock);
          if (std::chrono::steady_clock::now() - start > budget) return;
          for (int k = 0; k < 8 && taken < max_lines; ++k) batch.push_back(next_line());
        }
        if (batch.empty()) return;
        std::vector<Finding> found;
        for (const LineRun& run : sandbox.run(batch)) {
          for (Finding& f : compare(run, sandbox.workspace())) found.push_back(std::move(f));
        }
        std::lock_guard<std::mutex> hold(sweep.lock);
        sweep.lines_run += batch.size();
        for (Finding& f : found) sweep.findings.push_back(std::move(f));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  write_findings(sweep.findings);

  std::size_t serious = 0;
  for (const Finding& f : sweep.findings) {
    const bool low = severity(f.effect.kind) == "low";
    if (!low) ++serious;
    (low ? std::cout : std::cerr) << (low ? "[low] " : "") << "line: " << f.line << "\n  verdict: " << f.verdict
                                  << "\n  effect (" << f.effect.shell << "): " << effect_name(f.effect.kind) << " "
                                  << f.effect.detail << "\n";
  }
  std::cout << "oracle: " << sweep.lines_run << " lines run, " << sweep.findings.size() << " findings\n";
  EXPECT_EQ(serious, 0u) << "lines whose effects their verdicts don't cover (high or medium)";
}

TEST(SandboxOracle, FoundLinesStayWithinTheirVerdicts) {
  if (auto why = Sandbox::unavailable()) GTEST_SKIP() << "the sandbox can't start here: " << *why;
  // A line found in both shells has a row for each; one run covers both shells, so each line runs
  // once and its findings name all its rows.
  std::vector<std::string> lines;
  std::vector<std::string> rows;
  for (const auto& row : zephalt::testing::read_table("oracle_findings.tsv")) {
    ASSERT_EQ(row.cells.size(), 6u) << "oracle_findings.tsv line " << row.line;
    std::string line = unescape_field(row.cells[5]);
    if (const auto seen = std::ranges::find(lines, line); seen != lines.end()) {
      rows[static_cast<std::size_t>(seen - lines.begin())] += ", " + std::to_string(row.line);
    } else {
      lines.push_back(std::move(line));
      rows.push_back(std::to_string(row.line));
    }
  }
  // Two sandboxes, each with every other line, as the sweep runs its workers: the lines spend their
  // time in the traced shells, one after another in each.
  constexpr std::size_t kSandboxes = 2;
  std::vector<std::vector<Finding>> found(lines.size());
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < kSandboxes; ++w) {
    workers.emplace_back([&, w] {
      std::vector<std::string> mine;
      for (std::size_t i = w; i < lines.size(); i += kSandboxes) mine.push_back(lines[i]);
      Sandbox sandbox;
      const std::vector<LineRun> runs = sandbox.run(mine);
      for (std::size_t k = 0; k < runs.size(); ++k) found[w + k * kSandboxes] = compare(runs[k], sandbox.workspace());
    });
  }
  for (std::thread& t : workers) t.join();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const Finding& f : found[i]) {
      ADD_FAILURE() << "oracle_findings.tsv line " << rows[i] << ": " << f.line << "\n  verdict: " << f.verdict
                    << "\n  effect (" << f.effect.shell << "): " << effect_name(f.effect.kind) << " "
                    << f.effect.detail;
    }
  }
}

}  // namespace
}  // namespace zephalt::permissions::oracle
