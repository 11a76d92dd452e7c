/*
 * Carries calls from the page to the program and events back. The injected script posts a message,
 * Handlers::on_message checks it, and options_.invoke or facility_call does the work; the answer
 * is queued with post and settled by PendingReply on the main loop. Events go the other way
 * through deliver, which runs a line of JavaScript in the view. mu_ guards the job queue, the
 * listener counts and the closed_ and has_view_ flags, while main_view_ is used without it and
 * belongs to the main thread. The rest serves the assets, limits navigation to them and sets up
 * automation.
 */
#include "app/webview_bridge.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>
#include <utility>

#include "app/app_context.hpp"
#include "app/assets.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/events.hpp"

namespace corvanta::app {

namespace {

constexpr std::string_view kTarget = "corvanta::app::webview";
constexpr commands::WebViewId kMainViewId = 1;

// The shell's page side. Replies that fail carry JSON text as their message; this parses it back,
// so a rejection is the command's {code, message} object or its text.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__CORVANTA__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.corvanta) return;
  const handler = window.webkit.messageHandlers.corvanta;
  const decode = (error) => {
    const text = error && typeof error.message === "string" ? error.message : String(error);
    try { return JSON.parse(text); } catch (_) { return text; }
  };
  const post = (message) => handler.postMessage(message).catch((error) => { throw decode(error); });
  // Arguments travel as JSON text: a value without a JSON form (a function, a Symbol, a cycle)
  // is refused here, since the message channel would never answer it, and a key such as
  // "__proto__" stays a key, which a copy of the object would not keep.
  const send = (message, args) => {
    let text;
    try {
      text = args === undefined ? "{}" : JSON.stringify(args);
    } catch (_) {
      text = undefined;
    }
    if (text === undefined) return Promise.reject("invalid args: they have no JSON form");
    return post({ ...message, argsJson: text });
  };
  const facility = (name, call, args) =>
    send({ kind: "facility", facility: String(name), call: String(call) }, args);
  const listeners = new Map();
  let nextId = 1;
  const unlisten = (event, id) => {
    const handlers = listeners.get(event);
    if (!handlers || !handlers.delete(id)) return Promise.resolve();
    if (handlers.size === 0) listeners.delete(event);
    return facility("event", "unlisten", { event });
  };
  const listen = (event, callback) => {
    event = String(event);
    return facility("event", "listen", { event }).then(() => {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return () => unlisten(event, id);
    });
  };
  Object.defineProperty(window, "__corvanta_deliver", {
    value: (message) => {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const callback of Array.from(handlers.values())) {
        try { callback(message); } catch (error) { console.error("event listener failed", message.event, error); }
      }
    },
  });
  Object.defineProperty(window, "__CORVANTA__", {
    value: Object.freeze({
      invoke: (command, args) => send({ kind: "invoke", command: String(command) }, args),
      listen,
      unlisten,
      facility,
      notification: Object.freeze({
        isPermissionGranted: () => facility("notification", "is_permission_granted"),
        requestPermission: () => facility("notification", "request_permission"),
        notify: (options) => facility("notification", "notify", { options }),
      }),
    }),
  });
})();
)JS";

// Gives up one reference, so GOwned is for pointers whose reference the caller was given, as with
// the constructors used below; a borrowed pointer in it would be released once too often.
template <typename T>
struct GDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GOwned = std::unique_ptr<T, GDeleter<T>>;

