#pragma once
// A scripted model service for tests that run the real agent program: an HTTP server on an
// ephemeral loopback port that answers the program's streaming message requests from a script of
// replies, so a whole turn runs without any network. It checks nothing but the requests' shape.
//
//   ModelService service;                     // listening once constructed
//   service.push(ModelReply::text({"Hel", "lo"}));
//   env: ANTHROPIC_BASE_URL=service.base_url(), ANTHROPIC_API_KEY=<any test value>
//
// Streaming requests take the scripted replies in order; when the script is used up they get the
// fallback (a short text reply unless set). Requests that don't stream get a small plain message.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace zephalt::testing {

struct ModelBlock {
  enum class Kind { Text, ToolUse };
  Kind kind = Kind::Text;
  std::vector<std::string> deltas;  // Text: the text_delta pieces in order
  std::string tool_id;              // ToolUse
  std::string tool_name;
  nlohmann::json input;
};

struct ModelReply {
  int status = 200;  // anything else answers an error body of the matching type, no stream
  std::vector<ModelBlock> blocks;
  std::string stop_reason = "end_turn";
  // Waited between two deltas; a long pause makes a slow stream that an interrupt can cut.
  std::chrono::milliseconds delta_pause{0};
  // Stops sending after this many text deltas and holds the stream open, silent, until the
  // program drops it or the service stops: a model stream that hangs mid-answer.
  std::optional<std::size_t> hang_after_deltas;
  // Stops sending after this many text deltas until the test calls release_held() (or the
  // service stops), then sends the rest: an answer caught while it is being written.
  std::optional<std::size_t> hold_after_deltas;

  [[nodiscard]] static ModelReply text(std::vector<std::string> deltas);
  // A text block (when `say` isn't empty) followed by one tool use; stop reason "tool_use".
  [[nodiscard]] static ModelReply tool_use(std::string say, std::string id, std::string name, nlohmann::json input);
  // 401 authentication_error, 429 rate_limit_error, 529 overloaded_error, others api_error.
  [[nodiscard]] static ModelReply error(int status);
};

class ModelService {
 public:
  // Starts listening on 127.0.0.1 at a free port.
  ModelService();
  // Stops listening and waits for the server thread; a slow stream in progress ends early.
  ~ModelService();
  ModelService(const ModelService&) = delete;
  ModelService& operator=(const ModelService&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base_url() const;

  void push(ModelReply reply);
  // Lets one stream held by hold_after_deltas go on (the one held next, when none is held yet).
  void release_held();
  void set_fallback(ModelReply reply);
  // The bodies of the streaming message requests received so far, in order.
  [[nodiscard]] std::vector<nlohmann::json> stream_requests() const;
  // The paths of the requests that weren't for messages (a fetch a test provokes shows up here).
  [[nodiscard]] std::vector<std::string> other_paths() const;
  // Waits until at least `count` streaming requests have arrived; false at the deadline.
  [[nodiscard]] bool wait_for_stream_requests(std::size_t count,
                                              std::chrono::seconds deadline = std::chrono::seconds(180)) const;

 private:
  ModelReply next_reply(const nlohmann::json& body);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ModelReply> script_;
  ModelReply fallback_ = ModelReply::text({"OK"});
  std::vector<nlohmann::json> stream_requests_;
  std::vector<std::string> other_paths_;
  bool stopping_ = false;
  std::size_t releases_ = 0;  // release_held() calls not yet taken by a held stream
};

}  // namespace zephalt::testing
