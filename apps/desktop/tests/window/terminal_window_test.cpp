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
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "window_support.hpp"

namespace {

using nlohmann::json;
using namespace zephalt::testing;

constexpr const char* kEnter = "\xEE\x80\x87";    // WebDriver's Enter key (U+E007)
constexpr const char* kControl = "\xEE\x80\x89";  // WebDriver's Control key (U+E009)

std::string rows(DriverSession& page) { return page.execute(std::string("return ") + kTerminalRows).dump(); }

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
    const auto on_change = +[](GtkClipboard*, GdkEvent*, gpointer flag) { *static_cast<bool*>(flag) = true; };
    const gulong handler = g_signal_connect(clipboard, "owner-change", G_CALLBACK(on_change), &changed);
    bool timed_out = false;
    const guint timer = g_timeout_add(
        100,
        +[](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!changed && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(timer);
    g_signal_handler_disconnect(clipboard, handler);
  }
}

std::optional<std::string> decode_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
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
  // About 10 MB of lines, the last one a marker of its own.
  constexpr const char* kEndMarker = "end-of-the-large-file-4d1c";
  {
    std::ofstream large(folder / "large.txt", std::ios::binary);
    const std::string padding(88, '.');
    for (int line = 0; line < 104'858; ++line) large << "line " << std::setw(6) << line << padding << '\n';
    large << kEndMarker << '\n';
  }
  ASSERT_GE(std::filesystem::file_size(folder / "large.txt"), 10u << 20);

  DriverSession page(ZEPHALT_TEST_HOST, {"--app-page", "--pick-folder=" + folder.path().string()},
                     bash_home(home.path()));
  ASSERT_EQ(page.error(), "");
  ASSERT_EQ(open_terminal(page), "");

  page.type(std::string("echo hi") + kEnter);
  ASSERT_FALSE(page.wait_for(terminal_row_is("hi")).is_null()) << rows(page);
  EXPECT_FALSE(page.wait_for(terminal_row_is("$ echo hi")).is_null());

  // Copy: a drag across "hi" on the output row selects it, Ctrl+C puts it on the clipboard.
  // The row's text may be split over several text nodes: the range runs from the node and offset
  // of "h" to those just after "i".
  const json at = page.execute(
      std::string("const rows = [...document.querySelectorAll(\".xterm-rows > div\")];") + "const row = rows[" +
      kTerminalRows + ".indexOf(\"hi\")];" + "const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);" +
      "const nodes = [];" + "for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);" +
      "const text = nodes.map((n) => n.textContent).join(\"\");" + "const where = (index) => {" +
      "  for (const n of nodes) {" + "    if (index <= n.textContent.length) return [n, index];" +
      "    index -= n.textContent.length;" + "  }" + "  return null;" + "};" + "const first = text.indexOf(\"hi\");" +
      "if (first < 0) return null;" + "const range = document.createRange();" + "range.setStart(...where(first));" +
      "range.setEnd(...where(first + 2));" + "const box = range.getBoundingClientRect();" +
      "const y = Math.round(box.top + box.height / 2);" +
      "return [Math.round(box.left + 1), y, Math.round(box.right + 2), y];");
  ASSERT_TRUE(at.is_array()) << at << rows(page);
  page.drag(at[0].get<int>(), at[1].get<int>(), at[2].get<int>(), at[3].get<int>());
  page.type("c", kControl);
  EXPECT_EQ(clipboard_text_once("hi", 120), "hi");
  // Paste: Ctrl+V puts the clipboard on the command line.
  page.type("echo got-");
  page.type("v", kControl);
  page.type(kEnter);
  EXPECT_FALSE(page.wait_for(terminal_row_is("got-hi")).is_null()) << rows(page);

  const std::filesystem::path artifacts = ZEPHALT_ARTIFACTS_DIR;
  std::filesystem::create_directories(artifacts);
  const auto png = decode_base64(page.screenshot_base64());
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  std::ofstream(artifacts / "terminal.png", std::ios::binary) << *png;

  // 10 MB through the terminal: its last line arrives, and the shell still answers afterwards.
  page.type("cat " + (folder / "large.txt").string() + kEnter);
  ASSERT_FALSE(page.wait_for(terminal_row_is(kEndMarker), 480).is_null()) << rows(page);
  page.type(std::string("echo still-here") + kEnter);
  EXPECT_FALSE(page.wait_for(terminal_row_is("still-here")).is_null()) << rows(page);
}

// 4 MiB and a little more of 100-byte lines, numbered.
constexpr int kPasteLines = 41'944;

std::string paste_text() {
  std::string text;
  text.reserve(kPasteLines * 100);
  for (int line = 0; line < kPasteLines; ++line) {
    std::ostringstream row;
    row << std::setw(8) << std::setfill('0') << line << ' ' << std::string(90, 'x') << '\n';
    text += row.str();
  }
  return text;
}

// Pastes paste_text() into the terminal, as the page's paste event does; gives the length pasted.
json paste(DriverSession& page) {
  return page.execute(
      "const text = Array.from({ length: arguments[0] }, (_, n) => String(n).padStart(8, \"0\") + \" \" + "
      "\"x\".repeat(90) + \"\\n\").join(\"\");"
      "const data = new DataTransfer();"
      "data.setData(\"text/plain\", text);"
      "const area = document.querySelector(\".xterm-helper-textarea\");"
      "area.dispatchEvent(new ClipboardEvent(\"paste\", { clipboardData: data, bubbles: true, cancelable: true }));"
      "return text.length;",
      json::array({kPasteLines}));
}

// Starts a program that reads late (`stty -echo; sleep 4; cat > file`, which then tells the size
// it got) and pastes paste_text() into it; gives the length pasted.
json paste_into_late_reader(DriverSession& page, const std::filesystem::path& file) {
  // No bracketed paste: cat is to receive the text alone.
  page.type(std::string("bind 'set enable-bracketed-paste off'") + kEnter);
  page.type(std::string("stty -echo; sleep 4; cat > ") + file.string() + "; stty echo; echo got-$(wc -c < " +
            file.string() + ")" + kEnter);
  return paste(page);
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A paste far larger than the shell's input queue holds, into a program that starts reading only
// after a while: every byte arrives, in order, and what is typed after it (Ctrl+D, which ends
// `cat`) arrives behind it.
TEST(TerminalWindow, ALargePasteIntoAProgramThatReadsLateArrivesWhole) {
  TerminalWindow window(ZEPHALT_TEST_HOST);
  ASSERT_EQ(window.error, "");
  DriverSession& page = window.page;
  const std::string expected = paste_text();
  const std::filesystem::path file = window.work.path / "pasted.txt";
  ASSERT_EQ(paste_into_late_reader(page, file), expected.size());
  page.type("d", kControl);
  ASSERT_FALSE(page.wait_for(terminal_row_is("got-" + std::to_string(expected.size())), 300).is_null()) << rows(page);
  const std::string received = file_text(file);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the paste arrived changed or out of order";
}

// The same paste while the user moves to the Dashboard and back before the program reads: the
// terminal's view goes away meanwhile, the paste doesn't. Once the file holds it all, Ctrl+D
// ends `cat` (a paste cut mid-line would leave a line open, and Ctrl+D would only send that).
TEST(TerminalWindow, ALargePasteGoesOnWhileAnotherPageIsShown) {
  TerminalWindow window(ZEPHALT_TEST_HOST);
  ASSERT_EQ(window.error, "");
  DriverSession& page = window.page;
  const std::string expected = paste_text();
  const std::filesystem::path file = window.work.path / "pasted.txt";
  ASSERT_EQ(paste_into_late_reader(page, file), expected.size());
  const std::string nav = R"(//nav[@aria-label="Primary"]//button[normalize-space()=")";
  ASSERT_EQ(page.click(nav + R"(Dashboard"])"), "");
  ASSERT_EQ(page.wait_for(R"(document.querySelector("main[data-surface='dashboard']") !== null)"), true);
  ASSERT_EQ(page.wait_for(R"(document.querySelector(".xterm") === null)"), true) << "the terminal's view stayed";
  ASSERT_EQ(page.click(nav + R"(Code"])"), "");
  ASSERT_EQ(page.click(R"(//div[contains(@class, "xterm-screen")])"), "");

  std::uintmax_t size = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    size = std::filesystem::file_size(file, error);
    if (!error && size >= expected.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(size, expected.size()) << "the paste stopped; the terminal shows " << rows(page);
  page.type("d", kControl);
  ASSERT_FALSE(page.wait_for(terminal_row_is("got-" + std::to_string(expected.size())), 300).is_null()) << rows(page);
  EXPECT_TRUE(file_text(file) == expected) << "the paste arrived changed or out of order";

  // A paste into a program that never reads, cut by the tab's close: that is said.
  page.type(std::string("sleep 600") + kEnter);
  ASSERT_EQ(paste(page), expected.size());
  ASSERT_EQ(page.click(R"(//div[@role="tab"]/span[last()])"), "");
  const std::string toasts = R"([...document.querySelectorAll("[role=status]")].map((e) => e.textContent).join(" "))";
  const json told = page.wait_for(
      toasts +
      R"(.match(/Some input wasn't sent.* of 4,194,400 characters reached bash before the terminal was closed/i))");
  EXPECT_FALSE(told.is_null()) << page.execute("return " + toasts);
}

}  // namespace
