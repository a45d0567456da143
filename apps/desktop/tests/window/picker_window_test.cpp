// The system's folder picker in the real window, worked with input events as a user would: cancel,
// open a folder, two requests at once, a page reload while the dialog is open, and the window
// closed under it. Each round repeats the flows on one window; ZEPHALT_PICKER_ROUNDS sets how many
// (a few by default; several hundred for a soak under the sanitizers).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "window_support.hpp"

namespace {

using nlohmann::json;
using namespace zephalt::testing;

int rounds() {
  const char* text = std::getenv("ZEPHALT_PICKER_ROUNDS");
  const int asked = text == nullptr ? 0 : std::atoi(text);
  return asked > 0 ? asked : 3;
}

// Counts the rounds that ran to their end, one line each, and says how many at the end however
// the test ends: a soak cut by its time still tells how far it got.
class RoundCount {
 public:
  explicit RoundCount(int total) : total_(total) {}
  RoundCount(const RoundCount&) = delete;
  RoundCount& operator=(const RoundCount&) = delete;
  ~RoundCount() { std::printf("picker: %d of %d rounds ran\n", done_, total_); }
  void finished() {
    ++done_;
    std::printf("picker: round %d of %d done\n", done_, total_);
    std::fflush(stdout);
  }

 private:
  int total_;
  int done_ = 0;
};

// Starts the picker from the page; the outcome lands in window.__picks[n], n answered.
constexpr const char* kStartPick =
    "window.__picks = window.__picks || [];"
    "const n = window.__picks.length; window.__picks.push(null);"
    "call('workspace_open_dialog').then((v) => { window.__picks[n] = { value: v }; },"
    "  (e) => { window.__picks[n] = { error: JSON.stringify(e) }; });"
    "return n;";
constexpr const char* kDialogShown =
    "await until(async () => (await call('test_picker', { action: 'count' })) >= 1, 'a dialog');";

// `press(action, folder)`: clicks the dialog's button until the dialog is gone (a click on a
// dialog still settling on a loaded display can be lost); true once it is, false if it never goes.
constexpr const char* kPress =
    "const press = async (action, folder) => {"
    "  for (let tries = 0; tries < 8; tries += 1) {"
    "    if (!(await call('test_picker', { action, folder }))) return tries > 0;"
    "    const end = Date.now() + 15000;"
    "    while (Date.now() < end) {"
    "      if ((await call('test_picker', { action: 'count' })) === 0) return true;"
    "      await new Promise((r) => setTimeout(r, 50)); } }"
    "  return false; };";

// The outcome of pick `n` once it has one.
json outcome(DriverSession& page, int n) {
  return page.run("return await until(() => window.__picks[args[0]], 'an answer');", json::array({n}));
}

int start_pick(DriverSession& page) {
  const json n = page.run(kStartPick);
  return n.is_number() ? n.get<int>() : -1;
}

// Whether a new page has replaced the one that made the picks (two minutes at most). Asked from
// here: a script waiting in the page ends with the page.
bool reloaded(DriverSession& page) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (page.execute("return window.__picks === undefined && window.__ZEPHALT_IPC__ !== undefined") == true) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a poll, not a spin, on a loaded machine
  }
  return false;
}

TEST(PickerWindow, TheFolderPickerSurvivesEveryWayOfUsingIt) {
  TempDir home;
  const std::filesystem::path folder = home / "projects" / "picked";
  std::filesystem::create_directories(folder);
  // The window stays hidden: with no window manager on the test display, a reloaded page showing
  // it again would raise it over the dialog while a click is on its way.
  DriverSession page(ZEPHALT_TEST_HOST, {"--drive-picker", "--no-fallback", "--stay-hidden"}, fresh_home(home.path()));
  ASSERT_EQ(page.error(), "");

  const int total = rounds();
  RoundCount count(total);
  for (int round = 0; round < total; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    // Cancelled: nothing chosen.
    int n = start_pick(page);
    ASSERT_EQ(page.run(std::string(kDialogShown) + kPress + "return await press('cancel');"), true);
    ASSERT_EQ(outcome(page, n), (json{{"value", nullptr}}));

    // A folder chosen: it becomes the workspace.
    n = start_pick(page);
    ASSERT_EQ(page.run(std::string(kDialogShown) + kPress + "return await press('open', args[0]);",
                       json::array({folder.string()})),
              true);
    const json opened = outcome(page, n);
    ASSERT_TRUE(opened.is_object() && opened.contains("value") && opened["value"].is_object())
        << n << " " << opened.dump();
    ASSERT_EQ(opened["value"]["rootPath"], folder.string()) << opened.dump();

    // Asked twice at once: one dialog; the second request answers nothing at once, the first
    // with what the dialog gives.
    const int first = start_pick(page);
    const int second = start_pick(page);
    ASSERT_EQ(page.run(std::string(kDialogShown) +
                           "await until(() => window.__picks[args[0]] || window.__picks[args[1]], 'the refusal');"
                           "return await call('test_picker', { action: 'count' });",
                       json::array({first, second})),
              1);
    ASSERT_EQ(page.run(std::string(kPress) + "return await press('cancel');"), true);
    EXPECT_EQ(outcome(page, first), (json{{"value", nullptr}}));
    EXPECT_EQ(outcome(page, second), (json{{"value", nullptr}}));

    // The page reloads while the dialog is open; the folder chosen then (a new one each round) is
    // still opened, and the new page works.
    const std::filesystem::path after_reload = home / "projects" / ("after reload " + std::to_string(round + 1));
    std::filesystem::create_directories(after_reload);
    (void)start_pick(page);
    ASSERT_EQ(page.run(std::string(kDialogShown) + "setTimeout(() => location.reload(), 0); return true;"), true);
    ASSERT_TRUE(reloaded(page));
    ASSERT_EQ(
        page.run(std::string(kPress) + "return await press('open', args[0]);", json::array({after_reload.string()})),
        true);
    const json listed = page.run(
        "return await until(async () => (await call('workspace_list')).some((w) => w.rootPath === args[0]),"
        "  'the workspace');",
        json::array({after_reload.string()}));
    ASSERT_EQ(listed, true) << listed.dump() << "\n" << read_logs(home.path());
    ASSERT_EQ(page.run("return await until(async () => (await call('test_picker', { action: 'count' })) === 0,"
                       "  'the dialog gone');"),
              true);
    count.finished();
  }

  // The window closed under an open dialog: the request is answered, the application ends normally.
  (void)start_pick(page);
  ASSERT_EQ(page.run(std::string(kDialogShown) + "setTimeout(() => call('test_picker', { action: 'close_window' }), 0);"
                                                 "return true;"),
            true);
  EXPECT_EQ(page.output().line_starting("EXIT "), "0");
  EXPECT_NE(read_logs(home.path()).find("app.stopped"), std::string::npos);
}

}  // namespace
