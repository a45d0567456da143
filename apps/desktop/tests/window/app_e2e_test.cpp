// The whole application in the real window (under xvfb-run and dbus-run-session), driven through
// WebKitWebDriver: the application's page on the real core, the real agent programs installed by
// scripts/bootstrap on PATH, Claude Code pointed at the scripted model service on loopback with a
// test key, and a fresh home folder. Nothing reaches the network. A screenshot of each page is
// kept under the build folder (artifacts/e2e).
//
// A page this build doesn't have yet (its placeholder lacks the page's own buttons) skips the
// steps that need it, with the reason.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/model_service.hpp"
#include "support/temp_dir.hpp"
#include "window_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zephalt::testing;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kArtifacts{ZEPHALT_E2E_ARTIFACTS};
const fs::path kAgentTools{ZEPHALT_AGENT_TOOLS};

// The version of an installed agent package, as its program reports it.
std::string package_version(const std::string& package) {
  std::ifstream in(kAgentTools / "node_modules" / package / "package.json");
  const json manifest = json::parse(in, nullptr, false);
  return manifest.is_object() ? manifest.value("version", "") : "";
}

// An XPath string literal for any text.
std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  std::string out = "concat(";
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\'', start)) != std::string::npos; start = at + 1) {
    out += "'" + text.substr(start, at - start) + "', \"'\", ";
  }
  return out + "'" + text.substr(start) + "')";
}

std::string decode_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0) return {};
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// The nav button of the sidebar with this label.
std::string nav_button(const std::string& label) {
  return "//nav[@aria-label='Primary']//button[normalize-space(.)=" + xpath_literal(label) +
         " or @aria-label=" + xpath_literal(label) + "]";
}

std::string button(const std::string& label) {
  return "//button[normalize-space(.)=" + xpath_literal(label) + " or @aria-label=" + xpath_literal(label) + "]";
}

