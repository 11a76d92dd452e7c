// A window with the app's web view, asset scheme and page bridge and stand-in commands, for the
// window tests that need commands the desktop program does not have yet. WebKitWebDriver starts it with "--automation".
//
//   webview_host [--automation]   the window, loading the page
//   webview_host --print-policy   prints the page's policy header and exits
//
// Commands it answers (stand-ins with the real names of the table):
//   request_microphone_permission   true, as in the desktop shell
//   get_conversation                the frame reads its "hash" key; then "not_found"
//   trigger_announce                emits the event {"event", "payload"} of its arguments from a
//                                   runtime thread, then answers null
//   api_version                     answers null at once (the benchmark's no-op)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "app/assets.hpp"
#include "app/command_table.hpp"
#include "app/main_window.hpp"
#include "app/webview_bridge.hpp"
#include "base/runtime.hpp"
#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/emitter.hpp"
#include "corvanta-runtime/events.hpp"

namespace {

using corvanta::commands::AppError;
using corvanta::commands::CommandContext;
using corvanta::commands::param;
using nlohmann::json;

class PrintedNotifications final : public corvanta::commands::NotificationService {
 public:
  void show(const corvanta::runtime::DesktopNotification& notification) override {
    std::fprintf(stderr, "notification: %s\n", notification.title.c_str());
  }
};

struct Host {
  bool automation = false;
  base::Runtime runtime;
  std::shared_ptr<const corvanta::app::AppContext> context = corvanta::app::build_app_context();
  std::shared_ptr<corvanta::app::WebViewBridge> bridge;
  std::shared_ptr<corvanta::commands::DesktopEmitter> emitter;
  std::unique_ptr<corvanta::app::Dispatcher> dispatcher;
};

void add_commands(Host& host) {
  using corvanta::commands::task_command;
  auto check = [](std::expected<void, std::string> added) {
    if (!added) std::fprintf(stderr, "webview_host: %s\n", added.error().c_str());
  };
  check(host.dispatcher->add(task_command(
      "request_microphone_permission",
      [](CommandContext) -> asio::awaitable<std::expected<bool, AppError>> { co_return true; })));
  check(host.dispatcher->add(task_command(
      "get_conversation",
      [](CommandContext, std::string) -> asio::awaitable<std::expected<json, AppError>> {
        co_return std::unexpected(AppError{"not_found", "Conversation not found"});
      },
      param<std::string>("hash"))));
  std::weak_ptr<corvanta::commands::DesktopEmitter> emitter = host.emitter;
  check(host.dispatcher->add(task_command(
      "trigger_announce",
      [emitter](CommandContext, std::string event, json payload) -> asio::awaitable<std::expected<void, AppError>> {
        if (auto target = emitter.lock()) target->emit(event, std::move(payload));
        co_return std::expected<void, AppError>();
      },
      param<std::string>("event"), param<json>("payload"))));
  check(host.dispatcher->add(task_command(
      "api_version", [](CommandContext) -> asio::awaitable<std::expected<void, AppError>> {
        co_return std::expected<void, AppError>();
      })));
}

void activate(GtkApplication* application, gpointer data) {
  auto& host = *static_cast<Host*>(data);
  host.runtime.start();

  auto notifications = std::make_shared<PrintedNotifications>();
  host.dispatcher = std::make_unique<corvanta::app::Dispatcher>(host.runtime, CommandContext{});
  host.bridge = corvanta::app::WebViewBridge::create(
      {.app = host.context,
       .invoke = [&host](std::string_view name, std::string args, corvanta::commands::Responder responder) {
         host.dispatcher->invoke_handler(name, std::move(args), std::move(responder));
       },
       .notifications = notifications});
  host.emitter = std::make_shared<corvanta::commands::DesktopEmitter>(host.bridge, notifications);
  add_commands(host);

  corvanta::app::build_main_window(application, *host.bridge, host.context, {.automation = host.automation});
}

gint handle_options(GApplication*, GVariantDict* options, gpointer data) {
  auto& host = *static_cast<Host*>(data);
  host.automation = g_variant_dict_contains(options, "automation");
  return -1;  // go on
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-policy") == 0) {
    auto context = corvanta::app::build_app_context();
    std::printf("%s\n", corvanta::app::page_policy(context->content_security_policy, context->assets.table(),
                                                    "/index.html")
                            .c_str());
    return 0;
  }
  Host host;
  GtkApplication* application = gtk_application_new("org.corvanta.WebViewHost", G_APPLICATION_DEFAULT_FLAGS);
  g_application_add_main_option(G_APPLICATION(application), "automation", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                "Let a WebDriver session drive the window", nullptr);
  g_signal_connect(application, "handle-local-options", G_CALLBACK(handle_options), &host);
  g_signal_connect(application, "activate", G_CALLBACK(activate), &host);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  if (host.bridge) host.bridge->close();
  host.runtime.stop();
  host.runtime.join_for(std::chrono::seconds(5));
  g_object_unref(application);
  return status;
}
