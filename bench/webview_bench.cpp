// The page bridge in a real web view (run under xvfb-run): a no-op command page → backend →
// page, one at a time and 100 in flight, beside a bare echo handler on the same view; events
// into a page listener beside bare evaluate_javascript calls.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>

#include "app/app_context.hpp"
#include "app/command_table.hpp"
#include "app/webview_bridge.hpp"
#include "base/runtime.hpp"
#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/emitter.hpp"

namespace {

using corvanta::commands::AppError;
using corvanta::commands::CommandContext;

struct View {
  base::Runtime runtime;
  std::shared_ptr<corvanta::app::WebViewBridge> bridge;
  std::unique_ptr<corvanta::app::Dispatcher> dispatcher;
  std::shared_ptr<corvanta::commands::DesktopEmitter> emitter;
  WebKitWebView* view = nullptr;
  int done = 0;  // set by the page's "done" message
};

void pump_until(View& v, int wanted) {
  while (v.done < wanted) g_main_context_iteration(nullptr, TRUE);
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

void on_done(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) { ++static_cast<View*>(data)->done; }

View& view() {
  static View* v = [] {
    auto* v = new View;
    gtk_init(nullptr, nullptr);
    v->runtime.start();
    WebKitWebContext* context = webkit_web_context_get_default();
    auto app = corvanta::app::build_app_context();
    corvanta::app::register_asset_scheme(context, app);
    v->dispatcher = std::make_unique<corvanta::app::Dispatcher>(v->runtime, CommandContext{});
    (void)v->dispatcher->add(corvanta::commands::task_command(
        "api_version", [](CommandContext) -> asio::awaitable<std::expected<void, AppError>> {
          co_return std::expected<void, AppError>();
        }));
    v->bridge = corvanta::app::WebViewBridge::create(
        {.app = app,
         .invoke = [v](std::string_view name, std::string args, corvanta::commands::Responder responder) {
           v->dispatcher->invoke_handler(name, std::move(args), std::move(responder));
         },
         .notifications = nullptr});
    v->emitter = std::make_shared<corvanta::commands::DesktopEmitter>(v->bridge, nullptr);
    v->view = v->bridge->create_main_view(context, false);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(v->view);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "echo", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "done");
    g_signal_connect(manager, "script-message-received::done", G_CALLBACK(on_done), v);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(v->view));
    gtk_widget_show_all(window);
    // The page's own script marks it loaded; the check reports back through "done".
    webkit_user_content_manager_add_script(
        manager, webkit_user_script_new("addEventListener('load', () => webkit.messageHandlers.done.postMessage(0));",
                                        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_web_view_load_uri(v->view, std::string(corvanta::app::kPageUrl).c_str());
    pump_until(*v, 1);
    return v;
  }();
  return *v;
}

// Runs `body` (an async function body) in the page and waits for it to report back.
void run_in_page(View& v, const std::string& body) {
  const int wanted = v.done + 1;
  const std::string script = "(async () => {" + body + "})().then(() => webkit.messageHandlers.done.postMessage(1));";
  webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  pump_until(v, wanted);
}

constexpr int kBatch = 100;

const std::string kInvoke = "window.__CORVANTA__.invoke('api_version', {})";
const std::string kEcho = "webkit.messageHandlers.echo.postMessage({})";

void sequential(benchmark::State& state, const std::string& call) {
  View& v = view();
  for (auto _ : state) run_in_page(v, "for (let i = 0; i < 100; i++) await " + call + ";");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void in_flight(benchmark::State& state, const std::string& call) {
  View& v = view();
  for (auto _ : state) run_in_page(v, "await Promise.all(Array.from({length: 100}, () => " + call + "));");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_CommandSequential(benchmark::State& state) { sequential(state, kInvoke); }
void BM_EchoSequential(benchmark::State& state) { sequential(state, kEcho); }
void BM_Command100InFlight(benchmark::State& state) { in_flight(state, kInvoke); }
void BM_Echo100InFlight(benchmark::State& state) { in_flight(state, kEcho); }

// 100 events into a listener that reports the hundredth.
void BM_EventsIntoListener(benchmark::State& state) {
  View& v = view();
  run_in_page(v, R"(
    window.__seen = 0;
    await window.__CORVANTA__.listen("bench_event", () => {
      if (++window.__seen % 100 === 0) webkit.messageHandlers.done.postMessage(2);
    });)");
  const nlohmann::json payload = {{"n", 1}, {"text", "hello"}};
  for (auto _ : state) {
    const int wanted = v.done + 1;
    for (int i = 0; i < kBatch; ++i) v.emitter->emit("bench_event", payload);
    pump_until(v, wanted);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BareEvaluateJavascript(benchmark::State& state) {
  View& v = view();
  run_in_page(v, "window.__bare = 0;");
  const std::string script =
      R"(((m) => { if (++window.__bare % 100 === 0) webkit.messageHandlers.done.postMessage(3); })()"
      R"({"event":"bench_event","payload":{"n":1,"text":"hello"}});)";
  for (auto _ : state) {
    const int wanted = v.done + 1;
    for (int i = 0; i < kBatch; ++i) {
      webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    pump_until(v, wanted);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_CommandSequential)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EchoSequential)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Command100InFlight)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Echo100InFlight)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EventsIntoListener)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BareEvaluateJavascript)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
