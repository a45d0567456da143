/*
 * Appends events to the events table and pages through them from newest to oldest. append turns
 * the payload into text, inserts the row and returns the envelope with the seq SQLite gave it.
 * recent maps rows through event_from_row, which tries a strict mapping and falls back to a
 * lenient one, so a single bad row does not fail a page.
 */
#include "zephalt/core/events/store.hpp"

#include <algorithm>
#include <limits>

#include <sqlite3.h>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/base/utf8.hpp"

namespace zephalt::core::events {
namespace {

constexpr std::string_view kEventStoreLogTarget = "zephalt_core::db";

// seq is left out: SQLite assigns it, and append reads it back. The placeholders ?1 to ?11 must
// match the value list in append.
constexpr std::string_view kInsertEventSql =
    "INSERT INTO events (id, type, version, occurred_at, source, workspace_id, thread_id, mission_id, "
    "provider_id, request_id, payload)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

#define ZEPHALT_EVENT_COLUMNS                                                                              \
  "SELECT seq, id, type, version, occurred_at, source, workspace_id, thread_id, mission_id, provider_id, " \
  "request_id, payload\n"                                                                                  \
  "             FROM events "
// Two texts rather than one "(?1 IS NULL OR seq < ?1)": with the cursor as a plain range SQLite seeks
// straight to it by rowid instead of scanning down from the newest row.
constexpr std::string_view kFirstPageSql = ZEPHALT_EVENT_COLUMNS "ORDER BY seq DESC LIMIT ?1";
// Here the cursor is ?1 and the limit ?2; in the first-page text the limit is ?1. recent binds
// accordingly.
constexpr std::string_view kPageBeforeSql = ZEPHALT_EVENT_COLUMNS "WHERE seq < ?1 ORDER BY seq DESC LIMIT ?2";
#undef ZEPHALT_EVENT_COLUMNS

// Result column numbers, from 0 for seq to 11 for payload, in the order of the SELECT list above;
// a column added there must be added here at the same place.
enum Column : int {
  kSeq,
  kId,
  kType,
  kVersion,
  kOccurredAt,
  kSource,
  kWorkspaceId,
  kThreadId,
  kMissionId,
  kProviderId,
  kRequestId,
  kPayload,
};

// A text column of a row, repaired to UTF-8: the row may have been written by anyone, and what
// is read here goes to the page as JSON.
Result<std::string> text_column(const Row& row, int column) {
  std::string text = ZEP_TRY(row.text(column));
  make_valid_utf8(text);
  return text;
}
Result<std::optional<std::string>> optional_text_column(const Row& row, int column) {
  std::optional<std::string> text = ZEP_TRY(row.optional_text(column));
  if (text) make_valid_utf8(*text);
  return text;
}

// The row as the table's types promise it; fails on the first column that breaks the promise.
Result<EventEnvelope> strict_event_from_row(const Row& row) {
  const std::int64_t seq = ZEP_TRY(row.int64(kSeq));
  std::string id = ZEP_TRY(text_column(row, kId));
  std::string type = ZEP_TRY(text_column(row, kType));
  const std::int64_t version = ZEP_TRY(row.int64(kVersion));
  // Checked before the cast to 32 bits, which would turn 4294967297 into 1, the version
  // decode_payload accepts.
  if (version < 0 || version > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return fail(database_error("events.version out of range"));
  }
  std::string occurred_at = ZEP_TRY(text_column(row, kOccurredAt));
  // Not repaired, since only the parsed enumeration value goes into the envelope.
  const std::string source = ZEP_TRY(row.text(kSource));
  EventCorrelation correlation{
      ZEP_TRY(optional_text_column(row, kWorkspaceId)), ZEP_TRY(optional_text_column(row, kThreadId)),
      ZEP_TRY(optional_text_column(row, kMissionId)),   ZEP_TRY(optional_text_column(row, kProviderId)),
      ZEP_TRY(optional_text_column(row, kRequestId)),
  };
  // A payload that decode_payload cannot read is no failure of the row: it gives an Unrecognized
  // event, without the lenient mapping or its warning.
  const std::string payload = ZEP_TRY(row.text(kPayload));
  const auto stored_version = static_cast<std::uint32_t>(version);
  return EventEnvelope{std::move(id),
                       seq,
                       stored_version,
                       std::move(occurred_at),
                       parse_event_source(source),
                       std::move(correlation),
                       decode_payload(type, stored_version, payload)};
}

// Whatever the column holds, as text (numbers in SQLite's own rendering, bytes repaired to
// UTF-8); NULL gives nothing.
std::optional<std::string> lenient_text(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  // The text call comes first: it may convert the value, and sqlite3_column_bytes then gives the
  // length of the converted UTF-8.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  return bytes == nullptr ? std::string() : to_valid_utf8(std::string_view(bytes, static_cast<std::size_t>(size)));
}

// A row that cannot be mapped as stored keeps its place in the history as an unrecognized event
// with its stored type and its version clamped into range.
EventEnvelope lenient_event_from_row(sqlite3_stmt* stmt) {
  const std::int64_t seq = sqlite3_column_int64(stmt, kSeq);
  std::string type = lenient_text(stmt, kType).value_or("");
  std::uint32_t version = 0;
  // NULL gives 0. Otherwise -3 becomes 0 and 5000000000 becomes 4294967295.
  if (sqlite3_column_type(stmt, kVersion) != SQLITE_NULL) {
    const std::int64_t stored = sqlite3_column_int64(stmt, kVersion);
    version = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(stored, 0, std::int64_t{std::numeric_limits<std::uint32_t>::max()}));
  }
  return EventEnvelope{
      lenient_text(stmt, kId).value_or(""),
      seq,
      version,
      lenient_text(stmt, kOccurredAt).value_or(""),
      parse_event_source(lenient_text(stmt, kSource).value_or("")),
      EventCorrelation{lenient_text(stmt, kWorkspaceId), lenient_text(stmt, kThreadId), lenient_text(stmt, kMissionId),
                       lenient_text(stmt, kProviderId), lenient_text(stmt, kRequestId)},
      EventPayload(Unrecognized{std::move(type), version})};
}

}  // namespace

