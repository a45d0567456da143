/*
 * Tests the queue between senders on any thread and the host, which hands messages to a page as
 * scripts. A channel is opened for a page token and a reference, sends put messages in the queue,
 * and the host drains it with take() or, in size-limited pieces, take_script(). The tests hold the
 * queue to its order across channels and pages, to its wake callback, and to refusing sends once a
 * page or the whole host object is gone.
 */
#include "zephalt/desktop/page_channels.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace zephalt::desktop;
using nlohmann::json;

// Yields a null handle when opening fails, after recording the failure. The same id may be used
// under several tokens, which the page tests rely on.
ChannelHandle open_channel(PageChannels& channels, std::string_view token, int id) {
  auto opened = channels.open(token, "__CHANNEL__:" + std::to_string(id));
  EXPECT_TRUE(opened) << opened.error();
  return opened ? *opened : nullptr;
}

// The batch a delivery script hands the page: [[channel, kind, payload], ...].
json batch_of(const std::string& script) {
  // Cuts the second argument out of the call: the search starts at "deliver(", and the substring
  // drops the comma before the array and the closing parenthesis. From deliver("tok",[[4,0,"x"]])
  // it leaves [[4,0,"x"]].
  const auto open = script.find(",[", script.find("deliver("));
  return json::parse(script.substr(open + 1, script.size() - open - 2));
}

TEST(PageChannels, TenThousandMessagesFromAnotherThreadArriveInOrder) {
  // Drained as the host drains: one script per turn while messages are left, and otherwise only
  // after a wake. A queue that reported nothing left while it held messages would strand them.
  std::mutex mutex;
  std::condition_variable woken;
  // A counter, not a flag, so a wake that comes while the loop is busy is still seen at the next
  // wait. It is declared before `channels`, as are the mutex and the condition, and so outlives
  // the callback that uses it.
  int wakes = 0;
  PageChannels channels([&] {
    std::lock_guard lock(mutex);
    ++wakes;
    woken.notify_one();
  });
  const ChannelHandle first = open_channel(channels, "page", 1);
  const ChannelHandle second = open_channel(channels, "page", 2);
  constexpr int kCount = 10'000;
  std::jthread sender([&] {
    for (int n = 0; n < kCount; ++n) {
      // Even numbers go to the first channel and odd ones to the second, so the check below covers
      // order across channels, not just within one.
      ASSERT_TRUE((n % 2 == 0 ? first : second)->send_text(json{{"n", n}}.dump()));
    }
  });
  int received = 0;
  int handled_wakes = 0;
  bool more = false;
  while (received < kCount) {
    if (!more) {
      std::unique_lock lock(mutex);
      // The time limit turns a lost wake into a failure instead of a hang.
      ASSERT_TRUE(woken.wait_for(lock, std::chrono::seconds(60), [&] { return wakes > handled_wakes; }))
          << "messages left without a wake after " << received;
      // Several wakes may be taken as one here; the drain that follows goes on until nothing is
      // left.
      handled_wakes = wakes;
    }
    // A small limit spreads the messages over many scripts, which exercises `more`.
    PageChannels::TakenScript taken = channels.take_script(4096);
    more = taken.more;
    // A wake may find nothing, when an earlier turn already took the message it announced.
    if (!taken.script) continue;
    for (const json& message : batch_of(taken.script->script)) {
      // Text travels as a string inside the batch, so the payload needs a parse of its own.
      ASSERT_EQ(json::parse(message[2].get<std::string>())["n"], received);
      ASSERT_EQ(message[0], received % 2 == 0 ? 1 : 2);
      ++received;
    }
  }
  sender.join();
  EXPECT_FALSE(channels.take_script().script);
}

TEST(PageChannels, AReloadClosesOldChannelsAndDropsWhatTheyQueued) {
  PageChannels channels([] {});
  const ChannelHandle old_channel = open_channel(channels, "old-page", 1);
  ASSERT_TRUE(old_channel->send_text("1"));
  // Both effects matter: the handle refuses further sends, and the "1" already queued is thrown
  // away.
  channels.page_load_started();
  EXPECT_FALSE(old_channel->send_text("2"));
  EXPECT_FALSE(old_channel->send_bytes("x"));
  EXPECT_TRUE(channels.take().empty()) << "a message of the old page reached the new one";

  // Reuses id 1 under a new token, so closing must not go by the channel id alone.
  const ChannelHandle new_channel = open_channel(channels, "new-page", 1);
  EXPECT_TRUE(new_channel->send_text("3"));
  const auto messages = channels.take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].page_token, "new-page");
}

// Both pages have a channel 1, so only the token tells them apart. Closing drops the queued
// message of "gone" and leaves "live" able to send.
TEST(PageChannels, ClosingOnePageLeavesTheOthers) {
  PageChannels channels([] {});
  const ChannelHandle gone = open_channel(channels, "gone", 1);
  const ChannelHandle live = open_channel(channels, "live", 1);
  ASSERT_TRUE(gone->send_text("1"));
  channels.close_page("gone");
  EXPECT_FALSE(gone->send_text("2"));
  EXPECT_TRUE(live->send_text("3"));
  const auto messages = channels.take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].page_token, "live");
}

TEST(PageChannels, SendAfterTheHostIsGoneAnswersFalse) {
  // Declared outside the block so that the handle outlives the PageChannels that made it.
  ChannelHandle channel;
  {
    PageChannels channels([] {});
    channel = open_channel(channels, "page", 1);
  }
  EXPECT_FALSE(channel->send_text("1"));
}