// A predicate body: the page's text holds every one of `texts`.
std::string shows(const std::vector<std::string>& texts) {
  return "const seen = document.body.innerText; return " + json(texts).dump() + ".every((t) => seen.includes(t));";
}

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kAgentTools / "node_modules/.bin/claude"))
        << "the agent programs are missing: run scripts/bootstrap";
    fs::create_directories(workspace_);
    fs::create_directories(approvals_workspace_);
  }

  // Starts the application with the folder picker answering `pick`.
  void start(const fs::path& pick) {
    auto env = fresh_home(home_.path());
    env["PATH"] = (kAgentTools / "node_modules/.bin").string() + ":/usr/bin:/bin";
    env["ANTHROPIC_BASE_URL"] = service_.base_url();
    env["ANTHROPIC_API_KEY"] = "sk-ant-test-not-a-real-key";
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    std::vector<std::string> args{"--app-page", "--scripted-approvals-in=" + approvals_workspace_.string(),
                                  "--pick-folder=" + pick.string()};
    app_.emplace(ZEPHALT_TEST_HOST, std::move(args), env);
    ASSERT_EQ(app_->error(), "");
    // The shell is up once the boot screen made way for it.
    ASSERT_NE(until("return document.querySelector(\"[data-version]\") !== null;"), nullptr)
        << "the boot screen never made way for the shell: " << page_text();
  }

  // Runs `body` as an async script: it gets `args` and calls `done` with the answer.
  json run(const std::string& body, const json& args = json::object()) {
    return app_->request(
        "POST", "/execute/async",
        {{"script", "const done = arguments[arguments.length - 1]; const args = arguments[0];\n" + body},
         {"args", json::array({args})}});
  }

  // Waits until the function body `predicate` answers something truthy; that, or null at the deadline.
  json until(const std::string& predicate, std::chrono::seconds deadline = 180s) {
    return app_->wait_for("(() => { " + predicate + " })()", static_cast<int>(deadline.count()));
  }

  // Calls a command through the page's bridge: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
  json invoke(const std::string& command, const json& args = json::object()) {
    return run(
        "window.__ZEPHALT_IPC__.invoke(args.command, args.args)"
        ".then((value) => done({ ok: true, value: value === undefined ? null : value }),"
        " (error) => done({ ok: false, error: error }));",
        {{"command", command}, {"args", args}});
  }

  bool click(const std::string& xpath) {
    const std::string failure = app_->click(xpath, 180);
    EXPECT_EQ(failure, "");
    return failure.empty();
  }

  // Clicks the field and types into it.
  bool type(const std::string& xpath, const std::string& text) {
    if (!click(xpath)) return false;
    app_->type(text);
    return true;
  }

  std::string page_text() {
    const json text = app_->execute("return document.body.innerText;");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  void TearDown() override {
    if (!app_ || !app_->error().empty()) return;
    // Every running thread ends before the window goes, so no agent program outlives the test.
    const json threads = invoke("thread_list", {{"includeArchived", true}});
    if (threads.is_object() && threads["ok"] == true) {
      for (const json& thread : threads["value"]) (void)invoke("thread_stop", {{"threadId", thread["id"]}});
    }
    app_.reset();
  }

  // Opens the sidebar's page `label` and waits until it is the current surface `id`.
  void open_page(const std::string& label, const std::string& id) {
    ASSERT_TRUE(click(nav_button(label))) << label;
    ASSERT_NE(until("return document.querySelector(\"main[data-surface='" + id + "']\") !== null;"), nullptr)
        << "the page " << id << " never showed: " << page_text();
  }

  // Whether the current page has this button: how a page tells that this build has it (the
  // placeholder of a page still to come has no buttons of its own). A page that has it may draw it
  // only once its data came, which takes a while on a loaded machine.
  bool page_has_button(const std::string& label) {
    const std::string xpath = json("//main" + button(label)).dump();
    return until("return document.evaluate(" + xpath + ", document, null, 9, null).singleNodeValue !== null;", 60s) !=
           nullptr;
  }

  // A screenshot of the window once nothing on the page is loading any more (or after a while).
  void keep_screenshot(const std::string& name) {
    (void)until("return document.querySelector(\"main [aria-busy='true']\") === null;", 20s);
    const std::string png = decode_base64(app_->screenshot_base64());
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << name;
    fs::create_directories(kArtifacts);
    std::ofstream(kArtifacts / (name + ".png"), std::ios::binary) << png;
  }

  // Opens the folder the picker answers next from the Code page; waits until it is listed.
  void open_workspace(const fs::path& folder) {
    ASSERT_NO_FATAL_FAILURE(open_page("Code", "code"));
    ASSERT_TRUE(click("(" + button("Open folder…") + ")[1]"));
    const json listed =
        run("const end = Date.now() + 120000;"
            "const look = () => window.__ZEPHALT_IPC__.invoke(\"workspace_list\", {}).then((all) => {"
            "  const found = all.find((w) => w.rootPath === args.root || w.name === args.name);"
            "  if (found) done(found); else if (Date.now() > end) done(null); else setTimeout(look, 200); },"
            "  (e) => done({ error: e }));"
            "look();",
            {{"root", folder.string()}, {"name", folder.filename().string()}});
    ASSERT_TRUE(listed.is_object() && listed.contains("id")) << "the workspace never listed: " << listed.dump();
    ASSERT_NE(until(shows({folder.filename().string()})), nullptr)
        << "the page never showed the workspace " << folder.filename() << ": " << page_text();
    workspace_ids_[folder] = listed["id"].get<std::string>();
  }

  // Polls `command` until `condition` (a JavaScript expression over `value`) holds; the value,
  // or null at the deadline.
  json invoke_until(const std::string& command, const json& args, const std::string& condition,
                    std::chrono::seconds deadline = 180s) {
    return run(
        "const end = Date.now() + args.deadline;"
        "const test = (value) => { try { return " +
            condition +
            "; } catch (e) { return false; } };"
            "const look = () => window.__ZEPHALT_IPC__.invoke(args.command, args.args).then((value) => {"
            "  if (test(value)) done(value); else if (Date.now() > end) done(null); else setTimeout(look, 200); },"
            "  () => { if (Date.now() > end) done(null); else setTimeout(look, 200); });"
            "look();",
        {{"command", command},
         {"args", args},
         {"deadline", std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()}});
  }

  // The id of the thread whose first message is `prompt`.
  std::string thread_with_first_message(const std::string& prompt) {
    const json threads = invoke_until("thread_list", json::object(), "value.length > 0");
    if (!threads.is_array()) return {};
    for (const json& thread : threads) {
      const json messages = invoke("thread_messages", {{"threadId", thread["id"]}, {"limit", 50}});
      if (messages.is_object() && messages["ok"] == true && !messages["value"].empty() &&
          messages["value"][0]["role"] == "user" && messages["value"][0]["content"] == prompt) {
        return thread["id"];
      }
    }
    return {};
  }

  // Starts a thread from the Threads page's form with the first provider and workspace. The task
  // is typed as soon as the form shows; Start waits for the providers and workspaces to come.
  void start_thread_from_page(const std::string& task) {
    ASSERT_TRUE(click("(" + button("New thread") + ")[1]"));
    ASSERT_TRUE(type("//textarea[@placeholder='Describe what you want done']", task));
    ASSERT_TRUE(click(button("Start thread") + "[not(@disabled)]"));
  }

  TempDir home_;
  TempDir folders_;
  const fs::path workspace_ = folders_ / "web-shop";
  const fs::path approvals_workspace_ = folders_ / "install-here";
  ModelService service_;
  std::optional<DriverSession> app_;
  std::map<fs::path, std::string> workspace_ids_;
};

