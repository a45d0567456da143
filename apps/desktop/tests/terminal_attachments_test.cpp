/*
 * Follows terminal output from a shell to a page and the page's replies back. An attachment sends
 * a snapshot and then live chunks through a channel, while a shared counter holds the bytes the
 * page has not acknowledged and a shared flag records an overflow. The first two tests drive these
 * parts by hand; the later ones go through the commands with real shells, so they poll for output.
 * Ownership by page label and the limits on input and size are checked through the command
 * answers.
 */
#include "zephalt/desktop/terminal_attachments.hpp"

#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/desktop/page_load.hpp"
#include "zephalt/desktop/terminal_commands.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::describe;
using zephalt::testing::DesktopHarness;
using zephalt::testing::eventually;
using zephalt::testing::RecordingChannel;

std::string create_tab(DesktopHarness& h) {
  const auto ws = h.add_workspace("app");
  auto r = terminal_create(h.state, h.call({{"workspaceId", ws}, {"cols", 80}, {"rows", 24}}));
  EXPECT_TRUE(r) << describe(r);
  return (*r)["id"];
}

// Attaches as the page named by the label, which then owns the attachment for later
// acknowledgements and detaches. The answer must be a number, since an unknown terminal gives null
// instead of an error.
std::uint64_t attach(DesktopHarness& h, const std::string& id, const nlohmann::json& ref,
                     const std::string& label = "main") {
  auto r = terminal_attach(h.state, h.views, h.call({{"terminalId", id}, {"onOutput", ref}}, label));
  EXPECT_TRUE(r && r->is_number()) << describe(r);
  return r->get<std::uint64_t>();
}

TEST(AttachmentOutput, FlowControlWindow) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<RecordingChannel>();
  auto snapshot = attachment_snapshot_step(counter, flag, channel);
  // The snapshot counts against the window like live output: 16,384 bytes here plus 255 chunks of
  // 16,384 make 4,194,304, which the check below finds equal to the limit.
  EXPECT_TRUE(snapshot(std::string(16384, 's')));
  auto output = attachment_output_callback(counter, flag, channel);
  const std::string chunk(16384, 'x');
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(output(chunk)) << i;
  EXPECT_EQ(counter->load(), kMaxUnacknowledgedBytes);  // exactly at the window: still sent
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(output("y"));  // would pass it: not sent, still counted
  EXPECT_TRUE(flag->load());
  // One snapshot and 255 chunks were sent; the refused "y" raised the counter but not this number.
  EXPECT_EQ(channel->size(), 256u);
  EXPECT_EQ(counter->load(), kMaxUnacknowledgedBytes + 1);

  auto dead = std::make_shared<RecordingChannel>();
  dead->close();
  auto flag2 = std::make_shared<std::atomic<bool>>(false);
  // The callback answers false for a closed channel as well as for an overflow, so the flag is
  // what tells the two apart.
  EXPECT_FALSE(attachment_output_callback(std::make_shared<std::atomic<std::uint64_t>>(0), flag2, dead)("a"));
  EXPECT_FALSE(flag2->load());  // a failed send is no overflow
}

TEST(TerminalAck, SaturatesAtZeroAnswersOverflowAndOnlyForItsPage) {
  TerminalViews views;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(100);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Registering the attachment by hand lets the test share its counter and flag and needs no
  // running shell.
  views.attachments[7] = ViewAttachment{"main", "t", counter, flag};
  DesktopHarness h;
  EXPECT_EQ(*terminal_ack(views, h.call({{"attachmentId", 7}, {"bytes", 40}})), true);
  EXPECT_EQ(counter->load(), 60u);
  // 60 bytes are outstanding, so acknowledging 1000 has to stop at 0; a plain unsigned subtraction
  // would wrap to a huge count and the window would look full.
  EXPECT_EQ(*terminal_ack(views, h.call({{"attachmentId", 7}, {"bytes", 1000}})), true);
  EXPECT_EQ(counter->load(), 0u);
  // A wrong page and an unknown attachment get the same answer, false, not an error.
  EXPECT_EQ(*terminal_ack(views, h.call({{"attachmentId", 7}, {"bytes", 5}}, "other")), false);
  EXPECT_EQ(*terminal_ack(views, h.call({{"attachmentId", 8}, {"bytes", 5}})), false);
  flag->store(true);
  EXPECT_EQ(*terminal_ack(views, h.call({{"attachmentId", 7}, {"bytes", 5}})), false);
}

TEST(TerminalAttach, SnapshotFirstThenEachByteOnce) {
  DesktopHarness h;
  const auto id = create_tab(h);
  ASSERT_TRUE(terminal_write(h.state,
                             h.call({{"terminalId", id}, {"data", "for i in $(seq 1 3000); do echo line$i; done\n"}})));
  auto [live, live_ref] = h.channels.make();
  const auto first = attach(h, id, live_ref);
  ASSERT_TRUE(eventually([&] { return live->joined().find("line3000") != std::string::npos; }));
  // The typed text holds the unexpanded sum, so "done2" can come only from the shell's output and
  // not from the terminal echoing the input.
  ASSERT_TRUE(terminal_write(h.state, h.call({{"terminalId", id}, {"data", "echo done$((1+1))\n"}})));
  ASSERT_TRUE(eventually([&] { return live->joined().find("done2") != std::string::npos; }));
  // A later attachment's snapshot is the whole scroll-back, and what follows it (a prompt printed
  // after the snapshot was taken) arrives once: both streams end up with the same bytes.
  auto [late, late_ref] = h.channels.make();
  (void)attach(h, id, late_ref);
  ASSERT_TRUE(eventually([&] { return late->size() >= 1 && live->joined() == late->joined(); }));
  // The first message is the snapshot, so the old output has to be in it and not in later chunks.
  EXPECT_NE(late->messages()[0].find("line3000"), std::string::npos);
  EXPECT_GE(first, 1u);
  ASSERT_TRUE(terminal_close(h.state, h.call({{"terminalId", id}})));
  EXPECT_EQ(*terminal_detach(h.state, h.views, h.call({{"attachmentId", first}})), false);  // the core dropped it
}