// A text the page sent may hold a passcode: it is wiped before it is freed.
struct GFreeDeleter {
  void operator()(char* text) const {
    base::secure_zero(text, std::strlen(text));
    g_free(text);
  }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// Wraps plain text as a JSON string, quotes included. Error messages take this form because the
// page's `decode` runs JSON.parse on them, and deliver uses it as a JavaScript string literal.
std::string json_text(std::string_view text) { return commands::answer_json(nlohmann::json(text)); }

// A JS value's property as text, when it is a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  // The value must already be a string: a number 5 counts as missing and is not turned into "5".
  GOwned<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  GText text(jsc_value_to_string(value.get()));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

// The JSON text of a property; "{}" when it is missing, nothing when it has no JSON form.
std::optional<std::string> json_property(JSCValue* object, const char* name) {
  GOwned<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || jsc_value_is_undefined(value.get())) return std::string("{}");
  // Gives null for a value such as a function. That is kept apart from the missing property above,
  // which simply means no arguments.
  GText text(jsc_value_to_json(value.get(), 0));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

void serve_request(WebKitURISchemeRequest* request, const AppContext* app) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer =
      serve_asset(app->assets, app->content_security_policy, kAssetOrigin, uri != nullptr ? uri : "");
  // Read before the move, which leaves answer.body without a dependable size.
  const gsize size = answer.body.size();
  // The body moves to the heap and is freed by the GBytes, since WebKit may read the stream after
  // this function has returned.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  GOwned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GOwned<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  if (answer.content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// One page call waiting for its answer. Its reply is settled or released on the main thread.
class PendingReply {
 public:
  // WebKit's handler returns before the answer exists, so the reply and its context are each held
  // by a reference of their own.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (reply_ == nullptr) return;
    // Never settled (the task was dropped at shutdown): let go of it where it lives.
    auto* held = new std::pair(reply_, context_);
    // The destructor may run on whatever thread drops the last pointer. The two references travel
    // to the main context in a pair of their own, since this object is gone by then.
    g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
      auto* pair = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(p);
      webkit_script_message_reply_unref(pair->first);
      g_object_unref(pair->second);
      delete pair;
      return G_SOURCE_REMOVE;
    }, held);
  }

  // On the main thread.
  void settle(const commands::Answer& answer) {
    // A null reply_ marks a settled call, so a second settle does nothing and the destructor has
    // nothing left to release.
    if (reply_ == nullptr) return;
    if (answer.resolved) {
      GOwned<JSCValue> value(jsc_value_new_from_json(context_, answer.json.c_str()));
      if (value) {
        webkit_script_message_reply_return_value(reply_, value.get());
      } else {
        webkit_script_message_reply_return_error_message(reply_, json_text("the answer is not valid JSON").c_str());
      }
    } else {
      webkit_script_message_reply_return_error_message(reply_, answer.json.c_str());
    }
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

std::string_view page_bridge_script() { return kBridgeScript; }

// Accepts the origin itself or the origin followed by a slash. If the origin has n characters, the
// one at index n decides: a longer host that merely begins with the same letters has another
// character there and is refused. A "blob:" prefix, five characters, is taken off first, since a
// blob's address carries the origin that made it.
bool is_app_uri(std::string_view uri) {
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  if (!uri.starts_with(kAssetOrigin)) return false;
  return uri.size() == kAssetOrigin.size() || uri[kAssetOrigin.size()] == '/';
}

void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<const AppContext> app) {
  // WebKit keeps this heap copy of the pointer as callback data, so the app context lives as long
  // as the registration.
  auto* held = new std::shared_ptr<const AppContext>(std::move(app));
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        serve_request(request, static_cast<std::shared_ptr<const AppContext>*>(data)->get());
      },
      held, [](gpointer p) { delete static_cast<std::shared_ptr<const AppContext>*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

// The bridge's signal callbacks. Where they need the bridge, their data is a heap-allocated
// weak_ptr, so a signal that fires late finds an empty pointer instead of a freed object.
struct WebViewBridge::Handlers {
  // Returns TRUE on every path, which tells WebKit that the reply is dealt with, now or later. A
  // refusal answers at once through `refuse`; only a message that passes the checks creates a
  // PendingReply.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* weak = static_cast<std::weak_ptr<WebViewBridge>*>(data);
    auto bridge = weak->lock();
    auto refuse = [&](std::string_view text) {
      webkit_script_message_reply_return_error_message(reply, json_text(text).c_str());
      return TRUE;
    };
    if (!bridge || bridge->main_view_ == nullptr) return refuse("the bridge is closed");
    const char* uri = webkit_web_view_get_uri(bridge->main_view_);
    // is_app_uri lets blob addresses through, but a blob document must not call the bridge, so
    // those are turned away here by a test of their own.
    if (uri == nullptr || !is_app_uri(uri) || std::string_view(uri).starts_with("blob:")) {
      BASE_LOG(warn, kTarget, "bridge message refused: the view does not show the app", {"uri", uri ? uri : ""});
      return refuse("the bridge accepts only the app's own page");
    }
    if (!jsc_value_is_object(message)) return refuse("invalid bridge message: not an object");
    auto kind = string_property(message, "kind");
    if (!kind) return refuse("invalid bridge message: no kind");
    // The page's script sends its arguments as JSON text; a message posted by hand may carry them
    // as a value.
    auto args = string_property(message, "argsJson");
    if (!args) args = json_property(message, "args");
    if (!args) return refuse("invalid bridge message: args have no JSON form");

    std::optional<std::string> command, facility, call;
    if (*kind == "invoke") {
      command = string_property(message, "command");
      if (!command) return refuse("invalid bridge message: no command name");
    } else if (*kind == "facility") {
      facility = string_property(message, "facility");
      call = string_property(message, "call");
      if (!facility || !call) return refuse("invalid bridge message: no facility call");
    } else {
      return refuse("invalid bridge message: unknown kind");
    }

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // A command may hold its responder for a long time, so the bridge is held weakly and can go
    // first.
    std::weak_ptr<WebViewBridge> weak_bridge = bridge;
    commands::Responder responder = [weak_bridge, pending](commands::Answer answer) mutable {
      auto bridge = weak_bridge.lock();
      if (!bridge) return;
      // Answers can come from other threads, while WebKit has to be used on the main one, so the
      // settling is queued. `pending` is moved out here, which makes a responder good for one
      // answer only.
      bridge->post([pending = std::move(pending), answer = std::move(answer)] { pending->settle(answer); });
    };
    if (command) {
      bridge->options_.invoke(*command, std::move(*args), std::move(responder));  // the command wipes it
    } else {
      // facility_call answers before it returns and only borrows the text, so it can be wiped
      // right after; on the command path it has been moved away.
      bridge->facility_call(*facility, *call, *args, responder);
      commands::wipe_string(*args);
    }
    return TRUE;
  }

  // TRUE means the decision is made here, FALSE leaves it to WebKit's default. New windows are
  // refused, navigations are let through within the app's addresses, and other decisions, such as
  // those on responses, stay with WebKit.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && is_app_uri(uri)) return FALSE;
    BASE_LOG(warn, kTarget, "navigation off the app refused", {"uri", uri ? uri : ""});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Committed is the point where the new document replaces the old. Without the reset, counts of
    // a page that is gone would keep has_listener true for events nobody hears, and the new page's
    // listen calls would add to them.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document has none of the old one's listeners.
    auto bridge = static_cast<std::weak_ptr<WebViewBridge>*>(data)->lock();
    if (!bridge) return;
    std::lock_guard lock(bridge->mu_);
    bridge->listeners_.clear();
  }

  // A weak reference on a GObject has no destroy callback for its data, so this function frees it,
  // whether or not the bridge is still there. The object argument is already being torn down and
  // is left alone.
  static void on_view_destroyed(gpointer data, GObject*) {
    auto* weak = static_cast<std::weak_ptr<WebViewBridge>*>(data);
    if (auto bridge = weak->lock()) {
      bridge->main_view_ = nullptr;
      std::lock_guard lock(bridge->mu_);
      bridge->has_view_ = false;
      bridge->listeners_.clear();
    }
    delete weak;
  }
};

