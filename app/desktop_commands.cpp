/*
 * Opens web links with the desktop's handler, offers a few desktop commands and sends web view
 * downloads through the desktop portal's save dialog. Each download started in the default web
 * context gets handlers that choose a destination, note a failure and tell the page how it ended.
 * The destination is settled asynchronously: ask_where_to_save subscribes to the answer and calls
 * the portal, and on_response or an error leads to finish. A SaveRequest is shared by the pending
 * call and the awaited answer, and goes away when both have released it.
 */
#include "app/desktop_commands.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/log_target.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace corvanta::app {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes over a string allocated by GLib and frees it; null becomes empty text.
std::string take_text(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Drops a stored-name prefix: one or more digits, then "_".
std::string without_stored_prefix(std::string name) {
  // "1712_report.pdf" becomes "report.pdf", while "2024.pdf" and "_a.pdf" stay as they are because
  // digits and "_" must both be there.
  size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits])) != 0) ++digits;
  if (digits > 0 && digits < name.size() && name[digits] == '_') name.erase(0, digits + 1);
  return name;
}

// Takes what follows the last "/" of the path, without query or fragment. The text stays
// percent-encoded, so "/a/my%20file.pdf" gives "my%20file.pdf". Text that does not parse, or a
// path without a leading "/", gives "download".
std::string url_file_name(std::string_view url) {
  GUri* parsed = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return "download";
  const std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (path.empty() || path.front() != '/') return "download";
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::expected<std::string, std::string> external_url(std::string_view text) {
  const std::string trimmed(base::trim_white_space(text));
  GUri* parsed = g_uri_parse(trimmed.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return std::unexpected(std::string(kInvalidUrl));
  const std::string scheme = ascii_lower(g_uri_get_scheme(parsed));
  const char* host = g_uri_get_host(parsed);
  // Checked before the host, so a "mailto:" link, which has none, is told that only web links are
  // allowed.
  if (scheme != "http" && scheme != "https") {
    g_uri_unref(parsed);
    return std::unexpected(std::string(kOnlyHttpLinks));
  }
  if (host == nullptr || *host == '\0') {
    g_uri_unref(parsed);
    return std::unexpected(std::string(kInvalidUrl));
  }
  const std::string lower_host = ascii_lower(host);
  // The getters return pointers into parsed, so it may be freed only after the new URI is built.
  GUri* normalised = g_uri_build(G_URI_FLAGS_ENCODED, scheme.c_str(), g_uri_get_userinfo(parsed), lower_host.c_str(),
                                 g_uri_get_port(parsed), g_uri_get_path(parsed), g_uri_get_query(parsed),
                                 g_uri_get_fragment(parsed));
  g_uri_unref(parsed);
  std::string out = take_text(g_uri_to_string(normalised));
  g_uri_unref(normalised);
  return out;
}

std::expected<void, std::string> open_external_url(std::string url) {
  auto checked = external_url(url);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Passed as one argument with no shell in between, so characters such as "&" in the link have no
  // special meaning. The checked text starts with "http", so it cannot be read as an option.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), checked->data(), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib would reap the child itself, and the watch below needs the
  // child left to it.
  const auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN);
  // Success means only that the program was started; its exit status is ignored.
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error)) {
    std::string text = "Failed to open link: " + std::string(error->message);
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  // Never waited for; the watch only reaps it.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

// The suggested name wins, and the URL is used only when that is empty; either one then loses its
// stored-name prefix.
std::string download_file_name(std::string_view suggested, std::string_view url) {
  return without_stored_prefix(suggested.empty() ? url_file_name(url) : std::string(suggested));
}

std::vector<commands::CommandWrapper> desktop_commands() {
  using commands::param;
  std::vector<commands::CommandWrapper> wrappers;
  wrappers.push_back(commands::plain_command(
      "open_external_url",
      [](const commands::CommandContext&, std::string url) { return open_external_url(std::move(url)); },
      param<std::string>("url")));
  // Always refuses with a fixed text; the three parameters are still declared, so a call has to
  // supply them.
  wrappers.push_back(commands::plain_command(
      "save_image_to_photos",
      [](const commands::CommandContext&, std::string, std::string, std::string) -> std::expected<void, std::string> {
        return std::unexpected(std::string(kNoPhotoSaving));
      },
      param<std::string>("filename"), param<std::string>("mime"), param<std::string>("dataBase64")));
  // Answers true at once, without asking the system.
  wrappers.push_back(commands::task_command(
      "request_microphone_permission",
      [](commands::CommandContext) -> asio::awaitable<std::expected<bool, std::string>> { co_return true; }));
  return wrappers;
}

// ---- downloads ----

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// One save dialog in flight, held by the pending call and by the unanswered dialog; owns a
// reference on its download.
struct SaveRequest {
  WebKitDownload* download = nullptr;
  GDBusConnection* bus = nullptr;
  // Zero means no subscription.
  guint subscription = 0;
  // The object path now listened on, kept to compare with the one the portal returns.
  std::string handle;
  // finish drops one hold and the end of the call the other, whichever comes first. The plain
  // counter relies on both callbacks being delivered in the same main context.
  int holders = 2;
  bool answered = false;

  ~SaveRequest() {
    if (bus != nullptr) g_object_unref(bus);
    g_object_unref(download);
  }
};

void release(SaveRequest* request) {
  if (--request->holders == 0) delete request;
}

// An empty destination cancels the download.
void finish(SaveRequest* request, const std::string& destination) {
  // Makes settling happen once; a second pass would decide the download again and drop a hold that
  // is not its own.
  if (request->answered) return;
  request->answered = true;
  // Must come before the release: the subscription carries a bare pointer to the request.
  if (request->subscription != 0) g_dbus_connection_signal_unsubscribe(request->bus, request->subscription);
  request->subscription = 0;
  if (destination.empty()) {
    webkit_download_cancel(request->download);
  } else {
    webkit_download_set_destination(request->download, destination.c_str());
  }
  // May delete the request, so a caller that uses it after finish must still have its own hold.
  release(request);
}

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* request = static_cast<SaveRequest*>(data);
  // Zero is the only response that means the user chose a file; any other leaves the destination
  // empty and so cancels.
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  // Copied because the strings in uris belong to results; only the array itself is allocated,
  // hence the plain g_free.
  std::string destination;
  const gchar** uris = nullptr;
  if (response == 0 && g_variant_lookup(results, "uris", "^a&s", &uris) && uris != nullptr && uris[0] != nullptr) {
    destination = uris[0];
  }
  g_free(uris);
  g_variant_unref(results);
  finish(request, destination);
}

