/*
 * Queues messages for pages and turns them into scripts that deliver them. open makes a channel
 * from a page's reference, the channel's sends go through State::push into one shared queue, and
 * take or take_script empties it. A mutex guards the queue, the page generation and the closed
 * pages. Sends fail once their page has been replaced or closed, or PageChannels is gone.
 */
#include "zephalt/desktop/page_channels.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <set>

#include "zephalt/base/utf8.hpp"

namespace zephalt::desktop {

namespace {

// Stream bytes join the stream message queued last for their channel up to this size, so a
// terminal's many small reads reach the page as a few larger messages.
constexpr std::size_t kJoinedStreamBytes = 65'536;

// Bytes and Stream reach the page in the same form; they differ only in that Stream payloads may
// be joined in the queue.
enum class Kind { Text, Bytes, Stream };

}  // namespace

// Owned by PageChannels and held weakly by each channel, so a channel that outlives its owner
// finds nothing to lock and its send returns false.
struct PageChannels::State {
  struct Queued {
    std::uint64_t generation;
    PageMessage message;
    bool stream;  // sent by send_stream: later stream bytes of its channel may join it
  };

  std::function<void()> wake;
  std::mutex mutex;
  // Raised at each page load. A channel keeps the value from when it was opened, and push refuses
  // it once the two differ.
  std::uint64_t generation = 1;
  std::set<std::string, std::less<>> closed_pages;  // of the current generation
  std::deque<State::Queued> queue;

  // True means the payload was queued, not that the page has received it; false means the
  // channel's page is gone.
  bool push(std::uint64_t gen, const std::string& token, std::uint64_t id, Kind kind, std::string_view payload) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex);
      if (gen != generation || closed_pages.contains(token)) return false;
      was_empty = queue.empty();
      // Only the last entry may grow, which keeps the order of messages across channels. With
      // 65,000 bytes queued, 500 more join it (65,500), but 600 more would make 65,600 and start a
      // new entry.
      if (kind == Kind::Stream && !was_empty) {
        Queued& last = queue.back();
        if (last.stream && last.generation == gen && last.message.channel_id == id &&
            last.message.payload.size() + payload.size() <= kJoinedStreamBytes && last.message.page_token == token) {
          last.message.payload.append(payload);
          return true;
        }
      }
      queue.push_back({gen, PageMessage{token, id, kind != Kind::Text, std::string(payload)}, kind == Kind::Stream});
    }
    // Called only when the queue goes from empty to filled, so a burst causes one wake. It runs
    // outside the lock, so wake may itself take messages without a deadlock.
    if (was_empty && wake) wake();
    return true;
  }
};

class PageChannels::PageChannel final : public Channel {
 public:
  PageChannel(std::weak_ptr<State> state, std::uint64_t generation, std::string token, std::uint64_t id)
      : state_(std::move(state)), generation_(generation), token_(std::move(token)), id_(id) {}

  bool send_text(std::string_view text) override { return send(Kind::Text, text); }
  bool send_bytes(std::string_view bytes) override { return send(Kind::Bytes, bytes); }
  bool send_stream(std::string_view bytes) override { return send(Kind::Stream, bytes); }

 private:
  bool send(Kind kind, std::string_view payload) {
    const std::shared_ptr<State> state = state_.lock();
    return state && state->push(generation_, token_, id_, kind, payload);
  }

  std::weak_ptr<State> state_;
  std::uint64_t generation_;
  std::string token_;
  std::uint64_t id_;
};

PageChannels::PageChannels(std::function<void()> wake) : state_(std::make_shared<State>()) {
  state_->wake = std::move(wake);
}

PageChannels::~PageChannels() = default;

// All three change under one lock, so a push sees either the old page's state or the new one's.
// Closed tokens can be forgotten because channels from before are now refused by their generation.
void PageChannels::page_load_started() {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->closed_pages.clear();
  state_->queue.clear();
}

// The token is recorded and its queued messages dropped in one locked step, so no send can slip a
// message in between. Other pages' messages keep their order.
void PageChannels::close_page(std::string_view page_token) {
  std::lock_guard lock(state_->mutex);
  state_->closed_pages.emplace(page_token);
  std::erase_if(state_->queue, [&](const State::Queued& entry) { return entry.message.page_token == page_token; });
}