TEST(PageChannels, RefusesWhatIsNotAReference) {
  PageChannels channels([] {});
  // A reference is a string with the prefix followed by digits and nothing else: no digits, a
  // trailing letter, a sign, a bare number and an object are refused.
  for (const json& reference :
       {json(7), json("7"), json("__CHANNEL__:"), json("__CHANNEL__:1x"), json("__CHANNEL__:-1"), json::object()}) {
    EXPECT_FALSE(channels.open("page", reference)) << reference.dump();
  }
}

TEST(PageChannels, ScriptsCarryTextAsStringsAndBytesAsBase64InOrder) {
  PageChannels channels([] {});
  const ChannelHandle channel = open_channel(channels, "tok", 4);
  ASSERT_TRUE(channel->send_text(R"({"a":"</script>\u2028"})"));
  // The length is given because the first byte is zero and would otherwise end the string. The
  // bytes 00 ff 10 become "AP8Q".
  ASSERT_TRUE(channel->send_bytes(std::string("\x00\xff\x10", 3)));
  const PageChannels::TakenScript taken = channels.take_script();
  ASSERT_TRUE(taken.script);
  EXPECT_FALSE(taken.more);
  EXPECT_EQ(taken.script->page_token, "tok");
  // Each entry is channel, kind, payload, with kind 0 for text and 1 for bytes. JSON text stays a
  // quoted string, so its quotes and its backslash are escaped once more.
  EXPECT_EQ(taken.script->script, R"(window.__ZEPHALT_IPC__ !== undefined && window.__ZEPHALT_IPC__.deliver("tok",)"
                                  R"([[4,0,"{\"a\":\"</script>\\u2028\"}"],[4,1,"AP8Q"]]))");
}

TEST(PageChannels, StreamBytesJoinOnlyTheStreamMessageQueuedLastForTheirChannel) {
  PageChannels channels([] {});
  const ChannelHandle one = open_channel(channels, "tok", 1);
  const ChannelHandle two = open_channel(channels, "tok", 2);
  const std::string full(65'536, 'f');
  // Each step sends on a channel; the expected queue is channel:kind:length per message.
  struct Step {
    const ChannelHandle* channel;
    char kind;  // 'b' send_bytes, 's' send_stream, 't' send_text
    std::string payload;
  };
  // "cd" joins "ab", but "ab" doesn't join the send_bytes before it. The "x" on the other channel
  // also ends the run, so "ef" starts anew, as "gh" does after the text. "gh" with the full block,
  // or the block with "ij", would make 65538 bytes and they stay apart.
  const std::vector<Step> steps = {
      {&one, 'b', "replay"}, {&one, 's', "ab"}, {&one, 's', "cd"}, {&two, 's', "x"},
      {&one, 's', "ef"},     {&one, 't', "{}"}, {&one, 's', "gh"}, {&one, 's', full},
      {&one, 's', "ij"},     {&one, 'b', "k"},  {&one, 's', "l"},
  };
  for (const Step& step : steps) {
    Channel& sender = **step.channel;
    const bool sent = step.kind == 'b'   ? sender.send_bytes(step.payload)
                      : step.kind == 's' ? sender.send_stream(step.payload)
                                         : sender.send_text(step.payload);
    ASSERT_TRUE(sent);
  }
  std::vector<std::string> queue;
  for (const PageMessage& m : channels.take()) {
    // Payloads over 8 bytes are shown by their length, which keeps the full block readable as
    // 65536.
    queue.push_back(std::to_string(m.channel_id) + (m.bytes ? ":b:" : ":t:") +
                    (m.payload.size() > 8 ? std::to_string(m.payload.size()) : m.payload));
  }
  EXPECT_EQ(queue, (std::vector<std::string>{"1:b:replay", "1:b:abcd", "2:b:x", "1:b:ef", "1:t:{}", "1:b:gh",
                                             "1:b:65536", "1:b:ij", "1:b:k", "1:b:l"}));
}

TEST(PageChannels, LargeQueuesAndOtherPagesTakeScriptsOfTheirOwnInOrder) {
  PageChannels channels([] {});
  const ChannelHandle channel = open_channel(channels, "tok", 1);
  const ChannelHandle other = open_channel(channels, "other", 1);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(channel->send_bytes(std::string(65'536, static_cast<char>('a' + i % 26))));
  ASSERT_TRUE(other->send_text("{}"));
  // Queued behind the other page's message, so it can't ride in an earlier script of its own page
  // without overtaking that message.
  ASSERT_TRUE(channel->send_text("{}"));
  std::vector<std::string> order;  // per script: its page and how many messages it holds
  for (bool more = true; more;) {
    PageChannels::TakenScript taken = channels.take_script(1 << 20);
    // While `more` is true the next call must bring a script.
    ASSERT_TRUE(taken.script);
    // The allowance above the limit leaves room for what surrounds the payloads.
    EXPECT_LE(taken.script->script.size(), (1u << 20) + 4096);
    const json batch = batch_of(taken.script->script);
    for (const json& message : batch) {
      if (message[1] == 1) {
        EXPECT_EQ(message[2].get<std::string>().size(), 4 * ((65'536 + 2) / 3));
      }
    }
    order.push_back(taken.script->page_token + ":" + std::to_string(batch.size()));
    more = taken.more;
  }
  // 40 chunks of about 87 KiB as base64: 11 to a script of 1 MiB.
  EXPECT_EQ(order, (std::vector<std::string>{"tok:11", "tok:11", "tok:11", "tok:7", "other:1", "tok:1"}));
  EXPECT_FALSE(channels.take_script().script);
}

}  // namespace
