#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "host_window.hpp"
#include "zephalt/base/text.hpp"
#include "zephalt/desktop/call_message.hpp"
#include "zephalt/desktop/command_grant.hpp"
#include "zephalt/desktop/invoke_key.hpp"
#include "zephalt/desktop/manifest.hpp"
#include "zephalt/desktop/page_load.hpp"

namespace zephalt::desktop::host {

namespace {

std::string reply_text(const CommandResult& result) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  if (result) {
    reply["ok"] = true;
    reply["value"] = *result;
  } else if (result.error().is_invalid_args()) {
    reply["ok"] = false;
    reply["text"] = result.error().text();
  } else {
    reply["ok"] = false;
    reply["error"] = result.error().ipc().to_json();
  }
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CommandResult refused(std::string text) { return std::unexpected(CommandError::invalid_args(std::move(text))); }

// The length of a text value in UTF-16 code units, read from the engine's own string without
// converting or copying it; the largest size when it cannot be read.
std::size_t text_length(JSCValue* text) {
  JSCValue* length = jsc_value_object_get_property(text, "length");
  if (length == nullptr) return SIZE_MAX;
  const double units = jsc_value_is_number(length) != FALSE ? jsc_value_to_double(length) : -1;
  g_object_unref(length);
  return units >= 0 && units <= static_cast<double>(SIZE_MAX / 2) ? static_cast<std::size_t>(units) : SIZE_MAX;
}

}  // namespace

void Host::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<Host*>(self_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(self->assets_, path == nullptr ? "" : path);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean Host::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool new_window =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  switch (navigation_verdict(uri == nullptr ? "" : uri, new_window,
                             webkit_navigation_action_is_user_gesture(action) != FALSE)) {
    case NavigationVerdict::Load:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenExternally:
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
      break;
    case NavigationVerdict::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Host::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<Host*>(self_ptr);
  if (event == WEBKIT_LOAD_STARTED) {
    self->channels_.page_load_started();
    self->events_.page_load_started();
    on_page_load(self->state_, self->views_, self->services_.threads.get(), kMainWindow.label, PageLoadEvent::Started);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    on_page_load(self->state_, self->views_, self->services_.threads.get(), kMainWindow.label, PageLoadEvent::Finished);
  }
}

void Host::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self_ptr) {
  auto* self = static_cast<Host*>(self_ptr);
  self->channels_.page_load_started();
  self->events_.page_load_started();
  on_page_load(self->state_, self->views_, self->services_.threads.get(), kMainWindow.label, PageLoadEvent::Started);
  webkit_web_view_reload(view);
}

// The page's promise for one call: answered once, from any thread; the reply object itself is
// only touched on the main loop.
class Host::PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last holder may be a pool thread: the page's objects are released on the main loop.
  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (g_main_context_is_owner(g_main_context_default()) != FALSE) {
      release();
    } else {
      post_to_main(release);
    }
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  static void answer(const std::shared_ptr<PendingReply>& self, const CommandResult& result) {
    std::string text = reply_text(result);
    if (g_main_context_is_owner(g_main_context_default()) != FALSE) {
      self->send(text);
      return;
    }
    post_to_main([self, text = std::move(text)] { self->send(text); });
  }

