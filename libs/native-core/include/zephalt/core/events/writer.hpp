#pragma once
// The order every writer follows, with the connection lock already held by the caller:
// begin a transaction, write the rows and append the events (keeping their envelopes in append
// order), commit, then publish each envelope in append order. When anything before or at the
// commit fails, the transaction is rolled back and nothing is published.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zephalt/core/db.hpp"
#include "zephalt/core/events/bus.hpp"
#include "zephalt/core/events/store.hpp"

namespace zephalt::core::events {

// The events a writer appends inside its transaction, kept for publishing after the commit.
class EventBatch {
 public:
  explicit EventBatch(Connection& conn) noexcept : conn_(&conn) {}
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;
  ~EventBatch();

  [[nodiscard]] Connection& connection() const noexcept { return *conn_; }

  // EventStore::append on the batch's connection; the event is kept for publishing.
  [[nodiscard]] Status append(NewEvent event);
  [[nodiscard]] Status append_for_workspace(std::string_view workspace_id, EventPayload payload);

  // Publishes every kept event on the bus, in append order, each as the envelope its append gave.
  void publish(EventBus& bus) const;

 private:
  void keep(const EventEnvelope& envelope);

  // One block of packed records: `size` bytes written of `capacity`.
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };

  Connection* conn_;
  // The kept events as packed records (the envelope's fields and the payload's members; a text the
  // record before holds in the same place is not repeated), in blocks that never grow once
  // allocated. A subscriber takes one envelope at a time, so each is built again only while it is
  // published: a batch holds a small part of what its envelopes would, and nothing is moved after
  // it is kept. Blocks of the usual size go back to a small shared pool when the batch ends.
  std::vector<Block> blocks_;
  // The texts of the last record kept (views into blocks_) and its sequence number; next_slots_
  // is where the record being kept lists its own.
  std::vector<std::optional<std::string_view>> last_slots_;
  std::vector<std::optional<std::string_view>> next_slots_;
  std::int64_t last_seq_ = 0;
};

// Runs `body(batch)` (giving a Result or Status) inside one transaction and, once it committed,
// publishes the appended events on the bus in append order. The caller holds the connection lock
// for the whole call, so subscribers see events in sequence order.
template <typename F>
auto write_transaction(Connection& conn, EventBus& bus, F&& body) -> std::invoke_result_t<F&, EventBatch&> {
  using R = std::invoke_result_t<F&, EventBatch&>;
  auto tx = Transaction::begin(conn);
  if (!tx) return R(std::unexpect, std::move(tx).error());
  EventBatch batch(conn);
  R result = body(batch);
  if (!result) return result;  // the guard rolls back
  if (auto committed = tx->commit(); !committed) return R(std::unexpect, std::move(committed).error());
  batch.publish(bus);
  return result;
}

}  // namespace zephalt::core::events
