// The event feed applying 10,000 live events in bursts of 50, next to a plain array push of the
// same events, in one run: `npx vitest bench --run` in this folder prints both and their ratio.
import { bench, describe } from "vitest";
import { EventFeed } from "../src/lib/events/feed";
import type { EventEnvelope } from "../src/lib/ipc/types";

const COUNT = 10_000;
const BURST = 50;

const events: EventEnvelope[] = Array.from({ length: COUNT }, (_, i) => ({
  id: `evt_${i + 1}`,
  seq: i + 1,
  version: 1,
  occurredAt: "2026-01-01T00:00:00Z",
  source: "core",
  correlation: { workspaceId: null, threadId: null, missionId: null, providerId: null, requestId: null },
  type: "tool.started",
  payload: {},
}));

describe(`${COUNT} events in bursts of ${BURST}`, () => {
  bench("plain array push (baseline)", () => {
    const list: EventEnvelope[] = [];
    for (let at = 0; at < COUNT; at += BURST) {
      for (const event of events.slice(at, at + BURST)) list.push(event);
    }
  });

  bench("event feed, one merge per event", () => {
    const feed = new EventFeed(500);
    let renders = 0;
    feed.subscribe(() => {
      renders += 1;
    });
    for (let at = 0; at < COUNT; at += BURST) {
      for (const event of events.slice(at, at + BURST)) feed.merge([event]);
    }
    if (renders !== COUNT) throw new Error("every event should have changed the feed");
  });
});
