#pragma once
// The append-only `events` table: appending a recorded event and paging the history back, newest first.
//
// Every operation works on the one connection of the core runtime, whose lock the caller holds.
// `append` never begins or ends a transaction: it runs inside the caller's own transaction (or in
// autocommit when the caller opened none), and publishing the envelope is the caller's business,
// after the commit and still under the lock (see EventBus).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/core/db.hpp"
#include "zephalt/core/events/decode.hpp"
#include "zephalt/core/events/envelope.hpp"

namespace zephalt::core::events {

inline constexpr std::uint32_t kMaxPageSize = 500;

class EventStore {
 public:
  // Writes the event as one row and gives its envelope: a new identifier, the time of recording,
  // version 1 (an unrecognized payload's own version), the sequence number SQLite assigned.
  // The stored payload text is compact JSON with the members of every object in ascending key order.
  // Errors: "serialization_failed" when the payload cannot be written as JSON (nothing is written);
  // the converted SQLite error otherwise (the caller rolls its transaction back).
  [[nodiscard]] static Result<EventEnvelope> append(Connection& conn, NewEvent event);

  // append with a correlation holding only the workspace id, source core.
  [[nodiscard]] static Result<EventEnvelope> append_for_workspace(Connection& conn, std::string_view workspace_id,
                                                                  EventPayload payload);

  // At most `limit` (1 to 500) events with a sequence number below `before_seq` (all when absent),
  // highest first. A row that cannot be mapped (a column of the wrong type, a version outside
  // 0..4294967295) pages through as unrecognized with its stored type and the version clamped,
  // and is logged once at WARN; it never fails the page.
  // Errors: "invalid_page_size"; the converted SQLite error.
  [[nodiscard]] static Result<std::vector<EventEnvelope>> recent(Connection& conn, std::uint32_t limit,
                                                                 std::optional<std::int64_t> before_seq);

  // See decode.hpp.
  [[nodiscard]] static EventPayload decode_payload(std::string_view type, std::uint32_t version,
                                                   std::string_view payload) {
    return events::decode_payload(type, version, payload);
  }
};

// Maps the current row of the page query (seq, id, type, version, occurred_at, source,
// workspace_id, thread_id, mission_id, provider_id, request_id, payload) to an envelope. Never
// fails: a row that breaks the table's types becomes unrecognized (see EventStore::recent).
[[nodiscard]] EventEnvelope event_from_row(const Statement& stmt);

// "invalid_page_size" (Validation): "Page size must be between 1 and 500."
[[nodiscard]] ZepError invalid_page_size_error();

}  // namespace zephalt::core::events
