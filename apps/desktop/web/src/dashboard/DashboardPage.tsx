import {
  CircleX,
  MessageCircleQuestionMark,
  Shield,
  ShieldAlert,
  ShieldCheck,
  Sparkles,
  SquareTerminal,
  type LucideIcon,
} from "lucide-react";
import { useMemo, useRef, useState } from "react";
import { useNavigation } from "../app/Navigation";
import { useClock } from "../lib/events/clock";
import { errorCode } from "../lib/ipc/errors";
import { ApprovalCard } from "../permissions/ApprovalCard";
import { usePermissions } from "../permissions/PermissionsProvider";
import type { ApprovalView } from "../permissions/types";
import { Badge } from "../ui/Badge";
import { Button } from "../ui/Button";
import { Page } from "../ui/Page";
import { Section } from "../ui/Section";
import { EmptyState, ErrorState, LoadingSkeletons, type StatusTone } from "../ui/States";
import { ActivitySection } from "./ActivitySection";
import { DashboardDataProvider, useDashboardData, type ResourceLoader } from "./DashboardData";
import {
  recentOutcomes,
  sortOpenThreads,
  statusInfo,
  summarize,
  summarySentence,
  type StatusGroup,
  type Summary,
  type ThreadView,
} from "./model";
import { RuntimeCard } from "./RuntimeCard";
import { TerminalsCard } from "./TerminalsCard";
import { ThreadRow } from "./ThreadRow";
import styles from "./Dashboard.module.css";

export const APPROVALS_SHOWN = 5;

// Moves to a section: its heading takes the focus after one smooth scroll.
function goToSection(id: string) {
  const section = document.getElementById(`${id}-title`)?.closest("section") ?? null;
  if (section === null) return;
  const target = (section.querySelector("h2") as HTMLElement | null) ?? section;
  if (!target.hasAttribute("tabindex")) target.setAttribute("tabindex", "-1");
  target.scrollIntoView({ behavior: "smooth", block: "start" });
  target.focus({ preventScroll: true });
}

interface StripItem {
  key: string;
  count: number;
  label: string;
  icon: LucideIcon;
  tone: StatusTone;
  section: string;
}