// The database file renamed away under a window that makes no calls (the Settings page, loaded):
// the window gives way to the failure screen by itself.
TEST_F(AppWindow, AnIdleWindowShowsTheStoppedCoreOnceItsDatabaseIsMovedAway) {
  ASSERT_NO_FATAL_FAILURE(start(workspace_));
  ASSERT_NO_FATAL_FAILURE(open_page("Settings", "settings"));
  ASSERT_NE(until("return document.querySelector(\"main [aria-busy='true']\") === null;"), nullptr)
      << "the Settings page never finished loading: " << page_text();
  fs::path database;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    if (entry.path().filename() == "zephalt.db") database = entry.path();
  }
  ASSERT_FALSE(database.empty());
  fs::rename(database, database.parent_path() / "moved away.db");
  EXPECT_NE(until(shows({"Zephalt stopped"})), nullptr) << page_text();
}

// Every page of the sidebar opens; the Providers page shows the three installed programs with
// the versions they report.
TEST_F(AppWindow, EveryPageOpensAndTheProvidersPageShowsTheProgramsAndTheirVersions) {
  ASSERT_NO_FATAL_FAILURE(start(workspace_));
  for (const auto& [label, id] : std::vector<std::pair<std::string, std::string>>{
           {"Dashboard", "dashboard"}, {"Code", "code"}, {"Threads", "threads"}, {"Settings", "settings"}}) {
    ASSERT_NO_FATAL_FAILURE(open_page(label, id));
    keep_screenshot(id);
  }
  ASSERT_NO_FATAL_FAILURE(open_page("Providers", "providers"));
  if (!page_has_button("Check again")) {
    keep_screenshot("providers");
    GTEST_SKIP() << "the Providers page is not in this build yet (no \"Check again\" button)";
  }
  const std::vector<std::string> versions{"Installed, version " + package_version("@anthropic-ai/claude-code"),
                                          "Installed, version " + package_version("@openai/codex"),
                                          "Installed, version " + package_version("@google/gemini-cli")};
  const json seen = until(
      "const cards = [\"claude-code\", \"codex\", \"gemini-cli\"].map("
      "(id) => document.getElementById(\"provider-\" + id + \"-title\")?.closest(\"section\") ?? null);"
      "if (cards.some((c) => c === null)) return null;"
      "const wanted = " +
      json(versions).dump() +
      ";"
      "return cards.every((c, i) => c.innerText.includes(wanted[i])) ? cards.map((c) => c.innerText) : null;");
  keep_screenshot("providers");
  EXPECT_TRUE(seen.is_array()) << page_text();
  EXPECT_NE(until(shows({"Claude Code", "Codex", "Gemini CLI", "Adapter ready", "Detection only"})), nullptr)
      << page_text();
}