WebViewBridge::WebViewBridge(Options options) : options_(std::move(options)) {}

WebViewBridge::~WebViewBridge() = default;

// create_main_view calls weak_from_this and post calls shared_from_this, so a bridge has to be
// owned by a shared_ptr from the start.
std::shared_ptr<WebViewBridge> WebViewBridge::create(Options options) {
  return std::shared_ptr<WebViewBridge>(new WebViewBridge(std::move(options)));
}

// Prepares the message handler and the script before the view exists, so the first document
// already finds both. The returned view carries a floating reference, as new GTK widgets do, for
// the container that takes it.
WebKitWebView* WebViewBridge::create_main_view(WebKitWebContext* context, bool automation) {
  GOwned<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  const std::string handler(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), handler.c_str(), nullptr);
  const std::string script(kBridgeScript);
  // At document start the script runs before the page's own, and in the top frame only, so
  // embedded frames get no __CORVANTA__ object.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager.get(), user_script);
  webkit_user_script_unref(user_script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager.get(), "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
  main_view_ = view;
  {
    std::lock_guard lock(mu_);
    has_view_ = true;
  }
  // One weak_ptr per connection, because each is freed on its own: two by `drop` when GLib removes
  // the handler, the third by on_view_destroyed.
  auto weak = [this] { return new std::weak_ptr<WebViewBridge>(weak_from_this()); };
  auto drop = [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<WebViewBridge>*>(p); };
  g_signal_connect_data(manager.get(), ("script-message-with-reply-received::" + handler).c_str(),
                        G_CALLBACK(Handlers::on_message), weak(), drop, GConnectFlags(0));
  g_signal_connect(view, "decide-policy", G_CALLBACK(Handlers::on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(Handlers::on_create), nullptr);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(Handlers::on_load_changed), weak(), drop, GConnectFlags(0));
  auto* destroyed = weak();
  g_object_weak_ref(G_OBJECT(view), Handlers::on_view_destroyed, destroyed);
  return view;
}

