import { Wrench } from "lucide-react";
import { elementScroll, useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type WheelEvent as ReactWheelEvent } from "react";
import { visibleText } from "../lib/text/visible";
import { StatusDot } from "../ui/States";
import { toolStatusInfo } from "./labels";
import type { TimelineItem } from "./live";
import { TimeAgo } from "./TimeAgo";
import styles from "./Threads.module.css";

// A reader who scrolls down to within this distance of the bottom follows new content again.
export const PIN_DISTANCE_PX = 48;

// The height an item is taken to have until it is drawn and measured.
const ESTIMATED_ITEM_PX = 96;
// Items drawn beyond each edge of the view, so a scroll shows drawn text at once.
const OVERSCAN = 6;

// How far an arrow key moves the view; a page key moves it the view's height less this much, the
// line read last staying in view.
const LINE_PX = 40;

// Where a key moves the focused view: by some pixels, to the start or to the end.
type KeyMove = number | "start" | "end";

function keyMove(key: string, shift: boolean, view: number): KeyMove | null {
  const page = Math.max(view - LINE_PX, LINE_PX);
  switch (key) {
    case "ArrowUp":
      return -LINE_PX;
    case "ArrowDown":
      return LINE_PX;
    case "PageUp":
      return -page;
    case "PageDown":
      return page;
    case " ":
      return shift ? -page : page;
    case "Home":
      return "start";
    case "End":
      return "end";
    default:
      return null;
  }
}

const AUTHORS = { user: "You", system: "Zephalt" } as const;

// The spacing around and between the items that the positions of the items not drawn include: the
// scroller's own padding above and below the list, and the list's gap.
interface Spacing {
  top: number;
  bottom: number;
  gap: number;
}

const distanceFromEnd = (el: HTMLElement | null) => (el === null ? 0 : el.scrollHeight - el.scrollTop - el.clientHeight);

const px = (value: string) => {
  const parsed = Number.parseFloat(value);
  return Number.isFinite(parsed) ? parsed : 0;
};

export interface ThreadTimelineProps {
  items: readonly TimelineItem[];
  providerName: string;
  // Earlier items exist than those given; onReachStart asks for them when the reader nears the top.
  hasEarlier?: boolean;
  loadingEarlier?: boolean;
  onReachStart?: () => void;
}