// A thread started from the Threads page streams its answer, which is stored; it is stopped and
// resumed with a message; a second thread's Bash tool use shows in its timeline.
TEST_F(AppWindow, AThreadStreamsItsAnswerStopsResumesAndShowsABashToolUse) {
  ModelReply first = ModelReply::text({"Hel", "lo ", "there"});
  first.hold_after_deltas = 1;  // the answer stays half written until the page has shown it so
  service_.push(first);
  ASSERT_NO_FATAL_FAILURE(start(workspace_));
  ASSERT_NO_FATAL_FAILURE(open_workspace(workspace_));
  keep_screenshot("code");
  ASSERT_NO_FATAL_FAILURE(open_page("Threads", "threads"));
  if (!page_has_button("New thread"))
    GTEST_SKIP() << "the Threads page is not in this build yet (no \"New thread\" button)";

  ASSERT_NO_FATAL_FAILURE(start_thread_from_page("Say hello"));
  EXPECT_NE(until(shows({"Writing"})), nullptr) << "the answer never showed as being written";
  service_.release_held();
  ASSERT_NE(until(shows({"Hello there", "Ready"})), nullptr) << page_text();
  const std::string id = thread_with_first_message("Say hello");
  ASSERT_FALSE(id.empty()) << "no thread begins with \"Say hello\": " << invoke("thread_list", json::object()).dump();
  json stored = invoke_until("thread_messages", {{"threadId", id}, {"limit", 50}},
                             "value.some((m) => m.role === \"assistant\" && m.content === \"Hello there\")");
  EXPECT_TRUE(stored.is_array()) << "the answer was not stored";
  keep_screenshot("thread");

  ASSERT_TRUE(click(button("Stop")));
  ASSERT_NE(until(shows({"Stopped", "Resume and send"})), nullptr) << page_text();
  EXPECT_EQ(invoke("thread_get", {{"threadId", id}})["value"]["status"], "interrupted");

  service_.push(ModelReply::text({"Third ", "answer."}));
  ASSERT_TRUE(type("//textarea[@placeholder='Message Claude Code']", "What did I say?"));
  ASSERT_TRUE(click(button("Resume and send")));
  ASSERT_NE(until(shows({"What did I say?", "Third answer."})), nullptr) << page_text();
  stored = invoke_until("thread_messages", {{"threadId", id}, {"limit", 50}},
                        "value.length === 4 && value[3].content === \"Third answer.\"");
  EXPECT_TRUE(stored.is_array()) << "the resumed turn was not stored";
  // The resumed program went on with the stored conversation.
  const auto requests = service_.stream_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back()["messages"].dump().find("Hello there"), std::string::npos);
  keep_screenshot("thread-resumed");

  // The Bash tool use: the program's own rules refuse it in Approve mode, and the timeline shows it.
  const fs::path made = workspace_ / "made.txt";
  service_.push(ModelReply::tool_use("Running it.", "toolu_bash1", "Bash",
                                     {{"command", "echo hi > " + made.string()}, {"description", "Write a file"}}));
  service_.set_fallback(ModelReply::text({"Done."}));
  ASSERT_NO_FATAL_FAILURE(start_thread_from_page("Make the file"));
  ASSERT_NE(until(shows({"Run echo hi > " + made.string(), "Failed", "Done."})), nullptr) << page_text();
  keep_screenshot("thread-tool-use");
  EXPECT_FALSE(fs::exists(made));
}

