/*
 * Checks the event history a page reads and the live feed it subscribes to. record_one makes an
 * event through a settings change; events_recent then returns it from the log, while a subscribed
 * channel receives it as it happens. Feeds belong to a web view's label, so the cases vary the
 * label, the id and the page's loading state to see which feed ends and which goes on.
 */
#include "zephalt/desktop/event_commands.hpp"

#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"
#include "zephalt/desktop/page_load.hpp"
#include "zephalt/desktop/settings_commands.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::describe;
using zephalt::testing::DesktopHarness;

// Records one event through a settings change (theme flips between light and dark).
void record_one(DesktopHarness& h) {
  // Kept between calls, so two calls in a row never send the same theme. The tests below count on
  // one event per call.
  static bool dark = false;
  dark = !dark;
  auto r = settings_update(h.state, h.call({{"patch", {{"theme", dark ? "dark" : "light"}}}}));
  ASSERT_TRUE(r) << describe(r);
}

// Uses EXPECT because a fatal gtest assertion needs a function that returns void; a failed
// subscribe gives 0 instead.
std::uint64_t subscribe(DesktopHarness& h, const nlohmann::json& reference, const std::string& label = "main") {
  auto r = events_subscribe(h.state, h.call({{"onEvent", reference}}, label));
  EXPECT_TRUE(r) << describe(r);
  return r ? r->get<std::uint64_t>() : 0;
}

TEST(EventsRecent, CursorAndPageSize) {
  DesktopHarness h;
  zephalt::testing::LogRecorder logs;
  for (int cursor : {0, -5}) {
    auto r = events_recent(h.state, h.call({{"limit", 10}, {"beforeSeq", cursor}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ipc().code, "invalid_cursor");
    EXPECT_EQ(r.error().ipc().message, "The history cursor is invalid.");
  }
  // A bad cursor is answered without a log entry, while the bad page size below is logged as an
  // error.
  EXPECT_EQ(logs.count("ipc.command_failed"), 0u);

  // 1 is a valid cursor with nothing before it, so the answer is an empty list and not an error.
  auto first = events_recent(h.state, h.call({{"limit", 10}, {"beforeSeq", 1}}));
  ASSERT_TRUE(first) << describe(first);
  EXPECT_EQ(first->dump(), "[]");

  auto zero = events_recent(h.state, h.call({{"limit", 0}}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().ipc().code, "invalid_page_size");
  const auto failed = logs.with_event("ipc.command_failed", "ERROR");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["command"], "events_recent");
  EXPECT_EQ(failed[0]["fields"]["error_code"], "invalid_page_size");
}

TEST(EventsRecent, NewestFirstAndNullCursorMeansNone) {
  DesktopHarness h;
  record_one(h);
  record_one(h);
  auto all = events_recent(h.state, h.call({{"limit", 500}}));
  auto with_null = events_recent(h.state, h.call({{"limit", 500}, {"beforeSeq", nullptr}}));
  ASSERT_TRUE(all && with_null);
  EXPECT_EQ(*all, *with_null);
  ASSERT_GE(all->size(), 3u);  // the start-up events and the two changes
  EXPECT_EQ((*all)[0]["type"], "settings.changed");
  // Strictly falling, so a repeated seq would fail as well as a wrong order.
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_GT((*all)[i - 1]["seq"], (*all)[i]["seq"]);
  const auto top = (*all)[0]["seq"].get<std::int64_t>();
  auto older = events_recent(h.state, h.call({{"limit", 1}, {"beforeSeq", top}}));
  ASSERT_TRUE(older);
  ASSERT_EQ(older->size(), 1u);
  // The cursor itself is excluded: with a newest seq of 7, beforeSeq 7 and limit 1 return the
  // entry with seq 6.
  EXPECT_EQ((*older)[0]["seq"], top - 1);
  // Member order of the page form.
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*all)[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "seq", "version", "occurredAt", "source", "correlation", "type",
                                            "payload"}));
}

