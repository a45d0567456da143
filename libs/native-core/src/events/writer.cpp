#include "zephalt/core/events/writer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace zephalt::core::events {
namespace {

// A block holds this much unless one record needs more.
constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

// Blocks of kBlockSize that batches gave back, for the next batch to write into without asking the
// allocator (and the kernel) for fresh pages. The blocks are scratch: nothing in them is read after
// the batch that wrote them is gone. The pool holds no more than the last batch used, up to kMaxSpare,
// so memory follows the work rather than the largest batch ever written.
constexpr std::size_t kMaxSpare = 128;

class SpareBlocks {
 public:
  std::unique_ptr<char[]> take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        auto block = std::move(spare_.back());
        spare_.pop_back();
        return block;
      }
    }
    return std::unique_ptr<char[]>(new char[kBlockSize]);
  }
  // Keeps the given blocks (all of kBlockSize) and trims the pool to `used`, the count a batch used.
  void give(std::vector<std::unique_ptr<char[]>>& blocks, std::size_t used) {
    std::vector<std::unique_ptr<char[]>> dropped;
    {
      std::lock_guard lock(mutex_);
      const std::size_t keep = std::min(used, kMaxSpare);
      for (auto& block : blocks) {
        if (spare_.size() < keep) spare_.push_back(std::move(block));
      }
      while (spare_.size() > keep) {
        dropped.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    blocks.clear();  // what was not kept is freed outside the lock, with `dropped`
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> spare_;
};

SpareBlocks& spare_blocks() {
  static SpareBlocks* pool = new SpareBlocks;  // never destroyed: batches may end during exit
  return *pool;
}

// Where a packed record is written: a block with room for it, counted beforehand.
struct BlockWriter {
  char* at;
};

// How a text slot starts: the same text as the slot of the record before, no text (an absent
// optional), or the length of the text that follows plus kTextFollows.
constexpr std::uint64_t kSameAsBefore = 0;
constexpr std::uint64_t kNoText = 1;
constexpr std::uint64_t kTextFollows = 2;

// The texts of one record in the order they were packed (nullopt: absent). Views into the blocks,
// which never move their bytes.
using Slots = std::vector<std::optional<std::string_view>>;

// Writes a record's bytes into a block (Out = BlockWriter) or only counts them (Out = std::size_t).
// Numbers that are mostly small (the sequence number as the step from the record before, the
// version, lengths) are written in 7-bit groups; a text equal to the same slot of the record before
// (the correlation of a batch, a payload repeated) is one byte.
template <typename Out>
class Packer {
 public:
  // `slots` (cleared by the caller) receives the record's texts when writing into a block.
  Packer(Out& out, const Slots& before, std::int64_t seq_before, Slots* slots) noexcept
      : out_(&out), before_(&before), seq_before_(seq_before), slots_(slots) {}

  void bytes(const void* data, std::size_t size) {
    if constexpr (std::is_same_v<Out, std::size_t>) {
      *out_ += size;
    } else {
      std::memcpy(out_->at, data, size);
      out_->at += size;
    }
  }
  template <typename T>
  void plain(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&value, sizeof value);
  }
  void varint(std::uint64_t value) {
    char buffer[10];
    std::size_t n = 0;
    while (value >= 0x80) {
      buffer[n++] = static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    buffer[n++] = static_cast<char>(value);
    bytes(buffer, n);
  }
  void slot(std::optional<std::string_view> value) {
    const std::size_t index = index_++;
    if (value && index < before_->size() && (*before_)[index] == value) {
      varint(kSameAsBefore);
      keep_slot((*before_)[index]);
      return;
    }
    if (!value) {
      varint(kNoText);
      keep_slot(std::nullopt);
      return;
    }
    varint(value->size() + kTextFollows);
    if constexpr (!std::is_same_v<Out, std::size_t>) keep_slot(std::string_view(out_->at, value->size()));
    bytes(value->data(), value->size());
  }
  void keep_slot(std::optional<std::string_view> value) {
    if (slots_ != nullptr) slots_->push_back(value);
  }
  void optional_text(const std::optional<std::string>& value) {
    slot(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }

  template <typename T>
  void value(const T& member) {
    if constexpr (std::is_same_v<T, std::string>) {
      slot(std::string_view(member));
    } else if constexpr (std::is_same_v<T, OptionalText>) {
      optional_text(member);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
      plain(member);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<Scope>>) {
      varint(member.size());
      for (const auto& element : member) value(element);
    } else if constexpr (std::is_same_v<T, TobrenixIntelligence>) {
      plain(static_cast<std::uint8_t>(member.value.index()));
      if (const auto* provider = std::get_if<TobrenixIntelligence::Provider>(&member.value)) {
        slot(std::string_view(provider->provider_id));
      }
    } else {
      static_assert(sizeof(T) == 0, "no packed form for this member type");
    }
  }

  void envelope(const EventEnvelope& e) {
    varint(zigzag(e.seq - seq_before_));
    varint(e.version);
    plain(e.source);
    slot(std::string_view(e.id));
    slot(std::string_view(e.occurred_at));
    optional_text(e.correlation.workspace_id);
    optional_text(e.correlation.thread_id);
    optional_text(e.correlation.mission_id);
    optional_text(e.correlation.provider_id);
    optional_text(e.correlation.request_id);
    plain(static_cast<std::uint8_t>(e.payload.value().index()));
    std::visit(
        [&](const auto& payload) {
          std::apply([&](const auto&... m) { (value(payload.*(m.field)), ...); },
                     std::remove_cvref_t<decltype(payload)>::members());
        },
        e.payload.value());
  }

  static std::uint64_t zigzag(std::int64_t value) noexcept {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
  }

 private:
  Out* out_;
  const Slots* before_;
  std::int64_t seq_before_;
  Slots* slots_;
  std::size_t index_ = 0;
};

// Reads back what Packer wrote, in the same order.
class Unpacker {
 public:
  explicit Unpacker(const char* at) noexcept : at_(at) {}
  [[nodiscard]] const char* position() const noexcept { return at_; }
  void next_block(const char* at) noexcept { at_ = at; }

  template <typename T>
  T plain() {
    T value;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(*at_++);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }
  std::optional<std::string_view> slot() {
    const std::size_t index = slots_.size();
    const std::uint64_t head = varint();
    std::optional<std::string_view> value;
    if (head == kSameAsBefore) {
      value = before_[index];
    } else if (head != kNoText) {
      const auto size = static_cast<std::size_t>(head - kTextFollows);
      value = std::string_view(at_, size);
      at_ += size;
    }
    slots_.push_back(value);
    return value;
  }
  std::string text() { return std::string(*slot()); }
  std::optional<std::string> optional_text() {
    const auto value = slot();
    if (!value) return std::nullopt;
    return std::string(*value);
  }

  template <typename T>
  void value(T& member) {
    if constexpr (std::is_same_v<T, std::string>) {
      member = text();
    } else if constexpr (std::is_same_v<T, OptionalText>) {
      member = optional_text();
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
      member = plain<T>();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<Scope>>) {
      member.resize(static_cast<std::size_t>(varint()));
      for (auto& element : member) value(element);
    } else if constexpr (std::is_same_v<T, TobrenixIntelligence>) {
      if (plain<std::uint8_t>() == 0) {
        member.value = TobrenixIntelligence::Provider{text()};
      } else {
        member.value = TobrenixIntelligence::Local{};
      }
    } else {
      static_assert(sizeof(T) == 0, "no packed form for this member type");
    }
  }

  template <typename P>
  EventPayload payload() {
    P payload{};
    std::apply([&](const auto&... m) { (value(payload.*(m.field)), ...); }, P::members());
    return EventPayload(std::move(payload));
  }

  // The next record's envelope.
  EventEnvelope envelope();

 private:
  const char* at_;
  std::int64_t seq_ = 0;
  Slots before_;
  Slots slots_;
};

using PayloadUnpacker = EventPayload (*)(Unpacker&);
template <std::size_t... I>
constexpr std::array<PayloadUnpacker, kEventKindCount> payload_unpackers(std::index_sequence<I...>) {
  return {[](Unpacker& in) { return in.payload<std::variant_alternative_t<I, EventPayloadVariant>>(); }...};
}
constexpr auto kPayloadUnpackers = payload_unpackers(std::make_index_sequence<kEventKindCount>{});

EventEnvelope Unpacker::envelope() {
  const std::uint64_t step = varint();
  seq_ += static_cast<std::int64_t>((step >> 1) ^ (~(step & 1) + 1));
  const auto version = static_cast<std::uint32_t>(varint());
  const auto source = plain<EventSource>();
  std::string id = text();
  std::string occurred_at = text();
  EventCorrelation correlation{optional_text(), optional_text(), optional_text(), optional_text(), optional_text()};
  const std::size_t kind = plain<std::uint8_t>();
  EventEnvelope envelope{std::move(id),
                         seq_,
                         version,
                         std::move(occurred_at),
                         source,
                         std::move(correlation),
                         kPayloadUnpackers[kind](*this)};
  std::swap(before_, slots_);
  slots_.clear();
  return envelope;
}

}  // namespace

Status EventBatch::append(NewEvent event) {
  keep(ZEP_TRY(EventStore::append(*conn_, std::move(event))));
  return {};
}

Status EventBatch::append_for_workspace(std::string_view workspace_id, EventPayload payload) {
  keep(ZEP_TRY(EventStore::append_for_workspace(*conn_, workspace_id, std::move(payload))));
  return {};
}

EventBatch::~EventBatch() {
  std::vector<std::unique_ptr<char[]>> spare;
  spare.reserve(blocks_.size());
  for (auto& block : blocks_) {
    if (block.capacity == kBlockSize) spare.push_back(std::move(block.data));
  }
  if (!blocks_.empty()) spare_blocks().give(spare, blocks_.size());
}

void EventBatch::keep(const EventEnvelope& envelope) {
  std::size_t size = 0;
  Packer<std::size_t>(size, last_slots_, last_seq_, nullptr).envelope(envelope);
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < size) {
    if (size <= kBlockSize) {
      blocks_.push_back(Block{spare_blocks().take(), 0, kBlockSize});
    } else {
      blocks_.push_back(Block{std::unique_ptr<char[]>(new char[size]), 0, size});
    }
  }
  Block& block = blocks_.back();
  next_slots_.clear();
  BlockWriter out{block.data.get() + block.size};
  Packer<BlockWriter>(out, last_slots_, last_seq_, &next_slots_).envelope(envelope);
  block.size += size;
  std::swap(last_slots_, next_slots_);
  last_seq_ = envelope.seq;
}

void EventBatch::publish(EventBus& bus) const {
  Unpacker in(nullptr);
  for (const auto& block : blocks_) {
    in.next_block(block.data.get());
    const char* end = block.data.get() + block.size;
    while (in.position() != end) bus.publish(in.envelope());
  }
}

}  // namespace zephalt::core::events
