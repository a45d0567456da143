import { Wrench } from "lucide-react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { visibleText } from "../lib/text/visible";
import { StatusDot } from "../ui/States";
import { toolStatusInfo } from "./labels";
import type { TimelineItem } from "./live";
import { TimeAgo } from "./TimeAgo";
import styles from "./Threads.module.css";

// Within this distance of the bottom the timeline follows new content.
export const PIN_DISTANCE_PX = 48;

// The height an item is taken to have until it is drawn and measured.
const ESTIMATED_ITEM_PX = 96;
// Items drawn beyond each edge of the view, so a scroll shows drawn text at once.
const OVERSCAN = 6;

const AUTHORS = { user: "You", system: "Zephalt" } as const;

// The conversation, of which only the items in and near the view are drawn: a long thread costs
// the page no more than a short one.
export function ThreadTimeline({ items, providerName }: { items: readonly TimelineItem[]; providerName: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const [gap, setGap] = useState(0);
  const liveLength = items.reduce((sum, item) => sum + (item.kind === "live" ? item.live.text.length : 0), 0);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_ITEM_PX,
    getItemKey: (index) => items[index]?.key ?? index,
    overscan: OVERSCAN,
    gap,
  });
  const shown = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();

  const onScroll = () => {
    const el = scroller.current;
    if (el !== null) pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < PIN_DISTANCE_PX;
  };

  // The list's own spacing between items, which the positions of the items not drawn include; read
  // when the list appears.
  const measureGap = useCallback((list: HTMLOListElement | null) => {
    if (list === null) return;
    const rowGap = Number.parseFloat(getComputedStyle(list).rowGap);
    if (Number.isFinite(rowGap)) setGap(rowGap);
  }, []);

  // New items or text, and the heights of items measured as they are drawn, keep a pinned
  // timeline at the bottom: once before the next frame is drawn, however many changes come before
  // it (each scroll lays the page out again).
  const pinFrame = useRef<number | null>(null);
  useLayoutEffect(() => {
    if (!pinned.current || pinFrame.current !== null) return;
    pinFrame.current = requestAnimationFrame(() => {
      pinFrame.current = null;
      const el = scroller.current;
      if (el !== null && pinned.current) el.scrollTop = el.scrollHeight;
    });
  }, [items.length, liveLength, total]);
  useEffect(
    () => () => {
      if (pinFrame.current !== null) cancelAnimationFrame(pinFrame.current);
    },
    [],
  );

  // Keeps the first draw at the bottom once the fonts have laid the text out.
  useEffect(() => {
    const el = scroller.current;
    if (el !== null && pinned.current) el.scrollTop = el.scrollHeight;
  }, []);

  const first = shown[0];
  const last = shown[shown.length - 1];
  return (
    <div ref={scroller} className={styles.timeline} onScroll={onScroll}>
      {items.length === 0 ? (
        <p className={styles.empty}>No messages yet.</p>
      ) : (
        <ol
          ref={measureGap}
          className={styles.items}
          aria-label="Conversation"
          style={{ paddingTop: first?.start ?? 0, paddingBottom: last === undefined ? 0 : Math.max(0, total - last.end) }}
        >
          {shown.map((row) => {
            const item = items[row.index]!;
            return (
              <TimelineRow key={row.key} item={item} index={row.index} measure={virtualizer.measureElement} providerName={providerName} />
            );
          })}
        </ol>
      )}
    </div>
  );
}

function TimelineRow({
  item,
  index,
  measure,
  providerName,
}: {
  item: TimelineItem;
  index: number;
  measure: (element: Element | null) => void;
  providerName: string;
}) {
  if (item.kind === "message") {
    const { message } = item;
    return (
      <li ref={measure} data-index={index} className={styles.item} data-kind="message" data-role={message.role}>
        <div className={styles.itemHead}>
          <strong>{message.role === "assistant" ? visibleText(providerName) : (AUTHORS[message.role] ?? message.role)}</strong>
          <TimeAgo at={message.createdAt} />
        </div>
        <div className={styles.content} data-selectable="">
          {visibleText(message.content)}
        </div>
      </li>
    );
  }
  if (item.kind === "tool") {
    const { call } = item;
    const status = toolStatusInfo(call.status);
    return (
      <li ref={measure} data-index={index} className={styles.item} data-kind="tool">
        <div className={styles.itemHead}>
          <Wrench aria-hidden="true" />
          <strong>{visibleText(call.tool)}</strong>
          <StatusDot tone={status.tone} label={status.label} pulse={status.working} />
          <TimeAgo at={call.requestedAt} />
        </div>
        <div className={styles.toolSummary} data-selectable="">
          {visibleText(call.summary)}
        </div>
        {call.resultSummary !== null && call.resultSummary !== "" && (
          <div className={styles.toolSummary} data-selectable="">
            {visibleText(call.resultSummary)}
          </div>
        )}
      </li>
    );
  }
  const { live } = item;
  return (
    <li
      ref={measure}
      data-index={index}
      className={styles.item}
      data-kind="live"
      data-role="assistant"
      aria-busy={live.done ? undefined : true}
    >
      <div className={styles.itemHead}>
        <strong>{visibleText(providerName)}</strong>
        {!live.done && <StatusDot tone="live" label="Writing" pulse />}
      </div>
      <div className={styles.content} data-selectable="">
        {visibleText(live.text)}
      </div>
    </li>
  );
}