// The 500 in the text has to agree with kMaxPageSize, which recent checks.
ZepError invalid_page_size_error() {
  return ZepError(ErrorKind::Validation, "invalid_page_size", "Page size must be between 1 and 500.");
}

EventEnvelope event_from_row(const Statement& stmt) {
  auto strict = strict_event_from_row(stmt.row());
  if (strict) return std::move(*strict);
  EventEnvelope envelope = lenient_event_from_row(stmt.raw());
  // get_if cannot give null here, as lenient_event_from_row builds an Unrecognized payload in
  // every case.
  log::warn(kEventStoreLogTarget, "events.row_unreadable",
            {{"seq", envelope.seq},
             {"type", envelope.payload.get_if<Unrecognized>()->original_type},
             {"error", strict.error().full_text()}});
  return envelope;
}

Result<EventEnvelope> EventStore::append(Connection& conn, NewEvent event) {
  // Done before the insert, so a payload with text that is not UTF-8 fails without leaving a row.
  const std::string payload_text = ZEP_TRY(event.payload.storage_text());

  std::string id = new_id();
  std::string occurred_at = now_timestamp();
  const std::uint32_t version = event.payload.version();
  const std::string_view type = kind_name(event.payload.kind());
  // A reference into event, which is why the correlation is moved out only after the insert has
  // used it.
  const EventCorrelation& ids = event.correlation;

  ZEP_TRY(
      conn.execute(kInsertEventSql, {id, type, version, occurred_at, source_text(event.source), ids.workspace_id,
                                     ids.thread_id, ids.mission_id, ids.provider_id, ids.request_id, payload_text}));
  // Has to follow the insert directly on the same connection, as another insert would change the
  // value.
  const std::int64_t seq = conn.last_insert_rowid();
  return EventEnvelope{std::move(id),           seq,          version,
                       std::move(occurred_at),  event.source, std::move(event.correlation),
                       std::move(event.payload)};
}

// Sets only the workspace id; the other correlation ids stay absent and the source is Core.
Result<EventEnvelope> EventStore::append_for_workspace(Connection& conn, std::string_view workspace_id,
                                                       EventPayload payload) {
  EventCorrelation correlation;
  correlation.workspace_id = std::string(workspace_id);
  return append(conn, NewEvent{std::move(correlation), std::move(payload), EventSource::Core});
}

// With rows 1 to 5 and limit 2, no cursor gives 5 and 4, and before_seq 4 gives 3 and 2. The
// cursor itself is excluded, so the last seq of a page is the cursor for the next; an empty page
// means there is nothing older.
Result<std::vector<EventEnvelope>> EventStore::recent(Connection& conn, std::uint32_t limit,
                                                      std::optional<std::int64_t> before_seq) {
  if (limit < 1 || limit > kMaxPageSize) return fail(invalid_page_size_error());
  Statement stmt = ZEP_TRY(conn.prepare(before_seq ? kPageBeforeSql : kFirstPageSql));
  if (before_seq) {
    ZEP_TRY(stmt.bind({*before_seq, limit}));
  } else {
    ZEP_TRY(stmt.bind({limit}));
  }
  std::vector<EventEnvelope> page;
  page.reserve(limit);
  // A failing step ends the call with its error, and the rows read so far are dropped.
  while (ZEP_TRY(stmt.step())) {
    page.push_back(event_from_row(stmt));
  }
  return page;
}

}  // namespace zephalt::core::events
