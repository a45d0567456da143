// The parts of a session that need no terminal: scroll-back, chunk handling, input queue, environment.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "support/table.hpp"
#include "zephalt/pty/detail/output.hpp"
#include "zephalt/pty/error.hpp"

namespace zephalt::pty::detail {
namespace {

// A stream whose bytes tell their position apart, with line feeds where asked.
std::string make_stream(std::size_t size, const std::vector<std::size_t>& line_feeds) {
  std::string stream(size, '\0');
  // Stepping by 7 visits all 26 letters before repeating, and the extra i / 26 shifts each row by
  // one: index 0 gives 'a', index 26 gives 'b'. The pattern repeats only after 676 bytes, so a
  // tail that is off by a few bytes cannot compare equal by chance.
  for (std::size_t i = 0; i < size; ++i) stream[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  // Positions count from the start of the whole stream and must be below size, since the write is
  // unchecked.
  for (std::size_t at : line_feeds) stream[at] = '\n';
  return stream;
}

TEST(ScrollBack, TrimTable) {
  // Each row gives a name, the bytes already held, the size of the next chunk, the line feed
  // positions and the bytes that must remain.
  for (const auto& [line_number, cells] : zephalt::testing::read_table("scrollback_trim.tsv")) {
    ASSERT_EQ(cells.size(), 5u) << "scrollback_trim.tsv line " << line_number;
    const std::string& name = cells[0];
    const std::string& before = cells[1];
    const std::string& chunk = cells[2];
    const std::string& feeds = cells[3];
    const std::string& kept = cells[4];
    std::vector<std::size_t> positions;
    // A lone "-" stands for no line feeds, so std::stoul never sees it.
    if (feeds != "-") {
      std::istringstream list(feeds);
      for (std::string item; std::getline(list, item, ',');) positions.push_back(std::stoul(item));
    }
    const std::size_t first = std::stoul(before);
    const std::string stream = make_stream(first + std::stoul(chunk), positions);
    ScrollBack ring;
    // With nothing held before, the chunk under test is the very first append to a fresh ring.
    if (first > 0) ring.append(std::string_view(stream).substr(0, first));
    ring.append(std::string_view(stream).substr(first));
    const std::size_t expected = std::stoul(kept);
    EXPECT_EQ(ring.size(), expected) << "scrollback_trim.tsv line " << line_number << ": " << name;
    // The size check above does not end the test, so std::min keeps the subtraction from wrapping
    // when a row expects more bytes than the stream has.
    EXPECT_TRUE(ring.contiguous() == stream.substr(stream.size() - std::min(expected, stream.size())))
        << "scrollback_trim.tsv line " << line_number << ": " << name << " keeps the wrong bytes";
  }
}

TEST(ScrollBack, NeverExceedsTheLimitAndKeepsTheTail) {
  // The fixed seed gives the same chunk sizes and line feeds on every run, so a failing round can
  // be repeated.
  std::mt19937 random(20240601);
  ScrollBack ring;
  std::string stream;
  std::size_t kept_from = 0;  // the ring always holds stream[kept_from..]
  for (int round = 0; round < 400; ++round) {
    // Every fiftieth round (49, 99 and so on) may bring up to 600000 bytes; the others stay within
    // 16384.
    const std::size_t size = 1 + random() % (round % 50 == 49 ? 600000 : 16384);
    std::string chunk = make_stream(size, {});
    // Every chunk starts with a line feed, and further ones follow at gaps of 1 to 9000 bytes.
    for (std::size_t i = 0; i < size; i += 1 + random() % 9000) chunk[i] = '\n';
    stream += chunk;
    ring.append(chunk);
    ASSERT_LE(ring.size(), ScrollBack::kLimit) << "round " << round;
    const std::string held = ring.contiguous();
    // The start of the held bytes may only move forward: what the ring once dropped must not come
    // back.
    ASSERT_GE(stream.size() - held.size(), kept_from) << "round " << round << ": history grew backwards";
    kept_from = stream.size() - held.size();
    ASSERT_TRUE(std::string_view(stream).substr(kept_from) == held) << "round " << round;
    // Drop what the ring has already discarded so the model stays small. Positions then count from
    // the new front, hence the reset to 0.
    if (stream.size() > 4 * ScrollBack::kLimit) {
      stream.erase(0, kept_from);
      kept_from = 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------

struct CountingSink final : CursorReplySink {
  void offer_replies(std::size_t count) override { replies += count; }
  std::size_t replies = 0;
};

TEST(CursorQueries, StrippedAndCounted) {
  EXPECT_EQ(strip_cursor_queries("A\x1b[6nB\x1b[6n\x1b[6nC"), "ABC");
  EXPECT_EQ(count_cursor_queries("A\x1b[6nB\x1b[6n\x1b[6nC"), 3u);
  // An unfinished query directly before a complete one stays: only the last four bytes match, and
  // the leftover prefix is not joined with anything.
  EXPECT_EQ(strip_cursor_queries("\x1b[6\x1b[6n"), "\x1b[6");
  EXPECT_EQ(count_cursor_queries("\x1b[6"), 0u);
  // The match is exact, so another digit or a capital N does not count.
  EXPECT_EQ(count_cursor_queries("\x1b[5n\x1b[6N"), 0u);
  EXPECT_EQ(strip_cursor_queries("plain"), "plain");
}

TEST(PtyOutput, AnswersQueriesOnlyWhileNobodyIsAttached) {
  const std::string chunk = "A\x1b[6nB\x1b[6nC";

  PtyOutput alone;
  CountingSink sink;
  alone.accept(chunk, sink);
  EXPECT_EQ(sink.replies, 2u);
  EXPECT_EQ(alone.scrollback.contiguous(), "ABC");

  PtyOutput attached;
  CountingSink unused;
  std::string received;
  // Returning true keeps the subscription alive.
  attached.subscribers.emplace(1, [&](std::string_view bytes) {
    received.append(bytes);
    return true;
  });
  attached.accept(chunk, unused);
  EXPECT_EQ(unused.replies, 0u);
  EXPECT_EQ(received, chunk) << "an attached terminal answers the query itself";
  EXPECT_EQ(attached.scrollback.contiguous(), "ABC");
}

TEST(PtyOutput, QuerySplitAcrossTwoReadsIsNeitherAnsweredNorRemoved) {
  PtyOutput output;
  CountingSink sink;
  output.accept("A\x1b[6", sink);
  // Each chunk is searched on its own, so the query completed here matches in neither half and
  // stays in the history.
  output.accept("nB", sink);
  EXPECT_EQ(sink.replies, 0u);
  EXPECT_EQ(output.scrollback.contiguous(), "A\x1b[6nB");
}

TEST(PtyOutput, AChunkOfOnlyQueriesLeavesNothingBehind) {
  PtyOutput output;
  CountingSink sink;
  output.accept("\x1b[6n", sink);
  EXPECT_EQ(sink.replies, 1u);
  EXPECT_EQ(output.scrollback.size(), 0u);
}

TEST(PtyOutput, SubscribersThatDeclineOrThrowAreRemoved) {
  PtyOutput output;
  CountingSink sink;
  int declining = 0, throwing = 0, staying = 0;
  // The comma operator counts the call, then answers false.
  output.subscribers.emplace(1, [&](std::string_view) { return ++declining, false; });
  // The return type is spelled out because a body that only throws would be deduced as void.
  output.subscribers.emplace(2, [&](std::string_view) -> bool {
    ++throwing;
    throw std::runtime_error("broken page");
  });
  output.subscribers.emplace(3, [&](std::string_view) { return ++staying, true; });
  // All three get "one", and the first two are dropped; "two" reaches only the third, which gives
  // the counts 1, 1 and 2.
  output.accept("one", sink);
  output.accept("two", sink);
  EXPECT_EQ(declining, 1);
  EXPECT_EQ(throwing, 1);
  EXPECT_EQ(staying, 2);
  EXPECT_EQ(output.subscribers.size(), 1u);
}

// ---------------------------------------------------------------------------------------------

TEST(InputQueue, BoundedAndClosedBySender) {
  // The test keeps its own share of the queue, so it can still be drained after the sender is
  // gone.
  auto queue = std::make_shared<InputQueue>(2);
  {
    InputSender sender(queue);
    EXPECT_EQ(sender.try_push("a"), InputQueue::Offer::Queued);
    EXPECT_EQ(sender.try_push("b"), InputQueue::Offer::Queued);
    EXPECT_EQ(sender.try_push("c"), InputQueue::Offer::Full);
  }
  std::string chunk;
  // Leaving the block destroyed the sender and closed the queue, yet chunks accepted earlier still
  // come out in order.
  ASSERT_TRUE(queue->pop(chunk));
  EXPECT_EQ(chunk, "a");
  ASSERT_TRUE(queue->pop(chunk));
  EXPECT_EQ(chunk, "b");
  EXPECT_FALSE(queue->pop(chunk)) << "closed and empty";
  // There is room again, but a closed queue reports Closed instead of accepting.
  EXPECT_EQ(queue->try_push("d"), InputQueue::Offer::Closed);
}

// ---------------------------------------------------------------------------------------------

TEST(Environment, RemovalsThenSetsInOrder) {
  // A is replaced in its place, the second C wins without a duplicate entry, and SECRET returns at
  // the end because sets follow removals. Removing the absent MISSING does nothing, and an entry
  // without an equals sign passes through.
  const std::vector<std::string> result =
      build_environment({"A=1", "SECRET=s", "B=2", "NOEQUALS"}, {"SECRET", "MISSING"},
                        {{"A", "x"}, {"C", "1"}, {"C", "2"}, {"SECRET", "back"}});
  EXPECT_EQ(result, (std::vector<std::string>{"A=x", "B=2", "NOEQUALS", "C=2", "SECRET=back"}));
}

TEST(Environment, PathExtIsTidied) {
  EXPECT_EQ(tidy_pathext(" .COM ; ;.EXE;;  .BAT\t"), ".COM;.EXE;.BAT");
  // When no extension is left after trimming, the default list takes over.
  EXPECT_EQ(tidy_pathext(" ; ;; "), ".COM;.EXE;.BAT;.CMD");
  EXPECT_EQ(tidy_pathext(""), ".COM;.EXE;.BAT;.CMD");
  // One invalid byte discards the whole value, including the good .COM before it.
  EXPECT_EQ(tidy_pathext(".COM;\xff"), ".COM;.EXE;.BAT;.CMD") << "not valid text";
  EXPECT_EQ(tidy_pathext(".\xc3\xa9XE"), ".\xc3\xa9XE");
  // The name is matched whatever its case, and its spelling is kept.
  EXPECT_EQ(build_environment({"PathExt= .A ;"}, {}, {}), std::vector<std::string>{"PathExt=.A"});
  EXPECT_EQ(build_environment({"PATH=/bin"}, {}, {}), std::vector<std::string>{"PATH=/bin"}) << "none added";
}

TEST(PtyErrorText, DisplayTexts) {
  EXPECT_EQ(PtyError::invalid_size().display(), "terminal size out of range");
  EXPECT_EQ(PtyError::exited().display(), "the terminal has exited");
  EXPECT_EQ(PtyError::spawn("no such file").display(), "could not start the terminal: no such file");
  EXPECT_EQ(PtyError::io("bad descriptor").display(), "terminal I/O failed: bad descriptor");
  EXPECT_EQ(PtyError::busy().display(), "the terminal is not reading input");
  const core::ZepError wrapped =
      core::ZepError(core::ErrorKind::Terminal, "terminal_start_failed", "Zephalt couldn't start that shell.")
          .with_cause(PtyError::spawn("gone"));
  // The cause is appended by its display text, so the prefix of the spawn error appears too.
  EXPECT_EQ(wrapped.full_text(),
            "Terminal/terminal_start_failed: Zephalt couldn't start that shell. <- could not start the terminal: gone");
}

}  // namespace
}  // namespace zephalt::pty::detail
