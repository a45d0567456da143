// The parts of the process plumbing that need no operating system: errors, lines, the tail.

#include "zephalt/providers/process.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "zephalt/base/log.hpp"
#include "zephalt/base/redact.hpp"
#include "zephalt/base/utf8.hpp"

namespace zephalt::providers {
namespace {
constexpr std::string_view kProcessLogTarget = "zephalt_providers::process";
constexpr std::size_t kLineJumpBytes = 1'048'576;
// An ordinary block: the start of a line and one read.
constexpr std::size_t kBlockBytes = 2 * kStdoutReadBuffer;
// Cut blocks kept for the splitter's next reads: a consumer that falls behind for a moment gets
// several blocks queued at once, and without them each would be allocated afresh (and its memory
// faulted in while the read lands) and freed again once cut.
constexpr std::size_t kSpareBlocks = 8;
// Blocks of the ordinary size go back to the splitter once cut; longer ones are let go.
bool reusable(const std::string& block) noexcept {
  return block.capacity() >= kBlockBytes && block.capacity() < kLineJumpBytes;
}
}  // namespace

std::string short_duration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text + "s";
}

std::string ProcessError::display() const {
  switch (kind_) {
    case ProcessErrorKind::Spawn:
      return "the program could not be started: " + std::string(std::strerror(errnum_));
    case ProcessErrorKind::TimedOut:
      return "the program did not finish within " + short_duration(waited_);
    case ProcessErrorKind::Wait:
      return "waiting for the program failed: " + std::string(std::strerror(errnum_));
    case ProcessErrorKind::Write:
      return "writing to the program failed: " + std::string(std::strerror(errnum_));
    case ProcessErrorKind::InputClosed:
      return "the program's input is closed";
  }
  return {};
}

namespace {
// What an item holds in memory: its place in the queue and its buffers.
std::size_t item_bytes(const OutputLine& line) noexcept {
  std::size_t bytes = 0;
  if (const auto* text = std::get_if<OutputLine::Line>(&line.value)) bytes = text->text.capacity();
  if (const auto* too_long = std::get_if<OutputLine::TooLong>(&line.value)) {
    bytes = too_long->head.capacity() + too_long->tail.capacity();
  }
  return sizeof(OutputLine) + bytes;
}
}  // namespace

bool LineChannel::wait_for_room(std::unique_lock<std::mutex>& lock, std::size_t bytes) {
  // Released by the receiver taking an item or closing; one item always fits an empty channel, so
  // a line longer than the bound still goes through.
  const auto fits = [&] { return receiver_closed_ || bytes_ == 0 || bytes_ + bytes <= byte_limit_; };
  if (fits()) return !receiver_closed_;
  if (core::log::enabled(core::log::Level::Debug, kProcessLogTarget)) {
    // From here the reader reads nothing more until the receiver takes: the child waits on its pipe.
    const std::size_t held = bytes_;
    lock.unlock();
    core::log::debug(kProcessLogTarget, "provider.output_waits",
                     {{"held_bytes", held}, {"next_bytes", bytes}, {"limit_bytes", byte_limit_}});
    lock.lock();
  }
  room_.wait(lock, fits);
  return !receiver_closed_;
}

void LineChannel::push(std::unique_lock<std::mutex>& lock, Item item) {
  const bool was_empty = queue_.empty();
  bytes_ += item.bytes;
  queue_.push_back(std::move(item));
  lock.unlock();
  // The receiver only ever waits on an empty queue.
  if (was_empty) ready_.notify_one();
}

bool LineChannel::send(OutputLine line) {
  const std::size_t bytes = item_bytes(line);
  std::unique_lock lock(mutex_);
  if (!wait_for_room(lock, bytes)) return false;
  push(lock, Item{std::move(line), bytes});
  return true;
}

bool LineChannel::send_block(std::string& block) {
  const std::size_t bytes = sizeof(OutputLine) + block.capacity();
  std::unique_lock lock(mutex_);
  if (!wait_for_room(lock, bytes)) return false;
  std::string sent = std::exchange(block, std::string());
  if (!spares_.empty()) {
    block = std::move(spares_.back());
    spares_.pop_back();
  }
  push(lock, Item{std::move(sent), bytes});
  return true;
}

