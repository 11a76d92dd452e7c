#pragma once
// The window's web view and its page bridge: the page is served from the asset table under the
// app's own scheme, calls commands and a few facility calls through one script message handler
// with replies, and receives events in order through the emitter's sink.
//
//   auto bridge = WebViewBridge::create({.app = context, .invoke = invoke, .notifications = service});
//   WebKitWebView* view = bridge->create_main_view(web_context, automation);
//   webkit_web_view_load_uri(view, kPageUrl.data());
//   auto emitter = std::make_shared<commands::DesktopEmitter>(bridge, service);
//
// Whatever runs in this view reaches every command, key export included, so only the app's own
// page may: messages are accepted only while the view shows the app origin, navigation off it
// and new windows are refused. The WebKit headers stay in the source file.

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/emitter.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace corvanta::app {

struct AppContext;

inline constexpr std::string_view kAssetScheme = "corvanta";
inline constexpr std::string_view kAssetOrigin = "corvanta://app";
inline constexpr std::string_view kPageUrl = "corvanta://app/index.html";
// The script message handler the page posts to.
inline constexpr std::string_view kBridgeHandler = "corvanta";

// Starts a command: the dispatcher's invoke_handler in the program. It settles the responder
// exactly once, from any thread.
using CommandInvoker = std::function<void(std::string_view command, std::string args, commands::Responder)>;

// Serves `app`'s assets on `context` under kAssetScheme, registered as a secure scheme.
void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<const AppContext> app);

// Whether `uri` is on the app origin (a blob of it included, for downloads).
bool is_app_uri(std::string_view uri);

// The script the page gets at document start in its top frame: window.__CORVANTA__ with
// invoke, listen, unlisten, the notification calls and facility().
std::string_view page_bridge_script();

class WebViewBridge final : public commands::WebViewSink, public std::enable_shared_from_this<WebViewBridge> {
 public:
  struct Options {
    std::shared_ptr<const AppContext> app;
    CommandInvoker invoke;
    std::shared_ptr<commands::NotificationService> notifications;  // may be null
  };

  static std::shared_ptr<WebViewBridge> create(Options options);
  ~WebViewBridge() override;

  // On the main thread: the main view, with its own content manager carrying the bridge, and
  // the navigation and new-window refusals. With `automation` it is built controlled by
  // automation, as WebDriver sessions require.
  WebKitWebView* create_main_view(WebKitWebContext* context, bool automation);
  WebKitWebView* main_view() const { return main_view_; }

  // On the main thread, before the loop ends: later posts fail and queued jobs are dropped.
  void close();

  // commands::WebViewSink
  std::vector<commands::WebViewId> web_views() override;
  bool has_listener(commands::WebViewId view, std::string_view event) override;
  bool post(std::move_only_function<void()> job) override;
  std::expected<void, std::string> deliver(commands::WebViewId view, std::string_view event,
                                           const std::string& message) override;

  // Internal, called from the WebKit signal handlers.
  struct Handlers;

 private:
  explicit WebViewBridge(Options options);
  void run_queued();
  // Event subscription and the notification calls the access table grants.
  void facility_call(const std::string& facility, const std::string& call, const std::string& args,
                     commands::Responder& responder);

  const Options options_;
  WebKitWebView* main_view_ = nullptr;  // main thread

  std::mutex mu_;
  // The page's listeners by event name, with how many each has; reset when a page loads.
  std::map<std::string, int, std::less<>> listeners_;  // guarded by mu_
  std::deque<std::move_only_function<void()>> jobs_;   // guarded by mu_
  bool scheduled_ = false;                              // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
  bool has_view_ = false;                               // guarded by mu_; main_view_ for other threads
};

// Lets a WebDriver session drive the main view: automation allowed on `context`, the session's
// new views are `main_view`, named after the program. Only with the program's "--automation".
void allow_automation(WebKitWebContext* context, WebKitWebView* main_view, std::string name, std::string version);

}  // namespace corvanta::app