void subscribe(SaveRequest* request, const std::string& handle) {
  // Drops the subscription to the old path first, so that one request never listens on two.
  if (request->subscription != 0) g_dbus_connection_signal_unsubscribe(request->bus, request->subscription);
  request->handle = handle;
  request->subscription = g_dbus_connection_signal_subscribe(
      request->bus, kPortalName, "org.freedesktop.portal.Request", "Response", handle.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response,
      request, nullptr);
}

void on_save_file_called(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<SaveRequest*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    BASE_LOG(debug, kLogTarget, "save dialog failed", {"error", error->message});
    g_error_free(error);
    // No dialog will answer, so finish gives up its hold and cancels the download, and the next
    // line drops the call's hold.
    finish(request, "");
    release(request);
    return;
  }
  // Borrowed from reply, so subscribe has to copy it before reply is released. A request already
  // answered must not subscribe again, since nothing would remove that subscription.
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  // Older portals choose the request path themselves.
  if (!request->answered && request->handle != handle) subscribe(request, handle);
  g_variant_unref(reply);
  release(request);
}

void ask_where_to_save(WebKitDownload* download, const std::string& name) {
  // Gives each dialog of this process its own token, so that answers to simultaneous downloads do
  // not mix.
  static std::atomic<uint64_t> next_token{0};
  // The extra reference keeps the download alive until the user has answered.
  auto* request = new SaveRequest{.download = WEBKIT_DOWNLOAD(g_object_ref(download))};
  GError* error = nullptr;
  request->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (request->bus == nullptr) {
    BASE_LOG(debug, kLogTarget, "save dialog failed", {"error", error->message});
    g_error_free(error);
    // Neither the call nor the subscription exists yet, so both holds are dropped here: two, one,
    // zero.
    finish(request, "");
    release(request);
    return;
  }
  const std::string token = "corvanta" + std::to_string(next_token.fetch_add(1));
  // The portal derives the request path from the caller's bus name and token. For ":1.42" and
  // "corvanta0" the path ends in "/request/1_42/corvanta0".
  std::string sender = g_dbus_connection_get_unique_name(request->bus) + 1;  // without ':'
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  // Subscribed before the call: the answer may come before the call returns.
  std::string request_path = kPortalPath;
  request_path.append("/request/").append(sender).append("/").append(token);
  subscribe(request, request_path);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(name.c_str()));
  // The reply carries only the request's path and the user's choice arrives as a signal, so a
  // dialog left open for long does not run into the call's timeout. The call consumes the options
  // builder.
  g_dbus_connection_call(request->bus, kPortalName, kPortalPath, "org.freedesktop.portal.FileChooser", "SaveFile",
                         g_variant_new("(ssa{sv})", "", "Save File", &options), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_save_file_called, request);
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  WebKitURIRequest* uri_request = webkit_download_get_request(download);
  const char* uri = uri_request != nullptr ? webkit_uri_request_get_uri(uri_request) : nullptr;
  ask_where_to_save(download, download_file_name(suggested != nullptr ? suggested : "", uri != nullptr ? uri : ""));
  return TRUE;  // answered later, from the dialog
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  WebKitURIRequest* uri_request = webkit_download_get_request(download);
  const char* uri = uri_request != nullptr ? webkit_uri_request_get_uri(uri_request) : nullptr;
  BASE_LOG(debug, kLogTarget, "download failed", {"url", uri != nullptr ? uri : ""});
  // WebKit emits "finished" after "failed" as well, and that signal does not tell the outcome, so
  // the mark carries it over.
  g_object_set_data(G_OBJECT(download), "corvanta-failed", GINT_TO_POINTER(1));
}

// The page says "Saved" only once the file is written: it hears how each download ended
// (a cancelled save dialog ends it as failed).
void on_download_finished(WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  // Without a view there is no page to tell.
  if (view == nullptr) return;
  const bool saved = g_object_get_data(G_OBJECT(download), "corvanta-failed") == nullptr;
  // Only "true" or "false" varies in the script; no file name or address enters it.
  const std::string script = std::string("document.dispatchEvent(new CustomEvent('cv-download-done', {detail: {saved: ") +
                             (saved ? "true" : "false") + "}}));";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Connected as soon as the download starts, before WebKit asks for its destination.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

}  // namespace

void install_download_handler() {
  WebKitWebContext* context = webkit_web_context_get_default();
  // The mark on the shared context makes repeated calls harmless; a second connection would attach
  // the handlers twice and tell the page twice about each download.
  if (g_object_get_data(G_OBJECT(context), "corvanta-downloads") != nullptr) return;
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  g_object_set_data(G_OBJECT(context), "corvanta-downloads", GINT_TO_POINTER(1));
}

}  // namespace corvanta::app