TEST(TerminalAttach, FifthAttachFromOnePageDetachesTheFirst) {
  DesktopHarness h;
  const auto id = create_tab(h);
  auto [other, other_ref] = h.channels.make();
  // The second page is attached to the same terminal to show that the limit is counted per page
  // and not per terminal.
  const auto other_id = attach(h, id, other_ref, "settings");
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    auto [c, ref] = h.channels.make();
    ids.push_back(attach(h, id, ref));
  }
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  // Four attachments remain for "main" after its fifth pushed out the first, plus one for
  // "settings".
  EXPECT_EQ(h.views.attachments.size(), 5u);
  EXPECT_FALSE(h.views.attachments.contains(ids[0]));
  EXPECT_TRUE(h.views.attachments.contains(other_id));
  // A false answer shows that the core let go of the attachment too, so no output callback stays
  // behind the entry removed from the views.
  EXPECT_FALSE(h.core().terminals().detach(ids[0]));
  // Detach only by the owner, once.
  EXPECT_EQ(*terminal_detach(h.state, h.views, h.call({{"attachmentId", ids[1]}}, "settings")), false);
  EXPECT_EQ(*terminal_detach(h.state, h.views, h.call({{"attachmentId", ids[1]}})), true);
  EXPECT_EQ(*terminal_detach(h.state, h.views, h.call({{"attachmentId", ids[1]}})), false);
  // A reload drops the page's attachments; the shell keeps running, other pages keep theirs.
  on_page_load(h.state, h.views, "main", PageLoadEvent::Started);
  EXPECT_EQ(h.views.attachments.size(), 1u);
  EXPECT_FALSE(h.core().terminals().detach(ids[4]));
  EXPECT_NE(h.core().terminals().get(id), nullptr);
  auto none =
      terminal_attach(h.state, h.views, h.call({{"terminalId", zephalt::core::new_id()}, {"onOutput", other_ref}}));
  // Attaching to an unknown terminal succeeds with null, whereas writing to one is refused with
  // terminal_not_running.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  ASSERT_TRUE(terminal_close(h.state, h.call({{"terminalId", id}})));
}

TEST(TerminalWrite, SizeLimitBusyAndEndedShell) {
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  std::string max;
  while (max.size() < 65536) max += "\xF0\x9F\x98\x80";  // 16,384 four-byte characters
  const auto unknown = zephalt::core::new_id();
  // The id is unknown on purpose: 65,537 bytes are refused for their size, so the length is
  // checked before the terminal is looked up. The limit counts bytes, as 16,384 characters already
  // fill it.
  auto too_large = terminal_write(h.state, h.call({{"terminalId", unknown}, {"data", max + "a"}}));
  EXPECT_EQ(too_large.error().ipc().code, "input_too_large");
  auto not_running = terminal_write(h.state, h.call({{"terminalId", unknown}, {"data", "a"}}));
  EXPECT_EQ(not_running.error().ipc().code, "terminal_not_running");

  const auto id = create_tab(h);
  // The shell reads nothing while it sleeps, so the input queue fills up.
  ASSERT_TRUE(terminal_write(h.state, h.call({{"terminalId", id}, {"data", "sleep 30\n"}})));
  std::string flood;
  while (flood.size() < 65536) flood += "yyyyyyy\n";
  flood.resize(65536);
  std::optional<CommandError> busy;
  // The first write carries the 65,536-byte flood and the rest one byte each, until one is
  // refused. The bound of 400 ends the loop if the queue never reports full.
  for (int i = 0; i < 400 && !busy; ++i) {
    auto r = terminal_write(h.state, h.call({{"terminalId", id}, {"data", i == 0 ? flood : std::string("k")}}));
    if (!r) busy = r.error();
  }
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->ipc().code, "terminal_busy");
  EXPECT_TRUE(busy->ipc().retryable);
  ASSERT_TRUE(terminal_close(h.state, h.call({{"terminalId", id}})));

  const auto second = create_tab(h);
  // Exactly 65,536 bytes are still accepted, the other side of the limit tested above.
  ASSERT_TRUE(terminal_write(h.state, h.call({{"terminalId", second}, {"data", max}})));
  auto resized = terminal_resize(h.state, h.call({{"terminalId", second}, {"cols", 1001}, {"rows", 24}}));
  EXPECT_EQ(resized.error().ipc().code, "invalid_size");
  ASSERT_TRUE(terminal_resize(h.state, h.call({{"terminalId", second}, {"cols", 100}, {"rows", 30}})));
  // The recorder has been running since the start, so this covers the oversized, not running, busy
  // and bad size refusals: none of them is logged as a failed command.
  EXPECT_EQ(logs.count("ipc.command_failed"), 0u);
  ASSERT_TRUE(terminal_close(h.state, h.call({{"terminalId", second}})));
}

}  // namespace
