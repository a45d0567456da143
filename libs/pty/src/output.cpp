/*
 * Handles a terminal session's bytes and environment without calling the operating system. Output
 * enters through PtyOutput::accept, which deals with cursor-position queries, appends the
 * remaining bytes to the ring buffer and passes the chunk to the subscribers. Input goes the other
 * way through InputQueue, whose consumer blocks in pop until InputSender's release closes the
 * queue. The queue locks itself, while the ring and the subscribers rely on the caller's lock. The
 * environment functions at the end stand apart from this flow.
 */
#include <algorithm>
#include <cstring>
#include "zephalt/base/text.hpp"
#include "zephalt/base/utf8.hpp"

#include "zephalt/pty/detail/output.hpp"

namespace zephalt::pty::detail {

std::size_t count_cursor_queries(std::string_view chunk) noexcept {
  std::size_t count = 0;
  if (chunk.size() < kCursorQuery.size()) return 0;
  for (std::size_t at = chunk.find(kCursorQuery); at != std::string_view::npos;
       at = chunk.find(kCursorQuery, at + kCursorQuery.size())) {
    ++count;
  }
  return count;
}

std::string strip_cursor_queries(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  // End of the last query found; the text between two queries is copied in one piece.
  std::size_t from = 0;
  for (std::size_t at = chunk.find(kCursorQuery); at != std::string_view::npos; at = chunk.find(kCursorQuery, from)) {
    out.append(chunk.substr(from, at - from));
    from = at + kCursorQuery.size();
  }
  out.append(chunk.substr(from));
  return out;
}

// ---------------------------------------------------------------------------------------------

ScrollBack::ScrollBack() : buffer_(kInitialCapacity) {}

// Index 0 is the oldest byte. With head_ at 65530 in a buffer of 65536, index 10 wraps to slot 4.
char ScrollBack::at(std::size_t index) const noexcept { return buffer_[(head_ + index) % buffer_.size()]; }

void ScrollBack::grow(std::size_t needed) {
  // At least doubling keeps many small appends from copying the history each time.
  std::vector<char> larger(std::max(needed, buffer_.size() * 2));
  // The bytes from head_ to the buffer's end come first, then those that wrapped to its start. The
  // copy is in order, so head_ becomes 0.
  const std::size_t first = std::min(size_, buffer_.size() - head_);
  std::memcpy(larger.data(), buffer_.data() + head_, first);
  std::memcpy(larger.data() + first, buffer_.data(), size_ - first);
  buffer_ = std::move(larger);
  head_ = 0;
}

void ScrollBack::push(std::string_view bytes) {
  if (size_ + bytes.size() > buffer_.size()) grow(size_ + bytes.size());
  // Must be computed after grow, which changes both head_ and the buffer size.
  const std::size_t tail = (head_ + size_) % buffer_.size();
  const std::size_t first = std::min(bytes.size(), buffer_.size() - tail);
  std::memcpy(buffer_.data() + tail, bytes.data(), first);
  std::memcpy(buffer_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

void ScrollBack::drop_front(std::size_t count) noexcept {
  count = std::min(count, size_);
  // An emptied ring restarts at slot 0, so the next push begins unwrapped. The clamp above keeps
  // size_ from going below zero.
  head_ = size_ == count ? 0 : (head_ + count) % buffer_.size();
  size_ -= count;
}

void ScrollBack::append(std::string_view chunk) {
  if (chunk.size() >= kLimit) {
    // A chunk of the whole limit or more replaces the history with its own tail.
    drop_front(size_);
    // Dropping the old history first avoids growing the buffer for bytes that would be thrown away
    // at once.
    push(chunk.substr(chunk.size() - kLimit));
    return;
  }
  // The ring may exceed kLimit for a moment, by less than one further kLimit, until the cut below.
  push(chunk);
  if (size_ <= kLimit) return;
  // Cut the excess, and further up to the first line end close behind the cut so that the kept
  // history starts at the beginning of a line.
  const std::size_t excess = size_ - kLimit;
  // With 524388 bytes the excess is 100 and indexes 100 to 4195 are searched. A line end at 150
  // drops 151 bytes; with none in range exactly 100 go.
  const std::size_t last = std::min(size_, excess + kLineSearch);
  for (std::size_t index = excess; index < last; ++index) {
    if (at(index) == '\n') {
      drop_front(index + 1);
      return;
    }
  }
  drop_front(excess);
}

std::string ScrollBack::contiguous() const {
  std::string out(size_, '\0');
  const std::size_t first = std::min(size_, buffer_.size() - head_);
  std::memcpy(out.data(), buffer_.data() + head_, first);
  std::memcpy(out.data() + first, buffer_.data(), size_ - first);
  return out;
}

// ---------------------------------------------------------------------------------------------

void PtyOutput::accept(std::string_view chunk, CursorReplySink& replies) {
  // Declared out here because handed may point into it until the subscribers have been called.
  std::string stripped;
  std::string_view handed = chunk;  // what the subscribers receive
  bool has_query = false;
  // With no terminal attached nobody else would answer, and the program could wait for its reply.
  if (subscribers.empty()) {
    if (const std::size_t queries = count_cursor_queries(chunk); queries > 0) {
      replies.offer_replies(queries);
      stripped = strip_cursor_queries(chunk);
      handed = stripped;
    }
  } else {
    has_query = count_cursor_queries(chunk) > 0;
  }
  // Nothing is left when the chunk held only queries.
  if (handed.empty()) return;
  if (has_query) {
    // Subscribers still get the queries, but a stored one would be answered again when the history
    // is shown to a later terminal.
    scrollback.append(strip_cursor_queries(handed));
  } else {
    scrollback.append(handed);
  }
  for (auto it = subscribers.begin(); it != subscribers.end();) {
    bool keep = false;
    try {
      keep = it->second(handed);
    } catch (...) {
      // A callback that throws is treated like one that asked to leave.
    }
    // Erasing from a map returns the next iterator, so a subscriber can be removed during the
    // walk. A throw leaves keep false.
    it = keep ? std::next(it) : subscribers.erase(it);
  }
}

// ---------------------------------------------------------------------------------------------

InputQueue::Offer InputQueue::try_push(std::string chunk) {
  {
    std::lock_guard lock(mutex_);
    // Tested before the capacity, so a queue that is both closed and full reports Closed.
    if (closed_) return Offer::Closed;
    if (chunks_.size() >= capacity_) return Offer::Full;
    chunks_.push_back(std::move(chunk));
  }
  ready_.notify_one();
  return Offer::Queued;
}

bool InputQueue::pop(std::string& chunk) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !chunks_.empty() || closed_; });
  // Empty here means closed as well. Chunks queued before the close are still delivered first.
  if (chunks_.empty()) return false;
  chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return true;
}

void InputQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

InputSender& InputSender::operator=(InputSender&& other) noexcept {
  if (this != &other) {
    // The queue held so far loses its sender, so it is closed just as destruction would close it.
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

InputSender::~InputSender() {
  // A moved-from sender holds no queue and closes nothing.
  if (queue_) queue_->close();
}

// ---------------------------------------------------------------------------------------------

namespace {

std::string_view entry_name(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  // An entry without '=' counts as a name in full.
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

}  // namespace

std::string tidy_pathext(std::string_view value) {
  if (!core::is_valid_utf8(value)) return std::string(kPathExtFallback);
  std::string out;
  std::size_t from = 0;
  // Allowing from to equal the size handles a last empty piece; end + 1 then goes past it and ends
  // the loop. " .EXE ;; .BAT" becomes ".EXE;.BAT".
  while (from <= value.size()) {
    std::size_t end = value.find(';', from);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(from, end - from);
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(';');
      out.append(piece);
    }
    from = end + 1;
  }
  return out.empty() ? std::string(kPathExtFallback) : out;
}

std::vector<std::string> build_environment(std::vector<std::string> inherited, const std::vector<std::string>& remove,
                                           const std::vector<std::pair<std::string, std::string>>& set) {
  // Removal comes first, so a name that is both removed and set ends up set. Names are compared
  // exactly, including case.
  std::erase_if(inherited, [&](const std::string& entry) {
    return std::find(remove.begin(), remove.end(), entry_name(entry)) != remove.end();
  });
  for (const auto& [name, value] : set) {
    std::string entry = name + "=" + value;
    // Searching again for each pair means a name set twice keeps its last value.
    auto same = std::find_if(inherited.begin(), inherited.end(),
                             [&](const std::string& existing) { return entry_name(existing) == name; });
    if (same != inherited.end()) {
      *same = std::move(entry);
    } else {
      inherited.push_back(std::move(entry));
    }
  }
  for (std::string& entry : inherited) {
    const std::string_view name = entry_name(entry);
    // Entries without '=' are left alone. Running after the pairs are set, this also tidies a
    // PATHEXT that came from them, whatever its ASCII case.
    if (name.size() == entry.size() || !core::iequals_ascii(name, "PATHEXT")) continue;
    // The name is a view into entry; the new string is finished before the assignment overwrites
    // what it views.
    entry = std::string(name) + "=" + tidy_pathext(std::string_view(entry).substr(name.size() + 1));
  }
  return inherited;
}

}  // namespace zephalt::pty::detail
