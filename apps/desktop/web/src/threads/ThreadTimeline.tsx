import { Wrench } from "lucide-react";
import { useEffect, useLayoutEffect, useRef } from "react";
import { visibleText } from "../lib/text/visible";
import { StatusDot } from "../ui/States";
import { toolStatusInfo } from "./labels";
import type { TimelineItem } from "./live";
import { TimeAgo } from "./TimeAgo";
import styles from "./Threads.module.css";

// Within this distance of the bottom the timeline follows new content.
export const PIN_DISTANCE_PX = 48;

const AUTHORS = { user: "You", system: "Zephalt" } as const;

export function ThreadTimeline({ items, providerName }: { items: readonly TimelineItem[]; providerName: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const liveLength = items.reduce((sum, item) => sum + (item.kind === "live" ? item.live.text.length : 0), 0);

  const onScroll = () => {
    const el = scroller.current;
    if (el !== null) pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < PIN_DISTANCE_PX;
  };

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el !== null && pinned.current) el.scrollTop = el.scrollHeight;
  }, [items.length, liveLength]);

  // Keeps the first draw at the bottom once the fonts have laid the text out.
  useEffect(() => {
    const el = scroller.current;
    if (el !== null && pinned.current) el.scrollTop = el.scrollHeight;
  }, []);

  return (
    <div ref={scroller} className={styles.timeline} onScroll={onScroll}>
      {items.length === 0 ? (
        <p className={styles.empty}>No messages yet.</p>
      ) : (
        <ol className={styles.items} aria-label="Conversation">
          {items.map((item) => {
            if (item.kind === "message") {
              const { message } = item;
              return (
                <li key={item.key} className={styles.item} data-kind="message" data-role={message.role}>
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
                <li key={item.key} className={styles.item} data-kind="tool">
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
              <li key={item.key} className={styles.item} data-kind="live" data-role="assistant" aria-busy={live.done ? undefined : true}>
                <div className={styles.itemHead}>
                  <strong>{visibleText(providerName)}</strong>
                  {!live.done && <StatusDot tone="live" label="Writing" pulse />}
                </div>
                <div className={styles.content} data-selectable="">
                  {visibleText(live.text)}
                </div>
              </li>
            );
          })}
        </ol>
      )}
    </div>
  );
}