function SummaryStrip({ summary, loading, withTerminals }: { summary: Summary | null; loading: boolean; withTerminals: boolean }) {
  if (loading || summary === null) {
    return (
      <nav aria-label="Summary" className={styles.strip}>
        <LoadingSkeletons label="Loading summary" count={3} width="8rem" height="2rem" className={styles.stripSkeletons} />
      </nav>
    );
  }
  const items: StripItem[] = [
    { key: "running", count: summary.running, label: "Working", icon: Sparkles, tone: "live", section: "threads" },
    {
      key: "approvals",
      count: summary.approvals,
      label: summary.approvals === 1 ? "Needs approval" : "Need approval",
      icon: ShieldAlert,
      tone: "waiting",
      section: "approvals",
    },
    {
      key: "reply",
      count: summary.waitingForUser,
      label: summary.waitingForUser === 1 ? "Needs a reply" : "Need a reply",
      icon: MessageCircleQuestionMark,
      tone: "waiting",
      section: "threads",
    },
    { key: "failed", count: summary.failed, label: "Failed", icon: CircleX, tone: "danger", section: "recent" },
  ];
  if (withTerminals) {
    items.push({
      key: "terminals",
      count: summary.runningTerminals,
      label: summary.runningTerminals === 1 ? "Terminal" : "Terminals",
      icon: SquareTerminal,
      tone: "idle",
      section: "terminals",
    });
  }
  return (
    <nav aria-label="Summary" className={styles.strip}>
      <div className={styles.meter} aria-hidden="true">
        {summary.open > 0 && (
          <>
            <span data-tone="live" style={{ flexGrow: summary.working }} />
            <span data-tone="waiting" style={{ flexGrow: summary.attention }} />
            <span data-tone="idle" style={{ flexGrow: summary.resting }} />
          </>
        )}
      </div>
      <ul className={styles.stripItems}>
        {items.map((item) => (
          <li key={item.key}>
            <button
              type="button"
              className={styles.stripButton}
              data-tone={item.tone}
              data-muted={item.count === 0 ? "" : undefined}
              onClick={() => goToSection(item.section)}
            >
              <item.icon aria-hidden="true" />
              <span className={styles.stripCount}>{item.count}</span>
              <span>{item.label}</span>
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}

function byCreated(a: ApprovalView, b: ApprovalView): number {
  return a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0;
}

function DashboardApprovals() {
  const { pending, pendingState, pendingError, refreshPending, decide } = usePermissions();
  const [expanded, setExpanded] = useState(false);
  const list = useRef<HTMLUListElement>(null);
  const sorted = useMemo(() => [...pending].sort(byCreated), [pending]);
  const shown = expanded ? sorted : sorted.slice(0, APPROVALS_SHOWN);
  const hidden = sorted.length - APPROVALS_SHOWN;
  let tone: "waiting" | "calm" | "undetermined" = "calm";
  if (sorted.length > 0) tone = "waiting";
  else if (pendingState !== "ready") tone = "undetermined";
  const Icon = tone === "waiting" ? ShieldAlert : tone === "calm" ? ShieldCheck : Shield;

  // After an answer given from inside a card, the focus goes to the card now in its place.
  const answer = async (request: ApprovalView, index: number, decision: string) => {
    const item = list.current?.children[index];
    const inside = item !== undefined && item.contains(document.activeElement);
    const result = await decide(request.id, decision);
    if (!inside || result === null) return;
    requestAnimationFrame(() => {
      const items = list.current?.children;
      const next = items === undefined || items.length === 0 ? undefined : (items[Math.min(index, items.length - 1)] as HTMLElement);
      const button = next?.querySelector<HTMLButtonElement>("button:not([disabled])");
      if (button) button.focus();
      else document.getElementById("approvals-title")?.focus();
    });
  };

  let body;
  if (sorted.length === 0 && pendingState === "loading") {
    body = <LoadingSkeletons label="Loading approval requests" count={2} height="6rem" className={styles.skeletons} />;
  } else if (sorted.length === 0 && pendingState === "error" && pendingError !== null) {
    body = (
      <ErrorState
        title="Approval requests couldn't load"
        code={errorCode(pendingError)}
        body={pendingError.message}
        actions={<Button onClick={() => void refreshPending()}>Try again</Button>}
      />
    );
  } else if (sorted.length === 0) {
    body = <p className={styles.muted}>Nothing is waiting for your approval.</p>;
  } else {
    body = (
      <>
        {pendingState === "error" && pendingError !== null && (
          <p className={styles.refreshError}>
            Couldn't refresh: {pendingError.message}{" "}
            <Button size="sm" variant="ghost" onClick={() => void refreshPending()}>
              Try again
            </Button>
          </p>
        )}
        <ul ref={list} className={styles.approvals}>
          {shown.map((request, index) => (
            <li key={request.id}>
              <ApprovalCard request={request} onDecide={(_, decision) => answer(request, index, decision)} />
            </li>
          ))}
        </ul>
        {hidden > 0 && (
          <Button size="sm" variant="ghost" onClick={() => setExpanded((v) => !v)}>
            {expanded ? "Show fewer" : `Show ${hidden} more`}
          </Button>
        )}
      </>
    );
  }
  return (
    <div className={styles.approvalsSection} data-tone={tone}>
      <Section
        id="approvals"
        title={
          <span className={styles.sectionTitle}>
            <Icon aria-hidden="true" />
            Needs approval
            {sorted.length > 0 && <Badge tone="waiting">{sorted.length}</Badge>}
          </span>
        }
      >
        {body}
      </Section>
    </div>
  );
}

function Constellation() {
  return (
    <svg viewBox="0 0 120 64" width="120" height="64" className={styles.constellation}>
      <path d="M10 50 L38 22 L64 38 L92 12 L112 30" fill="none" stroke="currentColor" strokeWidth="1" opacity="0.5" />
      {[
        [10, 50],
        [38, 22],
        [64, 38],
        [92, 12],
        [112, 30],
      ].map(([x, y]) => (
        <circle key={`${x}-${y}`} cx={x} cy={y} r="3" fill="currentColor" />
      ))}
    </svg>
  );
}

const GROUPS: [StatusGroup, string][] = [
  ["attention", "Needs you"],
  ["working", "Working"],
  ["waiting", "Blocked"],
  ["idle", "Idle and paused"],
];

function ThreadRows({ threads, now, outcome = false }: { threads: readonly ThreadView[]; now: number; outcome?: boolean }) {
  const { pendingActions, runAction } = useDashboardData();
  return (
    <ul className={styles.threadRows}>
      {threads.map((t) => (
        <ThreadRow key={t.id} thread={t} now={now} outcome={outcome} pending={pendingActions.get(t.id) ?? null} runAction={runAction} />
      ))}
    </ul>
  );
}

function DashboardThreads({ loader, now }: { loader: ResourceLoader<ThreadView[]>; now: number }) {
  const { navigate } = useNavigation();
  const state = loader.state;
  let body;
  let description;
  if (state.kind === "unavailable") {
    body = (
      <EmptyState
        art={<Constellation />}
        title="Threads arrive with provider support"
        body={
          <>
            <p>
              When Claude Code, Codex or Gemini CLI run in your projects, each thread appears here with its provider, model, current
              activity and status, and any approval it's waiting on appears above it.
            </p>
            <p>This build doesn't run threads yet, so there's nothing to show.</p>
          </>
        }
      />
    );
  } else if (state.kind === "loading") {
    body = <LoadingSkeletons label="Loading threads" count={4} height="3.5rem" className={styles.skeletons} />;
  } else if (state.kind === "error") {
    body = (
      <ErrorState
        title="Threads couldn't load"
        code={errorCode(state.error)}
        body={state.error.message}
        actions={<Button onClick={loader.reload}>Try again</Button>}
      />
    );
  } else {
    if (state.error !== null) {
      description = (
        <>
          Couldn't refresh: {state.error.message}{" "}
          <Button size="sm" variant="ghost" onClick={loader.reload}>
            Try again
          </Button>
        </>
      );
    }
    const open = sortOpenThreads(state.data);
    body =
      open.length === 0 ? (
        <EmptyState
          art={<Constellation />}
          title="No active threads"
          body="Start a new thread from Threads. While it works, it shows here with its provider, current activity, status and anything it needs from you."
          actions={<Button onClick={() => navigate("threads")}>Go to Threads</Button>}
        />
      ) : (
        GROUPS.map(([group, title]) => {
          const members = open.filter((t) => statusInfo(t.status).group === group);
          if (members.length === 0) return null;
          return (
            <div key={group} className={styles.threadGroup} data-group={group}>
              <h3 className={styles.groupHeading}>
                {title} <span className={styles.muted}>{members.length}</span>
              </h3>
              <ThreadRows threads={members} now={now} />
            </div>
          );
        })
      );
  }
  return (
    <Section id="threads" title="Threads" description={description}>
      {body}
    </Section>
  );
}

function RecentOutcomes({ threads, now }: { threads: readonly ThreadView[]; now: number }) {
  const recent = recentOutcomes(threads);
  if (recent.length === 0) return null;
  return (
    <Section id="recent" title="Recent completions and failures">
      <ThreadRows threads={recent} now={now} outcome />
    </Section>
  );
}

function DashboardAnnouncer() {
  const { polite } = useDashboardData();
  return (
    <>
      <div className="visually-hidden" aria-live="assertive" />
      <div className="visually-hidden" aria-live="polite" data-announcer="polite">
        {polite !== null && <span key={polite.n}>{polite.text}</span>}
      </div>
    </>
  );
}

export function DashboardPage() {
  const { threads, terminals } = useDashboardData();
  const { pending, pendingState } = usePermissions();
  const now = useClock();
  const ready = threads.state.kind === "ready" ? threads.state.data : null;
  const summary = useMemo(() => {
    if (ready === null) return null;
    const running = terminals.state.kind === "ready" ? terminals.state.data : [];
    return summarize(ready, pendingState === "loading" ? 0 : pending.length, running);
  }, [ready, terminals.state, pending, pendingState]);
  const showStrip = threads.state.kind !== "unavailable" && threads.state.kind !== "error";
  return (
    <Page title="Dashboard" description={summarySentence(summary)}>
      {showStrip && (
        <SummaryStrip summary={summary} loading={threads.state.kind === "loading"} withTerminals={terminals.state.kind !== "unavailable"} />
      )}
      <div className={styles.layout}>
        <div className={styles.mainColumn}>
          <DashboardApprovals />
          <DashboardThreads loader={threads} now={now} />
          {ready !== null && <RecentOutcomes threads={ready} now={now} />}
        </div>
        <div className={styles.activityColumn}>
          <ActivitySection />
        </div>
        <aside className={styles.aside} aria-label="Runtime health">
          <RuntimeCard />
          <TerminalsCard now={now} />
        </aside>
      </div>
      <DashboardAnnouncer />
    </Page>
  );
}

export function Dashboard() {
  return (
    <DashboardDataProvider>
      <DashboardPage />
    </DashboardDataProvider>
  );
}