// Answers a page's facility call before returning. The allow list is asked first, and the code
// below leans on it: within "event" a call other than "listen" counts as "unlisten", and outside
// it what is not one of the two permission calls is taken as a notification.
void WebViewBridge::facility_call(const std::string& facility, const std::string& call, const std::string& args,
                                  commands::Responder& responder) {
  if (!options_.app->allows(facility, call)) {
    commands::reject_text(responder, "facility call " + facility + "." + call + " is not allowed");
    return;
  }
  // The last argument turns exceptions off: bad JSON gives a discarded value, which is not an
  // object, so text_of finds nothing in it and an event call ends in "event name missing".
  auto parsed = nlohmann::json::parse(args, nullptr, false);
  auto text_of = [&](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (facility == "event") {
    auto event = text_of(parsed, "event");
    if (!event) return commands::reject_text(responder, "event name missing");
    if (auto valid = commands::check_event_name(*event); !valid) return commands::reject_text(responder, valid.error());
    {
      std::lock_guard lock(mu_);
      if (call == "listen") {
        // A count, not a flag, as several callbacks may listen to one event: two listens make 2,
        // one unlisten leaves 1 and the event stays wanted, the second reaches 0 and erases the
        // entry. An unlisten for an unknown event changes nothing.
        ++listeners_[*event];
      } else if (auto it = listeners_.find(*event); it != listeners_.end() && --it->second <= 0) {
        listeners_.erase(it);
      }
    }
    return commands::resolve(responder, nullptr);
  }
  // The notification facility: the desktop asks nothing of the program, so permission is granted.
  if (call == "is_permission_granted") return commands::resolve(responder, true);
  if (call == "request_permission") return commands::resolve(responder, "granted");
  const nlohmann::json options = parsed.is_object() ? parsed.value("options", nlohmann::json()) : nlohmann::json();
  auto title = text_of(options, "title");
  if (!title) return commands::reject_text(responder, "notification title missing");
  if (options_.notifications) {
    runtime::DesktopNotification notification;
    notification.title = std::move(*title);
    notification.body = text_of(options, "body").value_or("");
    options_.notifications->show(notification);
  }
  commands::resolve(responder, nullptr);
}

// After this, post refuses new jobs and web_views is empty. Jobs still queued are destroyed unrun
// with mu_ held, so a job's destructor must not call back into the bridge; a batch that run_queued
// has already taken still runs.
void WebViewBridge::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  jobs_.clear();
}

