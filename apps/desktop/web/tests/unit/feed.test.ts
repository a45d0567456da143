import { describe, expect, it } from "vitest";
import { EventFeed } from "../../src/lib/events/feed";
import { event } from "./fakes";

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => event(from + i));

describe("EventFeed", () => {
  it("holds an event once, whichever copy came first, newest first", () => {
    const feed = new EventFeed();
    let changes = 0;
    feed.subscribe(() => (changes += 1));
    feed.merge([event(5, "tool.started")]);
    feed.merge([event(3), event(5, "tool.completed"), event(4)]);
    const { events } = feed.getSnapshot();
    expect(events.map((e) => e.seq)).toEqual([5, 4, 3]);
    expect(events[0]!.type).toBe("tool.started");
    expect(changes).toBe(2);
  });

  it("makes no new snapshot and tells no one when nothing was added", () => {
    const feed = new EventFeed();
    feed.merge(range(1, 3));
    const before = feed.getSnapshot();
    let changes = 0;
    feed.subscribe(() => (changes += 1));
    feed.merge([]);
    feed.merge([event(2)]);
    expect(feed.getSnapshot()).toBe(before);
    expect(changes).toBe(0);
  });

  it("keeps the 500 newest of 501 live events, and keeps an older page it was asked for", () => {
    const feed = new EventFeed(500);
    for (const e of range(101, 601)) feed.merge([e]);
    expect(feed.getSnapshot().events.length).toBe(500);
    expect(feed.oldestSeq).toBe(102);

    feed.mergeOlder(range(2, 101));
    expect(feed.getSnapshot().events.length).toBe(600);
    expect(feed.oldestSeq).toBe(2);

    feed.merge([event(602)]);
    expect(feed.getSnapshot().events.length).toBe(600);
    expect(feed.oldestSeq).toBe(3);
  });

  it("sorts a late live event below the history into place", () => {
    const feed = new EventFeed();
    feed.merge(range(10, 12));
    feed.merge([event(7)]);
    expect(feed.getSnapshot().events.map((e) => e.seq)).toEqual([12, 11, 10, 7]);
  });

  it("marks the start reached once", () => {
    const feed = new EventFeed();
    let changes = 0;
    feed.subscribe(() => (changes += 1));
    expect(feed.oldestSeq).toBeNull();
    feed.markReachedStart();
    feed.markReachedStart();
    expect(feed.reachedStart).toBe(true);
    expect(changes).toBe(1);
  });

  it("stops telling a listener once it is removed", () => {
    const feed = new EventFeed();
    let changes = 0;
    const stop = feed.subscribe(() => (changes += 1));
    feed.merge([event(1)]);
    stop();
    feed.merge([event(2)]);
    expect(changes).toBe(1);
  });
});