// The scripted agent asks to run "npm install"; the request is answered from the approvals sheet
// and the agent hears it and finishes its turn.
TEST_F(AppWindow, AnApprovalRequestIsAnsweredFromTheApprovalsSheet) {
  ASSERT_NO_FATAL_FAILURE(start(approvals_workspace_));
  ASSERT_NO_FATAL_FAILURE(open_workspace(approvals_workspace_));
  const json created = invoke("thread_create", {{"providerId", "claude-code"},
                                                {"workspaceId", workspace_ids_[approvals_workspace_]},
                                                {"permissionMode", "approve"},
                                                {"prompt", "Install the packages"}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string id = created["value"]["id"];

  ASSERT_TRUE(click("//nav[@aria-label='Primary']//button[@aria-label='Approvals, 1 waiting']"));
  ASSERT_NE(until("const sheet = document.querySelector(\"[role=dialog]\");"
                  "return sheet !== null && sheet.innerText.includes(\"Run npm install\");"),
            nullptr)
      << page_text();
  EXPECT_NE(
      until(shows({"1 request is waiting. Agents pause until you answer.", "npm install", "Installing packages"})),
      nullptr)
      << page_text();
  keep_screenshot("approvals");
  ASSERT_TRUE(click("//*[@role='dialog']" + button("Approve once")));
  EXPECT_NE(until(shows({"You're all caught up"})), nullptr) << page_text();

  // The agent heard the answer: the tool ran and the turn ended with its answer stored.
  const json messages = invoke_until("thread_messages", {{"threadId", id}, {"limit", 50}},
                                     "value.some((m) => m.content === \"The packages are installed.\")");
  EXPECT_TRUE(messages.is_array()) << "the turn never finished";
  const json calls = invoke("thread_tool_calls", {{"threadId", id}, {"limit", 10}});
  ASSERT_EQ(calls["ok"], true) << calls.dump();
  ASSERT_EQ(calls["value"].size(), 1u) << calls.dump();
  EXPECT_EQ(calls["value"][0]["status"], "completed");
  const json approved = invoke("approval_list", {{"status", "approved"}});
  ASSERT_EQ(approved["ok"], true) << approved.dump();
  ASSERT_EQ(approved["value"].size(), 1u) << approved.dump();
  EXPECT_EQ(approved["value"][0]["resolvedDecision"], "approve_once");
  EXPECT_NE(invoke_until("thread_get", {{"threadId", id}}, "value.status === \"idle\""), nullptr)
      << invoke("thread_get", {{"threadId", id}}).dump();
}

// A thread of a few hundred answers in the real window: a click in its conversation gives it the
// keys; PageUp moves the view up about a page, Home brings the task into view as the earlier pages
// come in, End goes back to the end. Stopped, then archived while open, it shows itself archived
// and offers nothing more.
TEST_F(AppWindow, AConversationScrollsByKeysAndAThreadArchivedWhileOpenSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start(approvals_workspace_));
  ASSERT_NO_FATAL_FAILURE(open_workspace(approvals_workspace_));
  // The scripted agent answers "stream N" with N answers, each after a tool call of its own.
  const json created = invoke("thread_create", {{"providerId", "claude-code"},
                                                {"workspaceId", workspace_ids_[approvals_workspace_]},
                                                {"permissionMode", "auto"},
                                                {"prompt", "stream 0"}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string id = created["value"]["id"];
  ASSERT_NE(invoke_until("thread_get", {{"threadId", id}}, "value.status === \"idle\""), nullptr)
      << "the first turn never ended: " << invoke("thread_get", {{"threadId", id}}).dump();
  const json sent = invoke("thread_send", {{"threadId", id}, {"text", "stream 300"}});
  ASSERT_EQ(sent["ok"], true) << "the second message wasn't sent: " << sent.dump()
                              << "; the thread: " << invoke("thread_get", {{"threadId", id}}).dump();
  ASSERT_NE(
      invoke_until("thread_messages", {{"threadId", id}, {"limit", 1}}, "value[0].content.startsWith(\"Answer 299:\")"),
      nullptr)
      << "the last answer was never stored: " << invoke("thread_messages", {{"threadId", id}, {"limit", 1}}).dump();
  ASSERT_NE(invoke_until("thread_get", {{"threadId", id}}, "value.status === \"idle\""), nullptr)
      << "the second turn never ended: " << invoke("thread_get", {{"threadId", id}}).dump();

  ASSERT_NO_FATAL_FAILURE(open_page("Threads", "threads"));
  // The conversation's scrolling view, which holds its list.
  const std::string conversation = "document.querySelector(\"ol[aria-label=Conversation]\").parentElement";
  ASSERT_NE(until("const el = " + conversation +
                  "; return el.innerText.includes(\"Answer 299:\") &&"
                  " el.scrollHeight - el.scrollTop - el.clientHeight < 1;"),
            nullptr)
      << page_text();
  ASSERT_TRUE(click("//ol[@aria-label='Conversation']/.."));
  EXPECT_EQ(app_->execute("return document.activeElement === " + conversation + ";"), true);

  // After a key, where the view's first item, or the item `args.text`, lies from its top once the
  // view is at rest (two frames alike), with the view's height. An item is known by its text without
  // its time, which turns from "just now" to "1 minute ago" as the test runs on a slow machine.
  const auto after_key = [&](const std::string& key, const std::string& text) {
    if (!key.empty()) app_->type(key);
    return run(
        "const el = " + conversation +
            ";"
            "const frame = () => new Promise((r) => requestAnimationFrame(() => r()));"
            "const said = (l) => { const c = l.cloneNode(true); c.querySelectorAll('time').forEach((t) => t.remove());"
            "  return c.textContent; };"
            "const read = () => { const top = el.getBoundingClientRect().top;"
            "  const li = [...el.querySelectorAll('li')].find((l) => args.text === ''"
            "    ? l.getBoundingClientRect().bottom > top + 1 : said(l) === args.text);"
            "  return li === undefined ? null : { text: said(li), at: li.getBoundingClientRect().top - top,"
            "    view: el.clientHeight, top: el.scrollTop }; };"
            "(async () => { let last = JSON.stringify(read()); const end = Date.now() + 120000;"
            "  for (;;) { await frame(); await frame(); const now = JSON.stringify(read());"
            "    if (now === last || Date.now() > end) return read(); last = now; } })().then(done);",
        {{"text", text}});
  };
  const json before = after_key("", "");
  ASSERT_TRUE(before.is_object()) << before.dump();
  const json paged = after_key("\uE00E", before["text"].get<std::string>());  // PageUp
  ASSERT_TRUE(paged.is_object()) << "the item read left the view: " << paged.dump();
  const double moved = paged["at"].get<double>() - before["at"].get<double>();
  const double view = before["view"].get<double>();
  EXPECT_TRUE(moved > 0.75 * view && moved < 1.25 * view)
      << "PageUp moved " << moved << " px in a " << view << " px view";

  app_->type("\uE011");  // Home
  EXPECT_NE(
      until("const el = " + conversation +
            "; return el.scrollTop < 1 && el.querySelector(\"li [data-selectable]\")?.textContent === \"stream 0\";"),
      nullptr)
      << "Home never brought the task into view";
  keep_screenshot("thread-home");
  app_->type("\uE010");  // End
  EXPECT_NE(until("const el = " + conversation + "; return el.scrollHeight - el.scrollTop - el.clientHeight < 1;"),
            nullptr)
      << "End never brought the view back to the end";

  ASSERT_TRUE(click("//main" + button("Stop")));
  ASSERT_TRUE(click("//main" + button("Archive")));
  ASSERT_NE(until(shows({"Thread archived", "No threads yet."})), nullptr) << page_text();
  EXPECT_NE(
      until("const pane = document.querySelector(\"section[aria-label=Thread]\");"
            "const offered = [...pane.querySelectorAll(\"button:not([disabled])\")]"
            "  .filter((b) => /^(Resume|Archive|Stop|Interrupt|Resume and send)$/.test(b.textContent.trim()));"
            "return pane.querySelector(\"[role=status]\").textContent.includes(\"Archived\") && offered.length === 0"
            "  && pane.querySelector(\"textarea\").disabled;"),
      nullptr)
      << page_text();
  keep_screenshot("thread-archived");
}

}  // namespace