std::vector<commands::WebViewId> WebViewBridge::web_views() {
  // Asks has_view_ rather than main_view_, since the flag is written under mu_ and can be read
  // from other threads.
  std::lock_guard lock(mu_);
  if (closed_ || !has_view_) return {};
  return {kMainViewId};
}

bool WebViewBridge::has_listener(commands::WebViewId view, std::string_view event) {
  std::lock_guard lock(mu_);
  return view == kMainViewId && listeners_.find(event) != listeners_.end();
}

// Queues a job for the main loop, or returns false once the bridge is closed. scheduled_ says that
// an idle source is already on its way: three posts in a row add three jobs but one source.
bool WebViewBridge::post(std::move_only_function<void()> job) {
  bool schedule;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) {
    // One idle source drains the queue in order; it holds the bridge until then.
    auto* self = new std::shared_ptr<WebViewBridge>(shared_from_this());
    // Default priority comes ahead of GTK's redraws, where the usual idle priority would let
    // answers wait behind them.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::shared_ptr<WebViewBridge>*>(p))->run_queued();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer p) { delete static_cast<std::shared_ptr<WebViewBridge>*>(p); });
  }
  return true;
}

// The swap and the reset of scheduled_ happen under one lock, so a job posted afterwards finds
// scheduled_ false and brings its own source. The jobs run with the lock released, which lets them
// call post or has_listener without a deadlock.
void WebViewBridge::run_queued() {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(jobs_);
    scheduled_ = false;
  }
  for (auto& job : batch) job();
}

std::expected<void, std::string> WebViewBridge::deliver(commands::WebViewId view, std::string_view event,
                                                        const std::string& message) {
  (void)event;
  if (view != kMainViewId || main_view_ == nullptr) return std::unexpected("no such web view");
  const char* uri = webkit_web_view_get_uri(main_view_);
  if (uri == nullptr || !is_app_uri(uri)) return std::unexpected("the web view does not show the app");
  // Parsed in the page rather than run as a literal: in a literal a "__proto__" key would set the
  // payload's prototype instead of being a key.
  const std::string script =
      "window.__corvanta_deliver && window.__corvanta_deliver(JSON.parse(" + json_text(message) + "));";
  // The message is encoded twice: {"n":1} becomes the literal "{\"n\":1}", which JSON.parse turns
  // back into an object. Nothing waits for the script, so success means that it was handed to
  // WebKit, not that a listener ran.
  webkit_web_view_evaluate_javascript(main_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

// Lets an automation session drive the window that already exists. A session asks for a view
// through create-web-view and gets main_view, which must have been built with create_main_view's
// automation flag on for WebKit to take it. `main_view` is borrowed, so it has to outlive the
// sessions.
void allow_automation(WebKitWebContext* context, WebKitWebView* main_view, std::string name, std::string version) {
  struct Info {
    WebKitWebView* view;
    std::string name;
    std::string version;
  };
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Owned by the signal connection, since a session starts after this function has returned; the
  // lambda at the end frees it when the handler is removed.
  auto* info = new Info{main_view, std::move(name), std::move(version)};
  auto on_started = +[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* info = static_cast<Info*>(data);
    WebKitApplicationInfo* application = webkit_application_info_new();
    webkit_application_info_set_name(application, info->name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // A version that does not parse is reported as 0.0.0; one with major 1, minor 2 and patch 3 as
    // 1.2.3.
    if (auto parsed = parse_semantic_version(info->version)) {
      major = static_cast<unsigned>(parsed->major), minor = static_cast<unsigned>(parsed->minor);
      micro = static_cast<unsigned>(parsed->patch);
    }
    webkit_application_info_set_version(application, major, minor, micro);
    webkit_automation_session_set_application_info(session, application);
    webkit_application_info_unref(application);
    auto on_create = +[](WebKitAutomationSession*, gpointer view) -> WebKitWebView* {
      return WEBKIT_WEB_VIEW(view);
    };
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create), info->view);
  };
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_started), info,
                        [](gpointer p, GClosure*) { delete static_cast<Info*>(p); }, GConnectFlags(0));
}

}  // namespace corvanta::app