std::optional<OutputLine> LineChannel::next_in_block() {
  if (cut_at_ >= block_.size()) return std::nullopt;
  const char* start = block_.data() + cut_at_;
  const std::size_t length =
      static_cast<std::size_t>(static_cast<const char*>(std::memchr(start, '\n', block_.size() - cut_at_)) - start);
  std::string text;
  if (cut_at_ == 0 && length >= block_.capacity() / 2) {
    // A long first line keeps the block's buffer (at most twice its size) instead of being copied;
    // the lines after it, which came in one read, move to a block of their own.
    std::string rest(block_, length + 1);
    block_.resize(length);
    text = std::exchange(block_, std::move(rest));
  } else {
    text.assign(start, length);
    cut_at_ += length + 1;
  }
  if (cut_at_ >= block_.size()) {
    // A cut block of the ordinary size waits to go back to the splitter; any other goes now.
    if (reusable(block_)) {
      block_.clear();
    } else {
      std::string().swap(block_);
    }
    cut_at_ = 0;
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  core::make_valid_utf8(text);
  return OutputLine{OutputLine::Line{std::move(text)}};
}

OutputLine LineChannel::take_front(std::unique_lock<std::mutex>& lock) {
  Item item = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= item.bytes;
  room_.notify_one();
  if (auto* line = std::get_if<OutputLine>(&item.value)) return std::move(*line);
  // The block cut last (empty now) goes back for the splitter's next read.
  std::string cut = std::exchange(block_, std::move(std::get<std::string>(item.value)));
  if (reusable(cut) && spares_.size() < kSpareBlocks) spares_.push_back(std::move(cut));
  lock.unlock();
  cut_at_ = 0;
  return *next_in_block();  // a block holds at least one line
}

OutputLine LineChannel::receive() {
  if (auto line = next_in_block()) return std::move(*line);
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty(); });
  return take_front(lock);
}

std::optional<OutputLine> LineChannel::receive_for(std::chrono::milliseconds duration) {
  if (auto line = next_in_block()) return line;
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, duration, [this] { return !queue_.empty(); })) return std::nullopt;
  return take_front(lock);
}

void LineChannel::close_receiver() {
  std::string().swap(block_);
  cut_at_ = 0;
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    queue_.clear();
    bytes_ = 0;
    std::vector<std::string>().swap(spares_);
  }
  room_.notify_all();
}

std::span<char> LineSplitter::room() {
  if (block_.capacity() - filled_ < kStdoutReadBuffer) {
    // A line that outgrows one read goes to 1 MiB, then straight to the line limit: a long line is
    // copied at most twice on its way (1 MiB at most), and untouched room stays virtual.
    if (filled_ < kStdoutReadBuffer) {
      block_.reserve(kBlockBytes);
    } else {
      block_.reserve((filled_ < kLineJumpBytes ? kLineJumpBytes : kMaxLineBytes) + kStdoutReadBuffer);
    }
  }
  // The room's bytes are only ever looked at once a read has filled them (commit).
  block_.resize_and_overwrite(filled_ + kStdoutReadBuffer, [](char*, std::size_t size) { return size; });
  return {block_.data() + filled_, kStdoutReadBuffer};
}

bool LineSplitter::commit(std::size_t count, LineChannel& channel) {
  std::size_t from = filled_;  // the bytes before it hold no line feed
  filled_ += count;
  block_.resize(filled_);
  if (too_long_) {
    // Skipping: the block holds only what this read brought.
    const void* found = std::memchr(block_.data(), '\n', filled_);
    const std::size_t take =
        found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - block_.data()) : filled_;
    skipped_ += take;
    keep_tail(std::string_view(block_).substr(0, take));
    if (found == nullptr) {
      block_.clear();
      filled_ = 0;
      return true;
    }
    block_.erase(0, take + 1);
    filled_ = block_.size();
    from = 0;
    if (!end_too_long(skipped_, channel)) return false;
  }
  // Only the first line can be long: the lines after it all came in this read.
  const void* found = std::memchr(block_.data() + from, '\n', filled_ - from);
  if (found == nullptr) {
    if (filled_ > kMaxLineBytes) {
      head_.assign(block_, 0, kLineEdgeBytes);
      tail_.clear();
      keep_tail(block_);
      skipped_ = filled_;
      std::string().swap(block_);  // a line that is too long is not kept at all
      filled_ = 0;
      too_long_ = true;
    }
    return true;
  }
  const auto first = static_cast<std::size_t>(static_cast<const char*>(found) - block_.data());
  if (first > kMaxLineBytes) {
    head_.assign(block_, 0, kLineEdgeBytes);
    tail_.assign(block_, first - kLineEdgeBytes, kLineEdgeBytes);
    std::string rest = std::exchange(spare_, std::string());
    rest.clear();
    rest.reserve(kBlockBytes);
    rest.append(block_, first + 1);
    block_ = std::move(rest);
    filled_ = block_.size();
    if (!end_too_long(first, channel)) return false;
    if (std::memchr(block_.data(), '\n', filled_) == nullptr) return true;
  }
  // The whole lines go on as one block; the start of the next line stays.
  const std::size_t whole =
      static_cast<std::size_t>(static_cast<const char*>(::memrchr(block_.data(), '\n', filled_)) - block_.data()) + 1;
  std::string rest = std::exchange(spare_, std::string());
  rest.clear();
  rest.reserve(kBlockBytes);
  rest.append(block_, whole);
  block_.resize(whole);
  filled_ = rest.size();
  spare_ = std::exchange(block_, std::move(rest));
  return channel.send_block(spare_);
}

