/*
 * Holds the SQL that renumbers stored messages and tool calls into one sequence, run as version 6.
 * It first maps each row to its earliest event, then builds a table from old to new numbers, and
 * uses that table to move the read marks, the counters and finally the rows. The read marks and
 * counters must be handled before the unchanged entries are deleted from the table, since both
 * need the full mapping.
 */
#include "migration_texts.hpp"

namespace zephalt::core::migrations {

// Say one thread has message 1 at event 10, tool call 1 at event 12 and message 2 at event 15.
// They become 1, 2 and 3: message 1 stays put, message 2 goes to -3 and then 3, and a read mark of
// 2 becomes 3. The running MAX gives a row without an event the value of the row before it, or 0
// if there is none, which sorts it first; ties fall back to kind, then old seq. The two-argument
// MAX on sqlite_sequence means a counter is never lowered.
const std::string_view k0006RecordOrder =
    R"sql(-- Zephalt schema version 6: one record order for the messages and tool calls stored before it.
-- A released migration is never edited; every later change is a new migration with the next number.
--
-- A thread's messages and tool calls are shown by their seq, which both tables now take from one
-- counter. Rows stored before that carry each table's own counter, so those two numberings say
-- nothing about each other. Every message and tool call was stored in one transaction with its
-- event ("agent.message" naming it by messageId, "tool.requested" by toolCallId), and the event
-- log's seq is the order those transactions committed in. Every row is numbered again, from 1, in
-- that order; rows stored with the shared counter keep their order among themselves. A row whose
-- event is missing keeps its place after the row before it in its own table. Each thread's read
-- mark moves with the message it names, and both tables' counters continue from the highest number.

CREATE TEMP TABLE record_events (
    kind INTEGER NOT NULL,
    row_id TEXT NOT NULL,
    event_seq INTEGER NOT NULL,
    PRIMARY KEY (kind, row_id)
) WITHOUT ROWID;

INSERT INTO record_events (kind, row_id, event_seq)
    SELECT 0, json_extract(payload, '$.messageId') AS row_id, MIN(seq) FROM events
    WHERE type = 'agent.message' AND row_id IS NOT NULL GROUP BY row_id
    UNION ALL
    SELECT 1, json_extract(payload, '$.toolCallId') AS row_id, MIN(seq) FROM events
    WHERE type = 'tool.requested' AND row_id IS NOT NULL GROUP BY row_id;

CREATE TEMP TABLE record_order (
    kind INTEGER NOT NULL,
    old_seq INTEGER NOT NULL,
    thread_id TEXT NOT NULL,
    new_seq INTEGER NOT NULL,
    PRIMARY KEY (kind, old_seq)
) WITHOUT ROWID;

INSERT INTO record_order (kind, old_seq, thread_id, new_seq)
    SELECT kind, seq, thread_id, ROW_NUMBER() OVER (ORDER BY happened, kind, seq)
    FROM (
        SELECT kind, seq, thread_id,
               COALESCE(MAX(event_seq) OVER (PARTITION BY thread_id, kind ORDER BY seq
                                             ROWS UNBOUNDED PRECEDING), 0) AS happened
        FROM (
            SELECT 0 AS kind, m.seq, m.thread_id, e.event_seq FROM thread_messages m
                LEFT JOIN record_events e ON e.kind = 0 AND e.row_id = m.id
            UNION ALL
            SELECT 1, t.seq, t.thread_id, e.event_seq FROM tool_calls t
                LEFT JOIN record_events e ON e.kind = 1 AND e.row_id = t.id
        )
    );

CREATE INDEX temp.record_order_thread_idx ON record_order (thread_id, kind, old_seq);

UPDATE threads SET last_read_seq = COALESCE(
    (SELECT MAX(o.new_seq) FROM record_order o
     WHERE o.thread_id = threads.id AND o.kind = 0 AND o.old_seq <= threads.last_read_seq), 0)
WHERE last_read_seq > 0;

UPDATE sqlite_sequence SET seq = MAX(seq, (SELECT COALESCE(MAX(new_seq), 0) FROM record_order))
WHERE name IN ('thread_messages', 'tool_calls');

-- Only the rows whose number changes move, through negative numbers, so that no row takes a
-- number another still holds.
DELETE FROM record_order WHERE new_seq = old_seq;
UPDATE thread_messages SET seq = -(SELECT new_seq FROM record_order WHERE kind = 0 AND old_seq = thread_messages.seq)
WHERE seq IN (SELECT old_seq FROM record_order WHERE kind = 0);
UPDATE thread_messages SET seq = -seq WHERE seq < 0;
UPDATE tool_calls SET seq = -(SELECT new_seq FROM record_order WHERE kind = 1 AND old_seq = tool_calls.seq)
WHERE seq IN (SELECT old_seq FROM record_order WHERE kind = 1);
UPDATE tool_calls SET seq = -seq WHERE seq < 0;

DROP TABLE temp.record_order;
DROP TABLE temp.record_events;
)sql";

}  // namespace zephalt::core::migrations
