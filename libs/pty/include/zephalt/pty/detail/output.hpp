#pragma once
// The parts of a shell session that need no operating system: the scroll-back ring, the handling
// of one chunk of output, the input queue and the tidying of the child's environment.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zephalt::pty {

// Receives one chunk of output; returns false to be removed. Called on the reader thread.
using PtyOutputCallback = std::move_only_function<bool(std::string_view chunk)>;

namespace detail {

inline constexpr std::string_view kCursorQuery = "\x1b[6n";
inline constexpr std::string_view kCursorReply = "\x1b[1;1R";
inline constexpr std::string_view kPathExtFallback = ".COM;.EXE;.BAT;.CMD";

// How many times the cursor-position query starts in the chunk (overlaps cannot occur).
[[nodiscard]] std::size_t count_cursor_queries(std::string_view chunk) noexcept;
// A copy of the chunk without the cursor-position queries.
[[nodiscard]] std::string strip_cursor_queries(std::string_view chunk);

// The bounded history of a terminal's output. After every append it holds at most kLimit bytes,
// and the history begins at a line start whenever one lies within kLineSearch bytes of the cut.
class ScrollBack {
 public:
  static constexpr std::size_t kInitialCapacity = 65536;
  static constexpr std::size_t kLimit = 524288;
  static constexpr std::size_t kLineSearch = 4096;

  ScrollBack();
  void append(std::string_view chunk);
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return buffer_.size(); }
  // The history as one buffer, oldest byte first.
  [[nodiscard]] std::string contiguous() const;

 private:
  [[nodiscard]] char at(std::size_t index) const noexcept;
  void grow(std::size_t needed);
  void push(std::string_view bytes);
  void drop_front(std::size_t count) noexcept;

  std::vector<char> buffer_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Where the reader offers the replies to cursor-position queries (the session's input queue).
class CursorReplySink {
 public:
  virtual ~CursorReplySink() = default;
  virtual void offer_replies(std::size_t count) = 0;
};

// The scroll-back and the subscribers of one session; guarded by the session's output lock.
struct PtyOutput {
  ScrollBack scrollback;
  std::map<std::uint64_t, PtyOutputCallback> subscribers;

  // One chunk as read from the terminal. While nobody is subscribed, every cursor-position query is
  // answered through `replies` and removed; the scroll-back never keeps a query; subscribers get
  // the chunk as read (queries included, so that the attached terminal answers them itself).
  void accept(std::string_view chunk, CursorReplySink& replies);
};

// A bounded queue of input chunks between any caller and the writer thread.
class InputQueue {
 public:
  enum class Offer : std::uint8_t { Queued, Full, Closed };

  explicit InputQueue(std::size_t capacity) : capacity_(capacity) {}
  [[nodiscard]] Offer try_push(std::string chunk);
  // Blocks until a chunk is there; false once the queue is closed and empty.
  [[nodiscard]] bool pop(std::string& chunk);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The sending end of an input queue; releasing it closes the queue (the writer ends once it is empty).
class InputSender {
 public:
  explicit InputSender(std::shared_ptr<InputQueue> queue) : queue_(std::move(queue)) {}
  InputSender(InputSender&&) noexcept = default;
  InputSender& operator=(InputSender&&) noexcept;
  ~InputSender();
  [[nodiscard]] InputQueue::Offer try_push(std::string chunk) { return queue_->try_push(std::move(chunk)); }

 private:
  std::shared_ptr<InputQueue> queue_;
};

// The child's environment ("NAME=value" entries): the inherited one without the removed names,
// then every pair set in order (replacing an entry of the same name), then PATHEXT tidied.
[[nodiscard]] std::vector<std::string> build_environment(std::vector<std::string> inherited,
                                                         const std::vector<std::string>& remove,
                                                         const std::vector<std::pair<std::string, std::string>>& set);
// A PATHEXT value with its entries trimmed and empty ones dropped, or the fallback list.
[[nodiscard]] std::string tidy_pathext(std::string_view value);

}  // namespace detail
}  // namespace zephalt::pty
