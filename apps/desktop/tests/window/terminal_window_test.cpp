// A shell in the Code view of the real window, driven through WebKitWebDriver: the workspace is
// opened through the page (the test host's picker answers a temporary folder), the shell is
// bash with a prompt of our own, and everything is read back from the terminal's rows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "window_support.hpp"

namespace {

using nlohmann::json;
using zephalt::testing::DriverSession;
using zephalt::testing::fresh_home;
using zephalt::testing::TempDir;

constexpr const char* kEnter = "\xEE\x80\x87";    // WebDriver's Enter key (U+E007)
constexpr const char* kControl = "\xEE\x80\x89";  // WebDriver's Control key (U+E009)

// The terminal's rendered rows, trailing blanks removed.
constexpr const char* kRows =
    R"([...document.querySelectorAll(".xterm-rows > div")].map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd()))";

std::string row_is(const std::string& text) {
  return std::string(kRows) + ".includes(" + json(text).dump() + ")";
}

// The clipboard's text as another program on the display sees it, once it is `expected`;
// whatever it last held when `seconds` pass first.
std::string clipboard_text_once(const std::string& expected, int seconds) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string text;
  for (;;) {
    gchar* held = gtk_clipboard_wait_for_text(clipboard);
    text = held == nullptr ? "" : held;
    g_free(held);
    if (text == expected || std::chrono::steady_clock::now() > deadline) return text;
    // Until the owner changes (or a short while passes, for a change made before we listened).
    bool changed = false;
    const gulong handler = g_signal_connect(clipboard, "owner-change", G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer flag) {
                                              *static_cast<bool*>(flag) = true;
                                            }),
                                            &changed);
    bool timed_out = false;
    const guint timer = g_timeout_add(100, +[](gpointer flag) -> gboolean {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }, &timed_out);
    while (!changed && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(timer);
    g_signal_handler_disconnect(clipboard, handler);
  }
}

std::optional<std::string> decode_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0 || text.empty()) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(length);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;  // padding decodes as zero bytes
  out.resize(size);
  return out;
}

TEST(TerminalWindow, AShellInTheCodeViewTypesCopiesPastesAndKeepsUpWithALargeFile) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  TempDir home;
  TempDir folder;
  auto env = fresh_home(home.path());
  env["SHELL"] = "/bin/bash";
  std::ofstream(home / ".bashrc") << "PS1='$ '\nunset PROMPT_COMMAND\n";
  // About 10 MB of lines, the last one a marker of its own.
  constexpr const char* kEndMarker = "end-of-the-large-file-4d1c";
  {
    std::ofstream large(folder / "large.txt", std::ios::binary);
    const std::string padding(88, '.');
    for (int line = 0; line < 104'858; ++line) large << "line " << std::setw(6) << line << padding << '\n';
    large << kEndMarker << '\n';
  }
  ASSERT_GE(std::filesystem::file_size(folder / "large.txt"), 10u << 20);

  DriverSession page(ZEPHALT_TEST_HOST, {"--app-page", "--pick-folder=" + folder.path().string()}, env);
  ASSERT_EQ(page.error(), "");

  // The Code view, a workspace opened through its button, a terminal with the default shell.
  ASSERT_EQ(page.click(R"(//nav[@aria-label="Primary"]//button[normalize-space()="Code"])"), "");
  ASSERT_EQ(page.click(R"(//button[normalize-space()="Open folder…"])"), "");
  ASSERT_EQ(page.click(R"(//button[starts-with(normalize-space(), "New ") and contains(., " terminal")])"), "");
  ASSERT_FALSE(page.wait_for(row_is("$")).is_null()) << "no prompt: " << page.execute(std::string("return ") + kRows);
  ASSERT_EQ(page.click(R"(//div[contains(@class, "xterm-screen")])"), "");

  page.type(std::string("echo hi") + kEnter);
  ASSERT_FALSE(page.wait_for(row_is("hi")).is_null()) << page.execute(std::string("return ") + kRows);
  EXPECT_FALSE(page.wait_for(row_is("$ echo hi")).is_null());

  // Copy: a double-click selects the word "hi" of the output row, Ctrl+C puts it on the clipboard.
  const json at = page.execute(std::string("const rows = [...document.querySelectorAll(\".xterm-rows > div\")];") +
                               "const texts = " + kRows + ";" +
                               "const box = rows[texts.indexOf(\"hi\")].getBoundingClientRect();" +
                               "return [Math.round(box.left + 3), Math.round(box.top + box.height / 2)];");
  ASSERT_TRUE(at.is_array()) << at;
  page.double_click(at[0].get<int>(), at[1].get<int>());
  page.type("c", kControl);
  EXPECT_EQ(clipboard_text_once("hi", 120), "hi");
  // Paste: Ctrl+V puts the clipboard on the command line.
  page.type("echo got-");
  page.type("v", kControl);
  page.type(kEnter);
  EXPECT_FALSE(page.wait_for(row_is("got-hi")).is_null()) << page.execute(std::string("return ") + kRows);

  const std::filesystem::path artifacts = ZEPHALT_ARTIFACTS_DIR;
  std::filesystem::create_directories(artifacts);
  const auto png = decode_base64(page.screenshot_base64());
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  std::ofstream(artifacts / "terminal.png", std::ios::binary) << *png;

  // 10 MB through the terminal: its last line arrives, and the shell still answers afterwards.
  page.type("cat " + (folder / "large.txt").string() + kEnter);
  ASSERT_FALSE(page.wait_for(row_is(kEndMarker), 480).is_null()) << page.execute(std::string("return ") + kRows);
  page.type(std::string("echo still-here") + kEnter);
  EXPECT_FALSE(page.wait_for(row_is("still-here")).is_null()) << page.execute(std::string("return ") + kRows);
}

}  // namespace