bool LineSplitter::finish(LineChannel& channel) {
  block_.resize(filled_);
  if (too_long_) return end_too_long(skipped_, channel);
  if (filled_ == 0) return true;
  // A last line without line feed goes on as if it had one.
  block_ += '\n';
  filled_ = 0;
  return channel.send_block(block_);
}

void LineSplitter::discard() noexcept {
  std::string().swap(block_);
  std::string().swap(spare_);
  filled_ = 0;
  head_.clear();
  tail_.clear();
  too_long_ = false;
  skipped_ = 0;
}

bool LineSplitter::end_too_long(std::size_t bytes, LineChannel& channel) {
  too_long_ = false;
  skipped_ = 0;
  return channel.send(OutputLine{OutputLine::TooLong{bytes, std::exchange(head_, {}), std::exchange(tail_, {})}});
}

void LineSplitter::keep_tail(std::string_view bytes) {
  if (bytes.size() >= kLineEdgeBytes) {
    tail_.assign(bytes.substr(bytes.size() - kLineEdgeBytes));
    return;
  }
  tail_.append(bytes);
  if (tail_.size() > kLineEdgeBytes) tail_.erase(0, tail_.size() - kLineEdgeBytes);
}

void StderrTail::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (bytes.size() >= kStderrTailBytes) {
    ring_.assign(bytes.end() - static_cast<std::ptrdiff_t>(kStderrTailBytes), bytes.end());
    return;
  }
  ring_.insert(ring_.end(), bytes.begin(), bytes.end());
  if (ring_.size() > kStderrTailBytes) {
    ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_.size() - kStderrTailBytes));
  }
}

std::string StderrTail::bytes() const {
  std::lock_guard lock(mutex_);
  return std::string(ring_.begin(), ring_.end());
}

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool in_range(unsigned char c, unsigned char low, unsigned char high) noexcept { return c >= low && c <= high; }

// The C1 control at `i` (U+0080 to U+009F, two bytes in UTF-8), or -1.
int c1_at(std::string_view text, std::size_t i) noexcept {
  if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != 0xC2) return -1;
  const auto next = static_cast<unsigned char>(text[i + 1]);
  return in_range(next, 0x80, 0x9F) ? next : -1;
}

// Past a control sequence's parameters, intermediates and final byte, from `i`; a byte that
// cannot be part of it ends the sequence without being taken.
std::size_t skip_csi(std::string_view text, std::size_t i) noexcept {
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_range(c, 0x40, 0x7E)) return i + 1;
    if (!in_range(c, 0x20, 0x3F)) return i;
    ++i;
  }
  return i;
}

// Past a string sequence's body and its terminator (BEL, ESC and a backslash, or U+009C),
// from `i`; an unterminated one ends before the next line feed or escape sequence.
std::size_t skip_string(std::string_view text, std::size_t i) noexcept {
  while (i < text.size()) {
    const char c = text[i];
    if (c == kBel) return i + 1;
    if (c == '\n') return i;
    if (c == kEsc) return i + 1 < text.size() && text[i + 1] == '\\' ? i + 2 : i;  // another sequence begins
    if (c1_at(text, i) == 0x9C) return i + 2;
    ++i;
  }
  return i;
}

// Past the escape sequence whose ESC is at `i`.
std::size_t skip_escape(std::string_view text, std::size_t i) noexcept {
  ++i;
  if (i >= text.size()) return i;
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == '[') return skip_csi(text, i + 1);
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') return skip_string(text, i + 1);
  // Intermediates, then one final byte.
  while (i < text.size() && in_range(static_cast<unsigned char>(text[i]), 0x20, 0x2F)) ++i;
  if (i < text.size() && in_range(static_cast<unsigned char>(text[i]), 0x30, 0x7E)) ++i;
  return i;
}

}  // namespace

std::string strip_terminal_controls(std::string_view input) {
  const std::string repaired = core::to_valid_utf8(input);
  const std::string_view text = repaired;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == static_cast<unsigned char>(kEsc)) {
      i = skip_escape(text, i);
    } else if (const int c1 = c1_at(text, i); c1 >= 0) {
      i += 2;
      if (c1 == 0x9B) i = skip_csi(text, i);
      if (c1 == 0x9D || c1 == 0x90 || c1 == 0x98 || c1 == 0x9E || c1 == 0x9F) i = skip_string(text, i);
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string stderr_text(const StderrTail& tail) { return core::redact(strip_terminal_controls(tail.bytes())); }

}  // namespace zephalt::providers