// The conversation, of which only the items in and near the view are drawn: a long thread costs
// the page no more than a short one. The list is anchored at its end: a reader pinned to the end
// follows new items and text to the very end; one scrolled back keeps the item in view where it is
// while items arrive below or earlier ones are put above.
export function ThreadTimeline({ items, providerName, hasEarlier = false, loadingEarlier = false, onReachStart }: ThreadTimelineProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [spacing, setSpacing] = useState<Spacing>({ top: 0, bottom: 0, gap: 0 });
  // Where the virtualizer last scrolled the view (to the end, or keeping an item in place).
  const written = useRef<number | null>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_ITEM_PX,
    getItemKey: (index) => items[index]?.key ?? index,
    overscan: OVERSCAN,
    gap: spacing.gap,
    scrollMargin: spacing.top,
    paddingEnd: spacing.bottom,
    anchorTo: "end",
    scrollToFn: (offset, options, instance) => {
      written.current = offset + (options.adjustments ?? 0);
      elementScroll(offset, options, instance);
    },
  });
  const shown = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();

  // Read when the list appears.
  const measureSpacing = useCallback((list: HTMLOListElement | null) => {
    const el = list?.parentElement;
    if (list === null || el === null || el === undefined) return;
    const outer = getComputedStyle(el);
    setSpacing({ top: px(outer.paddingTop), bottom: px(outer.paddingBottom), gap: px(getComputedStyle(list).rowGap) });
  }, []);

  // A reader pinned to the end is taken to the very end after every change of the content (items,
  // text, measured heights), before it is shown; a scroll alone is left alone. The virtualizer by
  // itself keeps the distance to the end across a change of heights, which an item taken at its
  // estimate and then measured leaves short.
  // A reader who went to the start with Home is likewise kept there while the earlier pages come
  // in above, until the task is reached or the reader scrolls elsewhere.
  const pinned = useRef(true);
  const toStart = useRef(false);
  useLayoutEffect(() => {
    if (pinned.current && distanceFromEnd(scroller.current) > 0.5) virtualizer.scrollToEnd();
    else if (toStart.current && (scroller.current?.scrollTop ?? 0) > 0.5) virtualizer.scrollToOffset(0);
  }, [items, total, virtualizer]);

  // The reader leaves the end by scrolling up, however small the step, and is pinned again by
  // scrolling down to within PIN_DISTANCE_PX of it. A wheel or key step counts at once, before the
  // browser tells of the scroll it makes: content that changes meanwhile would otherwise take a
  // pinned view back to the end, or leave behind a reader who scrolled down to an end that has
  // moved on. Any other scroll of the reader's (a scroll bar dragged, a touch) counts by the way it
  // went, away from the end or towards it; the virtualizer's own don't count. A step that pinned
  // the reader holds until the view is at the end, as a scroll told meanwhile may be of a move made
  // before it (an anchoring of the browser's).
  const lastScroll = useRef({ top: 0, fromEnd: 0 });
  const reachingEnd = useRef(false);
  const followScroll = (el: HTMLElement) => {
    const top = el.scrollTop;
    const fromEnd = distanceFromEnd(el);
    const last = lastScroll.current;
    lastScroll.current = { top, fromEnd };
    if (fromEnd < 0.5) reachingEnd.current = false;
    if (written.current !== null && Math.abs(top - written.current) < 1.5) return;
    if (!reachingEnd.current && top < last.top - 0.5 && fromEnd > last.fromEnd + 0.5) pinned.current = false;
    else if (fromEnd < PIN_DISTANCE_PX && (fromEnd < last.fromEnd - 0.5 || fromEnd < 0.5)) pinned.current = true;
  };
  const followStep = (el: HTMLElement, up: boolean, toEnd: boolean) => {
    if (up && el.scrollTop > 0) {
      pinned.current = false;
      reachingEnd.current = false;
    } else if (!up && toEnd) {
      pinned.current = true;
      reachingEnd.current = distanceFromEnd(el) >= 0.5;
    }
  };
  const followWheel = (el: HTMLElement, event: ReactWheelEvent<HTMLElement>) => {
    if (event.ctrlKey || event.deltaY === 0) return;
    toStart.current = false;
    const pixels = event.deltaMode === WheelEvent.DOM_DELTA_PIXEL;
    followStep(el, event.deltaY < 0, pixels && distanceFromEnd(el) - event.deltaY < PIN_DISTANCE_PX);
  };
  // A scroll bar dragged or a touch is a scroll of the reader's own, told by the way it goes.
  const grabbed = () => {
    reachingEnd.current = false;
    toStart.current = false;
  };

  // Within a view's height of the top, the earlier items are asked for: when the reader scrolls
  // there, and again once they are put above while the reader is still there.
  const reachStart = useRef(onReachStart);
  reachStart.current = onReachStart;
  const askIfNearStart = useCallback(() => {
    const el = scroller.current;
    if (el !== null && el.scrollTop < el.clientHeight) reachStart.current?.();
  }, []);
  const firstKey = items[0]?.key;
  const shownFirst = useRef(firstKey);
  useEffect(() => {
    if (shownFirst.current === firstKey) return;
    shownFirst.current = firstKey;
    if (hasEarlier) askIfNearStart();
  }, [firstKey, hasEarlier, askIfNearStart]);
  // A reader sent to the start with Home asks for the page before each page that comes in, wherever
  // the view was when it came: the browser's anchoring can move the view down as a page is put above
  // and the view is taken back to the start within the same frame, which tells of no scroll. A page
  // that brings nothing (or fails) asks no more.
  const askedWith = useRef<readonly TimelineItem[] | null>(null);
  useEffect(() => {
    if (!toStart.current || !hasEarlier || loadingEarlier || askedWith.current === items) return;
    askedWith.current = items;
    reachStart.current?.();
  }, [items, hasEarlier, loadingEarlier]);

  // The keys of a scrolling region, on the focused view itself (a key typed into something inside it
  // keeps its own meaning). The view is moved here, at once and through the virtualizer: the
  // browser's own key scroll glides, and stops short when the items it brings into view are
  // measured.
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const el = event.currentTarget;
    if (event.target !== el || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const move = keyMove(event.key, event.shiftKey, el.clientHeight);
    if (move === null) return;
    event.preventDefault();
    toStart.current = false;
    if (move === "end") {
      followStep(el, false, true);
      virtualizer.scrollToEnd();
    } else if (move === "start") {
      followStep(el, true, false);
      toStart.current = true;
      virtualizer.scrollToOffset(0);
      if (hasEarlier) reachStart.current?.();
    } else {
      followStep(el, move < 0, move > 0 && distanceFromEnd(el) - move < PIN_DISTANCE_PX);
      virtualizer.scrollBy(move);
    }
  };

  // The list is as high as the virtualizer reckons all its items, the drawn ones below the space of
  // those above: the end it scrolls to is the end drawn, also while a new item is still taken at its
  // estimate (a list as high as its drawn items would end elsewhere, and a scroll reckoned from one
  // would stop short of the other).
  const first = shown[0];
  return (
    <div
      ref={scroller}
      className={styles.timeline}
      role="region"
      aria-label="Conversation"
      tabIndex={0}
      onScroll={(event) => {
        followScroll(event.currentTarget);
        if (hasEarlier) askIfNearStart();
      }}
      onWheel={(event) => followWheel(event.currentTarget, event)}
      onKeyDown={onKeyDown}
      onPointerDown={grabbed}
      onTouchStart={grabbed}
    >
      {items.length === 0 ? (
        <p className={styles.empty}>No messages yet.</p>
      ) : (
        <ol
          ref={measureSpacing}
          className={styles.items}
          aria-label="Conversation"
          aria-busy={loadingEarlier || undefined}
          style={{
            boxSizing: "border-box",
            height: total - spacing.bottom,
            paddingTop: first === undefined ? 0 : first.start - spacing.top,
          }}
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