TEST(EventsSubscribe, FeedSendsEachEnvelopeAndASecondSubscribeReplacesTheFirst) {
  DesktopHarness h;
  auto [first, first_ref] = h.channels.make();
  auto [second, second_ref] = h.channels.make();
  auto [other, other_ref] = h.channels.make();
  const auto first_id = subscribe(h, first_ref);
  const auto other_id = subscribe(h, other_ref, "settings");
  record_one(h);
  ASSERT_EQ(first->size(), 1u);
  const auto sent = nlohmann::json::parse(first->messages()[0]);
  EXPECT_EQ(sent["type"], "settings.changed");
  auto page = events_recent(h.state, h.call({{"limit", 1}}));
  // The feed and the history give the same text for one event, member order included, so a page
  // can read both in one way.
  EXPECT_EQ(first->messages()[0], page->at(0).dump());

  const auto second_id = subscribe(h, second_ref);
  EXPECT_GT(second_id, first_id);
  record_one(h);
  // The first channel keeps its one message from before the replacement; the second event went to
  // the new channel.
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(other->size(), 2u);  // another web view's feed is its own
  EXPECT_NE(other_id, second_id);
}

TEST(EventsUnsubscribe, OnlyThePagesCurrentFeed) {
  DesktopHarness h;
  auto [channel, reference] = h.channels.make();
  const auto id = subscribe(h, reference);
  // The id is right but the label is another web view's, so nothing is removed. The next call has
  // the right label and a wrong id.
  auto from_other = events_unsubscribe(h.state, h.call({{"id", id}}, "settings"));
  EXPECT_EQ(*from_other, false);
  auto wrong_id = events_unsubscribe(h.state, h.call({{"id", id + 100}}));
  EXPECT_EQ(*wrong_id, false);
  record_one(h);
  EXPECT_EQ(channel->size(), 1u);  // still running
  EXPECT_EQ(*events_unsubscribe(h.state, h.call({{"id", id}})), true);
  // The entry went with the first call, so repeating it answers false rather than an error.
  EXPECT_EQ(*events_unsubscribe(h.state, h.call({{"id", id}})), false);
  record_one(h);
  EXPECT_EQ(channel->size(), 1u);
}

TEST(EventsFeed, PageReloadDropsTheFeed) {
  DesktopHarness h;
  auto [channel, reference] = h.channels.make();
  const auto id = subscribe(h, reference);
  // The end of a load leaves the feed alone; the start of the next one, below, drops it, as the
  // page that subscribed is being replaced.
  on_page_load(h.state, h.views, "main", PageLoadEvent::Finished);
  record_one(h);
  EXPECT_EQ(channel->size(), 1u);
  on_page_load(h.state, h.views, "main", PageLoadEvent::Started);
  record_one(h);
  EXPECT_EQ(channel->size(), 1u);
  EXPECT_EQ(*events_unsubscribe(h.state, h.call({{"id", id}})), false);
}

TEST(EventsFeed, AFailedSendRemovesTheSubscriberAtTheNextEvent) {
  DesktopHarness h;
  auto [channel, reference] = h.channels.make();
  const auto id = subscribe(h, reference);
  // Taken as a starting point because the core may have subscribers of its own; the test looks at
  // the difference.
  const auto before = h.core().events().subscriber_count();
  // Closing does not tell the bus anything. The send for the next event fails, and that removes
  // the subscriber.
  channel->close();
  record_one(h);
  EXPECT_EQ(h.core().events().subscriber_count(), before - 1);
  // The entry stays until the page unsubscribes: that answers false (the bus had dropped it).
  EXPECT_EQ(*events_unsubscribe(h.state, h.call({{"id", id}})), false);
  // Unsubscribing clears the entry even when it answers false, so no stale id is left behind.
  EXPECT_TRUE(h.state.event_subscriptions.empty());
}

}  // namespace