std::expected<ChannelHandle, std::string> PageChannels::open(std::string_view page_token,
                                                             const nlohmann::json& reference) {
  if (!reference.is_string()) return std::unexpected(std::string("a channel reference must be a string"));
  const std::string& text = reference.get_ref<const std::string&>();
  if (!text.starts_with(kChannelReferencePrefix)) {
    return std::unexpected("expected a channel reference starting with " + std::string(kChannelReferencePrefix));
  }
  const std::string_view digits = std::string_view(text).substr(kChannelReferencePrefix.size());
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The number must use up all the text: "12x" stops early and is refused, as are an empty id, a
  // minus sign and a value too large for 64 bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(std::string("the channel id is not a number"));
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    generation = state_->generation;
  }
  return std::make_shared<PageChannel>(state_, generation, std::string(page_token), id);
}

// Swapping the queue out keeps the lock short; the messages are moved into the result after it is
// released.
std::vector<PageMessage> PageChannels::take() {
  std::deque<State::Queued> queue;
  {
    std::lock_guard lock(state_->mutex);
    queue.swap(state_->queue);
  }
  std::vector<PageMessage> messages;
  messages.reserve(queue.size());
  for (State::Queued& entry : queue) messages.push_back(std::move(entry.message));
  return messages;
}

// Takes messages from the front for as long as they belong to one page and fit the limit. An empty
// queue gives no script.
PageChannels::TakenScript PageChannels::take_script(std::size_t max_script_bytes) {
  std::vector<PageMessage> batch;
  bool more = false;
  {
    std::lock_guard lock(state_->mutex);
    std::deque<State::Queued>& queue = state_->queue;
    std::size_t batch_bytes = 0;
    while (!queue.empty()) {
      PageMessage& message = queue.front().message;
      // An estimate of the script text: base64 grows by a third, so 300 bytes count as 400 + 16 =
      // 416. Text counts at its plain size, without the escapes it may need, so a script can
      // exceed the limit.
      const std::size_t cost = message.bytes ? message.payload.size() * 4 / 3 + 16 : message.payload.size() + 16;
      // The first message is taken whatever its size, or one above the limit would block the queue
      // for good. With a limit of 1,000, two messages of cost 416 fit (832) and a third (1,248)
      // waits.
      if (!batch.empty() && (batch.front().page_token != message.page_token || batch_bytes + cost > max_script_bytes)) {
        break;
      }
      batch_bytes += cost;
      batch.push_back(std::move(message));
      queue.pop_front();
    }
    // push doesn't call wake while the queue still holds messages, so the caller needs this flag
    // to know that it must come back for the rest.
    more = !queue.empty();
  }
  if (batch.empty()) return {std::nullopt, more};
  // Built before the next line moves the token out of the batch, as the script contains it too.
  std::string script = delivery_script(batch.front().page_token, batch);
  return {DeliveryScript{std::move(batch.front().page_token), std::move(script)}, more};
}

// Builds one call to deliver with the page token and a list of [channel id, form, data]. Form 0 is
// text and form 1 is base64: the text {} for channel 3 becomes [3,0,"{}"].
std::string delivery_script(std::string_view page_token, const std::vector<PageMessage>& messages) {
  // Written straight into one buffer: the bytes are encoded in place, and base64 needs no escaping.
  const std::string token = nlohmann::json(core::to_valid_utf8(page_token)).dump();
  // Only a guess for reserve: text is counted double to leave room for escapes, and the string
  // still grows if that is too little.
  std::size_t size = 96 + token.size();
  for (const PageMessage& message : messages)
    size += 32 + (message.bytes ? 4 * ((message.payload.size() + 2) / 3) : message.payload.size() * 2);
  std::string script;
  script.reserve(size);
  script.append("window.__ZEPHALT_IPC__ !== undefined && window.__ZEPHALT_IPC__.deliver(").append(token).append(",[");
  for (const PageMessage& message : messages) {
    if (&message != &messages.front()) script += ',';
    script.append("[").append(std::to_string(message.channel_id));
    if (message.bytes) {
      script.append(",1,\"");
      const std::size_t at = script.size();
      // EVP_EncodeBlock also writes a terminating NUL, which the final size leaves out.
      script.resize_and_overwrite(at + 4 * ((message.payload.size() + 2) / 3) + 1, [&](char* data, std::size_t) {
        return at +
               static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(data + at),
                                                        reinterpret_cast<const unsigned char*>(message.payload.data()),
                                                        static_cast<int>(message.payload.size())));
      });
      script.append("\"]");
    } else {
      // The JSON text travels as a string the page parses, so no text can become script.
      script.append(",0,").append(nlohmann::json(core::to_valid_utf8(message.payload)).dump()).append("]");
    }
  }
  script.append("])");
  return script;
}

}  // namespace zephalt::desktop
