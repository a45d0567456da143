#include "zephalt/desktop/page_channels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace zephalt::desktop;
using nlohmann::json;

ChannelHandle open_channel(PageChannels& channels, std::string_view token, int id) {
  auto opened = channels.open(token, "__CHANNEL__:" + std::to_string(id));
  EXPECT_TRUE(opened) << opened.error();
  return opened ? *opened : nullptr;
}

TEST(PageChannels, TenThousandMessagesFromAnotherThreadArriveInOrder) {
  std::atomic<int> wakes = 0;
  PageChannels channels([&] { ++wakes; });
  const ChannelHandle first = open_channel(channels, "page", 1);
  const ChannelHandle second = open_channel(channels, "page", 2);
  constexpr int kCount = 10'000;
  std::jthread sender([&] {
    for (int n = 0; n < kCount; ++n) {
      ASSERT_TRUE((n % 2 == 0 ? first : second)->send_text(json{{"n", n}}.dump()));
    }
  });
  // Drain while the sender runs, as the main loop does.
  std::vector<PageMessage> received;
  while (received.size() < static_cast<std::size_t>(kCount)) {
    for (PageMessage& m : channels.take()) received.push_back(std::move(m));
  }
  sender.join();
  for (int n = 0; n < kCount; ++n) {
    ASSERT_EQ(json::parse(received[static_cast<std::size_t>(n)].payload)["n"], n);
    ASSERT_EQ(received[static_cast<std::size_t>(n)].channel_id, n % 2 == 0 ? 1u : 2u);
  }
  EXPECT_GE(wakes.load(), 1);
  EXPECT_TRUE(channels.take().empty());
}

TEST(PageChannels, AReloadClosesOldChannelsAndDropsWhatTheyQueued) {
  PageChannels channels([] {});
  const ChannelHandle old_channel = open_channel(channels, "old-page", 1);
  ASSERT_TRUE(old_channel->send_text("1"));
  channels.page_load_started();
  EXPECT_FALSE(old_channel->send_text("2"));
  EXPECT_FALSE(old_channel->send_bytes("x"));
  EXPECT_TRUE(channels.take().empty()) << "a message of the old page reached the new one";

  const ChannelHandle new_channel = open_channel(channels, "new-page", 1);
  EXPECT_TRUE(new_channel->send_text("3"));
  const auto messages = channels.take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].page_token, "new-page");
}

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
  ChannelHandle channel;
  {
    PageChannels channels([] {});
    channel = open_channel(channels, "page", 1);
  }
  EXPECT_FALSE(channel->send_text("1"));
}

TEST(PageChannels, RefusesWhatIsNotAReference) {
  PageChannels channels([] {});
  for (const json& reference :
       {json(7), json("7"), json("__CHANNEL__:"), json("__CHANNEL__:1x"), json("__CHANNEL__:-1"), json::object()}) {
    EXPECT_FALSE(channels.open("page", reference)) << reference.dump();
  }
}

TEST(PageChannels, ScriptsCarryTextAsStringsAndBytesAsBase64InOrder) {
  PageChannels channels([] {});
  const ChannelHandle channel = open_channel(channels, "tok", 4);
  ASSERT_TRUE(channel->send_text(R"({"a":"</script>\u2028"})"));
  ASSERT_TRUE(channel->send_bytes(std::string("\x00\xff\x10", 3)));
  const auto scripts = channels.take_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].page_token, "tok");
  EXPECT_EQ(scripts[0].script, R"(window.__ZEPHALT_IPC__ !== undefined && window.__ZEPHALT_IPC__.deliver("tok",)"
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
    queue.push_back(std::to_string(m.channel_id) + (m.bytes ? ":b:" : ":t:") +
                    (m.payload.size() > 8 ? std::to_string(m.payload.size()) : m.payload));
  }
  EXPECT_EQ(queue, (std::vector<std::string>{"1:b:replay", "1:b:abcd", "2:b:x", "1:b:ef", "1:t:{}", "1:b:gh",
                                             "1:b:65536", "1:b:ij", "1:b:k", "1:b:l"}));
}

TEST(PageChannels, LargeQueuesSplitIntoSeveralScriptsWithoutReordering) {
  PageChannels channels([] {});
  const ChannelHandle channel = open_channel(channels, "tok", 1);
  const std::string chunk(65'536, 'z');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(channel->send_bytes(chunk));
  const auto scripts = channels.take_scripts(1 << 20);
  EXPECT_GT(scripts.size(), 1u);
  std::size_t messages = 0;
  for (const auto& [token, script] : scripts) {
    const auto open = script.find("deliver(");
    const json batch =
        json::parse(script.substr(script.find(",[", open) + 1, script.size() - script.find(",[", open) - 2));
    messages += batch.size();
  }
  EXPECT_EQ(messages, 40u);
}

}  // namespace