 private:
  void send(const std::string& text) {
    if (sent_) return;
    sent_ = true;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

gboolean Host::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self_ptr) {
  auto* self = static_cast<Host*>(self_ptr);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  self->handle_call(value, [pending](const CommandResult& result) { PendingReply::answer(pending, result); });
  return TRUE;
}

void Host::handle_call(JSCValue* value, const std::function<void(const CommandResult&)>& respond) {
  auto answer = [&](CommandResult result) { respond(result); };
  // The call message carries the invoke key: it is never logged, whole or in part.
  if (!jsc_value_is_string(value)) return answer(refused("invalid command call"));
  if (text_length(value) > kMaxCallMessageLength) return answer(std::unexpected(call_too_large()));
  char* raw = jsc_value_to_string(value);
  std::optional<CallMessage> message = read_call_message(raw);
  g_free(raw);
  if (!message) return answer(refused("invalid command call"));
  const std::string& name = message->name;
  if (!message->key || !invoke_key_matches(key_, *message->key)) {
    return answer(refused("Command " + core::shown_value(name) + " not allowed: the call carries no valid invoke key"));
  }
  const char* uri = view_ == nullptr ? nullptr : webkit_web_view_get_uri(view_);
  const CallOrigin origin{kMainWindow.label, kMainWindow.label, uri == nullptr ? "" : uri};
  if (auto refusal = refuse_call(name, origin, extras_.granted)) return answer(refused(std::move(*refusal)));

  if (!message->page) return answer(refused("invalid command call"));
  auto call_channels = std::make_shared<CallChannels>(channels_, *message->page);
  CommandCall call = command_call(*message, std::string(kMainWindow.label));
  call.channels = call_channels.get();
  if (extras_.commands) {
    if (auto answered = extras_.commands(name, call)) return answer(std::move(*answered));
  }
  if (name == "plugin:window|set_theme") return answer(set_theme_command(call));
  if (auto answered = events_.call(name, call)) return answer(std::move(*answered));
  if (dispatcher_ && dispatcher_->invoke(name, std::move(call), std::move(call_channels), respond)) return;
  answer(std::unexpected(command_not_found(name)));
}

struct Host::Delivery {
  Host* host;
  std::string page_token;
};

void Host::schedule_drain() {
  // From any thread: the drain runs on the main loop, in the order of scheduling.
  g_idle_add_full(G_PRIORITY_DEFAULT, &Host::drain, this, nullptr);
}

gboolean Host::drain(gpointer self_ptr) {
  auto* self = static_cast<Host*>(self_ptr);
  if (self->view_ == nullptr) return G_SOURCE_REMOVE;
  // While the page is still busy with the scripts it was handed, messages wait here and go later
  // as one script: a flood becomes a few large batches the page takes in one step each (one
  // merge, one draw), not a stream of small scripts that keeps the page from its own timers and
  // input. The delivery that ends frees its slot and drains again.
  if (self->deliveries_in_flight_ >= kMaxDeliveriesInFlight) {
    self->drain_waiting_ = true;
    return G_SOURCE_REMOVE;
  }
  // One script per turn, so the page runs one script while the next is written. The rest waits
  // for a turn in which the main loop has nothing else to do: a flood of messages never holds up
  // the window's drawing or the web view's own messages (the page's commands, its answers). The
  // queue stays non-empty until the last turn, so no send schedules another drain meanwhile.
  PageChannels::TakenScript taken = self->channels_.take_script();
  if (taken.script) {
    ++self->deliveries_in_flight_;
    auto* pending = new Delivery{self, std::move(taken.script->page_token)};
    webkit_web_view_evaluate_javascript(self->view_, taken.script->script.data(),
                                        static_cast<gssize>(taken.script->script.size()), nullptr, nullptr, nullptr,
                                        &Host::on_delivered, pending);
  }
  if (taken.more) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Host::drain, self, nullptr);
  return G_SOURCE_REMOVE;
}

// A page that no longer holds the token it was sent to (it was replaced) answers false: its
// channels close, so their senders learn that nobody receives.
void Host::on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  Host* host = delivery->host;
  --host->deliveries_in_flight_;
  if (host->drain_waiting_) {
    host->drain_waiting_ = false;
    host->schedule_drain();
  }
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    g_clear_error(&error);
    return;
  }
  if (jsc_value_is_boolean(value) && jsc_value_to_boolean(value) == FALSE) {
    delivery->host->channels_.close_page(delivery->page_token);
  }
  g_object_unref(value);
}

}  // namespace zephalt::desktop::host
