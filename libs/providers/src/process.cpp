// The parts of the process plumbing that need no operating system: errors, lines, the tail.

#include "zephalt/providers/process.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zephalt/core/redact.hpp"
#include "zephalt/core/utf8.hpp"

namespace zephalt::providers {
namespace {
constexpr std::size_t kLineJumpBytes = 1'048'576;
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

bool LineChannel::send(OutputLine line) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return false;
    was_empty = queue_.empty();
    queue_.push_back(std::move(line));
  }
  // The receiver only ever waits on an empty queue.
  if (was_empty) ready_.notify_one();
  return true;
}

bool LineChannel::send_all(std::vector<OutputLine>& lines) {
  if (lines.empty()) return true;
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) {
      lines.clear();
      return false;
    }
    was_empty = queue_.empty();
    for (OutputLine& line : lines) queue_.push_back(std::move(line));
  }
  lines.clear();
  if (was_empty) ready_.notify_one();
  return true;
}

OutputLine LineChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty(); });
  OutputLine line = std::move(queue_.front());
  queue_.pop_front();
  return line;
}

std::optional<OutputLine> LineChannel::receive_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, duration, [this] { return !queue_.empty(); })) return std::nullopt;
  OutputLine line = std::move(queue_.front());
  queue_.pop_front();
  return line;
}

void LineChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
}

bool LineSplitter::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t take =
        found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
    if (too_long_) {
      skipped_ += take;
      keep_tail(bytes.substr(0, take));
    } else if (line_.size() + take > kMaxLineBytes) {
      skipped_ = line_.size() + take;
      head_ = line_.substr(0, kLineEdgeBytes);
      head_.append(bytes.data(), std::min(take, kLineEdgeBytes - head_.size()));
      tail_.clear();
      keep_tail(line_);
      keep_tail(bytes.substr(0, take));
      std::string().swap(line_);  // a line that is too long is not kept at all
      too_long_ = true;
    } else {
      // Past 1 MiB the buffer goes straight to the line limit: no further copy of a long line, so
      // the longest line costs about its own size (untouched room stays virtual).
      if (line_.size() + take > line_.capacity() && line_.size() + take > kLineJumpBytes) line_.reserve(kMaxLineBytes);
      line_.append(bytes.data(), take);
    }
    if (found == nullptr) break;
    if (!emit_line(sink)) return false;
    bytes.remove_prefix(take + 1);
  }
  return true;
}

bool LineSplitter::finish(const Sink& sink) {
  if (too_long_ || !line_.empty()) return emit_line(sink);
  return true;
}

void LineSplitter::keep_tail(std::string_view bytes) {
  if (bytes.size() >= kLineEdgeBytes) {
    tail_.assign(bytes.substr(bytes.size() - kLineEdgeBytes));
    return;
  }
  tail_.append(bytes);
  if (tail_.size() > kLineEdgeBytes) tail_.erase(0, tail_.size() - kLineEdgeBytes);
}

void LineSplitter::discard() noexcept {
  std::string().swap(line_);
  head_.clear();
  tail_.clear();
  too_long_ = false;
  skipped_ = 0;
}

bool LineSplitter::emit_line(const Sink& sink) {
  if (too_long_) {
    const std::uint64_t bytes = skipped_;
    too_long_ = false;
    skipped_ = 0;
    return sink(OutputLine{OutputLine::TooLong{bytes, std::exchange(head_, {}), std::exchange(tail_, {})}});
  }
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  core::make_valid_utf8(line_);
  std::string text = std::move(line_);
  line_ = std::string();
  return sink(OutputLine{OutputLine::Line{std::move(text)}});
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
