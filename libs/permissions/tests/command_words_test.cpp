// Word and option helpers, URL and host judgement, and the encoded-command decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/classify.hpp"
#include "zephalt/permissions/command/powershell.hpp"
#include "zephalt/permissions/command/url.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/testing/fake_file_system.hpp"

namespace zephalt::permissions::command {
namespace {

std::vector<ShellWord> words_of(std::initializer_list<std::string_view> texts) {
  std::vector<ShellWord> out;
  for (auto t : texts) out.push_back(make_word(t));
  return out;
}

std::vector<std::string> texts_of(const std::vector<const ShellWord*>& words) {
  std::vector<std::string> out;
  for (const ShellWord* w : words) out.push_back(w->text);
  return out;
}

TEST(CommandWords, PathLikeWords) {
  for (auto t : {"src/main.rs", ".\\x", "~", "$HOME", "%TEMP%", "C:x", "/etc"}) {
    EXPECT_TRUE(looks_like_path(t)) << t;
  }
  for (auto t : {"https://example.com/x", "README", ""}) EXPECT_FALSE(looks_like_path(t)) << t;

  auto words = words_of({"README.md", "-o.txt", "README", "src/x", ".hidden", "a.b/c"});
  retain_path_operands(words);
  std::vector<std::string> kept;
  for (const auto& w : words) kept.push_back(w.text);
  EXPECT_EQ(kept, (std::vector<std::string>{"README.md", "src/x", ".hidden", "a.b/c"}));
}

TEST(CommandWords, SlashOptionsOnlyForWindowsOnlyProgramsOnWindows) {
  for (auto t : {"/s", "/Q", "/?", "/abcdefghijkl"}) EXPECT_TRUE(is_slash_option(t)) << t;
  for (auto t : {"/tmp/x", "/a.b", "/", "/abcdefghijklm", "/1", "s"}) EXPECT_FALSE(is_slash_option(t)) << t;

  EXPECT_TRUE(takes_slash_options("del", PathPlatform::Windows));
  EXPECT_TRUE(takes_slash_options("takeown", PathPlatform::Windows));
  EXPECT_FALSE(takes_slash_options("mv", PathPlatform::Windows));
  EXPECT_FALSE(takes_slash_options("del", PathPlatform::Linux));
  // mv's destination /tmp is an operand, not a switch.
  EXPECT_TRUE(is_operand_word(takes_slash_options("mv", PathPlatform::Windows), "/tmp"));
  EXPECT_FALSE(is_operand_word(takes_slash_options("move", PathPlatform::Windows), "/y"));
}

TEST(CommandWords, Assignments) {
  EXPECT_EQ(split_assignment("A_1=x"), 3u);
  EXPECT_EQ(split_assignment("_=x"), 1u);
  EXPECT_EQ(split_assignment("A=B=C"), 1u);
  for (auto t : {"=x", "1A=x", "A-B=x", "AB"}) EXPECT_FALSE(split_assignment(t)) << t;
}

TEST(CommandWords, WordSequences) {
  EXPECT_EQ(texts_of(operands_until_option(words_of({"a", "b", "(", "c"}))), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(operands_until_option(words_of({"-", "x"})).empty());
  EXPECT_EQ(texts_of(operands_until_option(words_of({"a", "", "!", "b"}))), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(texts_of(positional_words(words_of({"-a", "x", "-", "--b", "y"}), 1)),
            (std::vector<std::string>{"-", "y"}));
  EXPECT_EQ(texts_of(skip_output_flags(words_of({"-O", "a", "/o", "--OUTPUT", "b"}))),
            (std::vector<std::string>{"a", "b"}));
}

TEST(CommandWords, HelpOrVersionOnly) {
  EXPECT_TRUE(only_help_or_version(words_of({"--VERSION"})));
  EXPECT_TRUE(only_help_or_version(words_of({"-V", "-h", "/?", "help"})));
  EXPECT_FALSE(only_help_or_version(words_of({})));
  EXPECT_FALSE(only_help_or_version(words_of({"--version", "x"})));
}

class CommandArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.add_dir("/w/src").add_file("/w/src/main.rs").add_dir("/etc");
    analysis_.workspace_root = "/w";
    analysis_.path_context = PathContext{&fs_, PathPlatform::Linux};
  }
  std::vector<std::string> shown_paths() const {
    std::vector<std::string> out;
    for (const auto& p : analysis_.paths) out.push_back(p.shown_path);
    return out;
  }
  testing::FakeFileSystem fs_;
  CommandAnalysis analysis_;
};

TEST_F(CommandArguments, OperandsAndOptionValues) {
  const auto words =
      words_of({"-f", "--output=./out.txt", "--", "-weird.txt", "https://docs.python.org/3/", "file.txt"});
  EXPECT_EQ(check_operands(analysis_, words, PathAccess::Read, false), 2u);
  EXPECT_EQ(shown_paths(), (std::vector<std::string>{"out.txt", "-weird.txt", "file.txt"}));
  EXPECT_EQ(analysis_.hosts, (std::vector<std::string>{"docs.python.org"}));
  EXPECT_TRUE(analysis_.has_scope(Scope::NetworkDocs));
}

TEST_F(CommandArguments, PathArgumentsCheckOnlyPathLikeWords) {
  const auto words =
      words_of({"--in=src/main.rs", "-x", "plain", "$HOME", "--", "/etc/hosts", "--url=http://h.example/"});
  check_path_arguments(analysis_, words, PathAccess::Write);
  EXPECT_EQ(shown_paths(), (std::vector<std::string>{"src/main.rs", "$HOME", "/etc/hosts"}));
  EXPECT_TRUE(analysis_.has_scope(Scope::FilesystemWrite));
  EXPECT_TRUE(analysis_.has_scope(Scope::FilesystemOutsideWorkspace));
  // A word holding "://" goes whole to the URL rule, even as an option's value.
  EXPECT_TRUE(analysis_.hosts.empty());
  EXPECT_TRUE(analysis_.has_scope(Scope::NetworkOther));
}

TEST_F(CommandArguments, PowerShellDrivesAndDiskDevices) {
  check_command_path(analysis_, "env:SECRET", PathAccess::Read);
  EXPECT_TRUE(analysis_.has_scope(Scope::CredentialsAccess));
  EXPECT_FALSE(analysis_.has_scope(Scope::FilesystemRead));
  check_command_path(analysis_, "HKCU:\\x", PathAccess::Write);
  EXPECT_TRUE(analysis_.has_scope(Scope::TerminalExecute));
  EXPECT_TRUE(analysis_.paths.empty());
  check_command_path(analysis_, "C:\\x", PathAccess::Read);
  EXPECT_EQ(shown_paths(), (std::vector<std::string>{"C:\\x"}));

  for (auto t : {"/dev/sda1", "/DEV/NVME0N1", "\\\\.\\PhysicalDrive0", "\\\\.\\C:", "//./physicaldrive1"}) {
    EXPECT_TRUE(is_disk_device(t)) << t;
  }
  for (auto t : {"/dev/null", "\\\\.", "/dev/tty"}) EXPECT_FALSE(is_disk_device(t)) << t;
}

struct HostCase {
  const char* text;
  bool sending;
  std::vector<Scope> scopes;
  bool unreadable_reason;
};

TEST_F(CommandArguments, UrlJudgement) {
  const std::vector<HostCase> cases{
      {"https://docs.python.org/3/library/", false, {Scope::NetworkDocs}, false},
      {"https://docs.python.org/3/library/", true, {Scope::NetworkOther}, false},
      {"https://hooks.slack.com/services/x", true, {Scope::NetworkOther, Scope::MessagingSend}, false},
      {"https://api.stripe.com/v1/charges", true, {Scope::NetworkOther, Scope::BillingSpend}, false},
      {"http://localhost:3000/", false, {Scope::TerminalExecute}, false},
      {"http://127.0.0.1/", true, {Scope::TerminalExecute}, false},
      {"http://127.attacker.example/", false, {Scope::NetworkOther}, false},
      {"gopher://x.example/", false, {Scope::NetworkOther}, true},
      {"file:///etc/passwd", false, {Scope::FilesystemOutsideWorkspace, Scope::NetworkOther}, false},
      // A sub-domain that merely ends with a listed name's letters is not on the list.
      {"https://evildocs.python.org.example/", false, {Scope::NetworkOther}, false},
  };
  for (const auto& c : cases) {
    CommandAnalysis a;
    check_url_argument(a, c.text, c.sending);
    auto scopes = a.scopes;
    std::sort(scopes.begin(), scopes.end());
    EXPECT_EQ(scopes, c.scopes) << c.text << (c.sending ? " (sending)" : "");
    const bool has_reason =
        std::find(a.reasons.begin(), a.reasons.end(),
                  std::string("Zephalt couldn't read the host of ") + c.text + ".") != a.reasons.end();
    EXPECT_EQ(has_reason, c.unreadable_reason) << c.text;
  }

  CommandAnalysis twice;
  check_url_argument(twice, "https://a.example/x", false);
  check_url_argument(twice, "https://A.example./y", true);
  EXPECT_EQ(twice.hosts, (std::vector<std::string>{"a.example"}));
}

TEST_F(CommandArguments, RemoteTargets) {
  check_remote_target(analysis_, "deploy@api.twilio.com:/srv/app");
  EXPECT_TRUE(analysis_.has_scope(Scope::MessagingSend));
  EXPECT_TRUE(analysis_.has_scope(Scope::CloudModify));
  EXPECT_EQ(analysis_.hosts, (std::vector<std::string>{"api.twilio.com"}));

  CommandAnalysis bad;
  check_remote_target(bad, "user@bad host:x");
  EXPECT_TRUE(bad.has_scope(Scope::NetworkOther));
  EXPECT_TRUE(bad.has_scope(Scope::CloudModify));
  EXPECT_TRUE(bad.hosts.empty());
}

TEST(CommandHostLists, SizesAndExactHosts) {
  EXPECT_EQ(messaging_hosts().size(), 16u);
  EXPECT_EQ(payment_hosts().size(), 8u);
  EXPECT_EQ(documentation_hosts().size(), 35u);
  for (auto list : {messaging_hosts(), payment_hosts(), documentation_hosts()}) {
    for (std::string_view h : list) {
      EXPECT_FALSE(h.starts_with("*.")) << h;
      EXPECT_EQ(std::count(list.begin(), list.end(), h), 1) << h;
    }
  }
}

TEST(CommandPowerShell, DecodesUtf16LeBase64) {
  EXPECT_EQ(decode_encoded_command("ZABpAHIA"), "dir");
  EXPECT_EQ(decode_encoded_command(" ZAB\tpAH\nIA== trailing"), "dir");
  EXPECT_EQ(decode_encoded_command("PdgB3g=="), "\xF0\x9F\x98\x81");  // a surrogate pair
  EXPECT_FALSE(decode_encoded_command("!!!!"));                       // not base64
  EXPECT_FALSE(decode_encoded_command("ZABp"));                       // three bytes
  EXPECT_FALSE(decode_encoded_command("ANw="));                       // a lone low surrogate
  EXPECT_FALSE(decode_encoded_command("PdhkAA=="));                   // a high surrogate without its pair
}

TEST(CommandPowerShell, OptionNames) {
  EXPECT_EQ(powershell_option_name("-EncodedCommand"), "encodedcommand");
  EXPECT_EQ(powershell_option_name("/w"), "w");
  EXPECT_EQ(powershell_option_name("--"), "");
  EXPECT_FALSE(powershell_option_name("/tmp/x"));
  EXPECT_FALSE(powershell_option_name("/"));
  EXPECT_FALSE(powershell_option_name("dir"));
}

TEST(CommandClassify, ProgramNamesAndHelpers) {
  EXPECT_EQ(program_name("C:\\Tools\\Git.EXE").name, "git");
  EXPECT_TRUE(program_name("C:\\Tools\\Git.EXE").is_path);
  EXPECT_EQ(program_name("\\ls").name, "ls");
  EXPECT_FALSE(program_name("\\ls").is_path);
  EXPECT_EQ(program_name("./deploy.sh").name, "deploy.sh");
  EXPECT_EQ(program_name(".exe").name, ".exe");
  EXPECT_EQ(program_name("dir/").name, "");

  const auto w = words_of({"-u", "admin", "--", "-x", "rm"});
  EXPECT_EQ(skip_options(std::span(w).first(2), std::vector<std::string_view>{"-u"}), 2u);
  EXPECT_EQ(skip_options(w, std::vector<std::string_view>{"-u"}), 3u);
  EXPECT_EQ(skip_options(words_of({"-", "x"}), {}), 0u);

  std::vector<ShellWord> quoted{make_word("echo"), make_word("a \"b\" c")};
  quoted[1].quoted = true;
  EXPECT_EQ(join_words(quoted), "echo \"a \\\"b\\\" c\"");
  EXPECT_EQ(join_words(std::span(quoted).subspan(1)), "a \"b\" c");

  EXPECT_EQ(find_cmd_switch(words_of({"/q", "/C", "dir"})), 1u);
  EXPECT_EQ(find_wsl_command(words_of({"-d", "x", "--exec", "ls"})), 2u);
  EXPECT_TRUE(is_lookup_option("-V"));
}

}  // namespace
}  // namespace zephalt::permissions::command
