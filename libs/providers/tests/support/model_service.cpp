/*
 * Plays back prepared replies to streaming POST /v1/messages requests as server-sent events over
 * loopback HTTP. For such a request next_reply records the body and picks the reply, stream_events
 * renders it completely, and a chunked provider then writes the events, pausing, holding or
 * hanging where the reply asks for it. Handlers run on server threads while the test calls the
 * public methods, so one mutex guards the script, the recordings, the release count and the stop
 * flag. One condition variable announces recorded requests, releases and the stop. Destruction
 * wakes waiting streams before it stops the server and joins its thread.
 */
#include "support/model_service.hpp"

#include <httplib.h>

#include <atomic>
#include <utility>

namespace zephalt::testing {
namespace {

using nlohmann::json;

// The event name comes from the payload's own type, so the two lines can't disagree. The
// unindented dump stays on one line, which matters because a blank line ends an event.
std::string sse(const json& data) {
  return "event: " + data.at("type").get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

std::string error_type(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return "api_error";
  }
}

// Shared by every service in the process, and atomic because handlers can run in parallel. The
// first id is msg_test1.
std::string new_message_id() {
  static std::atomic<int> counter{0};
  return "msg_test" + std::to_string(++counter);
}

std::string model_of(const json& body) {
  const auto it = body.find("model");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string("test-model");
}

// The events of one streamed reply, in order.
std::vector<std::string> stream_events(const ModelReply& reply, const json& body) {
  // A text reply with two deltas gives seven events: message start, block start, two deltas, block
  // stop, message delta and message stop.
  std::vector<std::string> out;
  out.push_back(sse({{"type", "message_start"},
                     {"message",
                      {{"id", new_message_id()},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", model_of(body)},
                       {"content", json::array()},
                       {"stop_reason", nullptr},
                       {"stop_sequence", nullptr},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}}));
  // Continues from the 1 reported in message_start and adds one per delta, so two deltas end with
  // output_tokens 3.
  std::size_t output_tokens = 1;
  for (std::size_t index = 0; index < reply.blocks.size(); ++index) {
    const ModelBlock& block = reply.blocks[index];
    if (block.kind == ModelBlock::Kind::Text) {
      out.push_back(sse(
          {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
      for (const std::string& delta : block.deltas) {
        out.push_back(sse(
            {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", delta}}}}));
        ++output_tokens;
      }
    } else {
      out.push_back(
          sse({{"type", "content_block_start"},
               {"index", index},
               {"content_block",
                {{"type", "tool_use"}, {"id", block.tool_id}, {"name", block.tool_name}, {"input", json::object()}}}}));
      // The whole input travels as serialized text in a single delta. The provider counts it like
      // a text delta, since it looks at the event name alone.
      out.push_back(sse({{"type", "content_block_delta"},
                         {"index", index},
                         {"delta", {{"type", "input_json_delta"}, {"partial_json", block.input.dump()}}}}));
      ++output_tokens;
    }
    out.push_back(sse({{"type", "content_block_stop"}, {"index", index}}));
  }
  out.push_back(sse({{"type", "message_delta"},
                     {"delta", {{"stop_reason", reply.stop_reason}, {"stop_sequence", nullptr}}},
                     {"usage", {{"output_tokens", output_tokens}}}}));
  out.push_back(sse({{"type", "message_stop"}}));
  return out;
}

// Used for requests that don't stream; it takes nothing from the script.
json plain_message(const json& body) {
  return {{"id", new_message_id()},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model_of(body)},
          {"content", json::array({{{"type", "text"}, {"text", "OK"}}})},
          {"stop_reason", "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}};
}

}  // namespace

ModelReply ModelReply::text(std::vector<std::string> deltas) {
  ModelReply reply;
  reply.blocks.push_back(ModelBlock{
      .kind = ModelBlock::Kind::Text, .deltas = std::move(deltas), .tool_id = {}, .tool_name = {}, .input = {}});
  return reply;
}

ModelReply ModelReply::tool_use(std::string say, std::string id, std::string name, nlohmann::json input) {
  ModelReply reply;
  // This assignment replaces the whole reply, so it has to come before the tool block and the stop
  // reason are set. With text the tool block gets index 1, without it index 0.
  if (!say.empty()) reply = text({std::move(say)});
  reply.blocks.push_back(ModelBlock{.kind = ModelBlock::Kind::ToolUse,
                                    .deltas = {},
                                    .tool_id = std::move(id),
                                    .tool_name = std::move(name),
                                    .input = std::move(input)});
  reply.stop_reason = "tool_use";
  return reply;
}

// The blocks stay empty because the handler answers a status other than 200 before it renders any
// events.
ModelReply ModelReply::error(int status) {
  ModelReply reply;
  reply.status = status;
  return reply;
}

ModelService::ModelService() : server_(std::make_unique<httplib::Server>()) {
  server_->Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed text gives a discarded value. That is not an object,
    // so it gets the 400 below, as does valid JSON such as an array.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      res.set_content(R"({"type":"error","error":{"type":"invalid_request_error","message":"not JSON"}})",
                      "application/json");
      return;
    }
    // A missing "stream" counts as false. Leaving before next_reply keeps these requests out of
    // stream_requests() and saves the scripted replies for streams.
    if (!body.value("stream", false)) {
      res.set_content(plain_message(body).dump(), "application/json");
      return;
    }
    // Error replies use up a script entry too: a 529 pushed before a text reply fails the first
    // request and lets the second succeed.
    const ModelReply reply = next_reply(body);
    if (reply.status != 200) {
      res.status = reply.status;
      res.set_header("request-id", "req_test");
      res.set_content(
          json{{"type", "error"}, {"error", {{"type", error_type(reply.status)}, {"message", "scripted"}}}}.dump(),
          "application/json");
      return;
    }
    // The provider runs after this handler has returned, when reply and body are gone, so it
    // shares ownership of the events and copies the timings.
    auto events = std::make_shared<std::vector<std::string>>(stream_events(reply, body));
    const auto pause = reply.delta_pause;
    const auto hang_after = reply.hang_after_deltas;
    const auto hold_after = reply.hold_after_deltas;
    // One call writes the complete stream, so the offset is ignored. Returning false breaks the
    // connection off without the end that sink.done() gives the chunked body.
    res.set_chunked_content_provider(
        "text/event-stream", [this, events, pause, hang_after, hold_after](std::size_t, httplib::DataSink& sink) {
          std::size_t deltas = 0;
          for (std::size_t i = 0; i < events->size(); ++i) {
            if (!sink.write((*events)[i].data(), (*events)[i].size())) return false;
            // Counting and waiting happen just after a delta has been sent; other events are
            // followed by the next one at once.
            if (!(*events)[i].starts_with("event: content_block_delta")) continue;
            ++deltas;
            if (hang_after && deltas >= *hang_after) {
              // Silent until the program gives up on the stream (its socket closes) or the
              // service stops.
              std::unique_lock lock(mutex_);
              while (!stopping_ && sink.is_writable()) changed_.wait_for(lock, std::chrono::milliseconds(100));
              return false;
            }
            // Equality makes a stream hold at one point only, after which the rest flows on.
            if (hold_after && deltas == *hold_after) {
              std::unique_lock lock(mutex_);
              // A closed socket doesn't signal changed_, so the wait runs in 100 ms steps to look
              // at the sink again.
              while (!stopping_ && releases_ == 0 && sink.is_writable())
                changed_.wait_for(lock, std::chrono::milliseconds(100));
              if (releases_ == 0) return false;
              // Taken under the lock that saw it, so one release frees one stream. A release made
              // before the hold is still counted here and lets the stream pass without waiting.
              --releases_;
            }
            if (pause.count() > 0) {
              std::unique_lock lock(mutex_);
              // Waiting on the condition instead of sleeping lets the destructor cut a long pause
              // short; other notifications don't shorten it.
              if (changed_.wait_for(lock, pause, [this] { return stopping_; })) return false;
            }
          }
          sink.done();
          return true;
        });
  });
  // Whatever else the program asks for gets an empty success (HEAD /api/hello among them).
  const auto empty = [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      other_paths_.push_back(req.path);
    }
    res.set_content("{}", "application/json");
  };
  // httplib takes the first registered pattern that matches, so the catch-alls must follow
  // /v1/messages. It also sends HEAD requests to the Get handlers.
  server_->Get(".*", empty);
  server_->Post(".*", empty);
  // Bound before the thread starts, so port_ is settled and can be read without the lock.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket listens already; one answered request shows the loop runs, so a stop can't come
  // before it and leave it running.
  httplib::Client client("127.0.0.1", port_);
  // The request below passes through the catch-all, so once answered it leaves /api/hello in
  // other_paths() before the test has done anything.
  client.set_connection_timeout(std::chrono::seconds(60));
  client.set_read_timeout(std::chrono::seconds(60));
  (void)client.Head("/api/hello");
}

ModelService::~ModelService() {
  {
    // Setting the flag under the mutex keeps a stream from testing it, missing the notification
    // and then going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ModelService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ModelService::push(ModelReply reply) {
  // Nobody is notified, because a request doesn't wait for a reply: it takes the fallback if the
  // script is empty. Push before provoking the request.
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void ModelService::release_held() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  // Streams and wait_for_stream_requests share this condition, so waking a single thread could
  // pick the wrong one.
  changed_.notify_all();
}

void ModelService::set_fallback(ModelReply reply) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(reply);
}

std::vector<nlohmann::json> ModelService::stream_requests() const {
  std::lock_guard lock(mutex_);
  return stream_requests_;
}

std::vector<std::string> ModelService::other_paths() const {
  std::lock_guard lock(mutex_);
  return other_paths_;
}

bool ModelService::wait_for_stream_requests(std::size_t count, std::chrono::seconds deadline) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so requests that arrived earlier count.
  return changed_.wait_for(lock, deadline, [&] { return stream_requests_.size() >= count; });
}

ModelReply ModelService::next_reply(const nlohmann::json& body) {
  ModelReply reply;
  {
    std::lock_guard lock(mutex_);
    // Recording and choosing share one critical section, so the order of the bodies matches the
    // order in which replies were handed out.
    stream_requests_.push_back(body);
    if (script_.empty()) {
      // Copied, not moved, so that the fallback can serve any number of requests.
      reply = fallback_;
    } else {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  changed_.notify_all();
  return reply;
}

}  // namespace zephalt::testing
