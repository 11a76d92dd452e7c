/*
 * Builds the GTK window around the bridge's web view and starts loading the page under a temporary
 * label. Everything the page depends on comes before the load: the asset scheme, the start-up
 * script, the view's settings and the load handler. When the load finishes, the handler
 * disconnects itself and removes the label.
 */
#include "app/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_context.hpp"
#include "app/webview_bridge.hpp"

namespace corvanta::app {

namespace {

void on_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer label) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Disconnecting comes first because the view outlives the label: a later page load would
  // otherwise call this with a destroyed widget.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_page_loaded), label);
  gtk_widget_destroy(GTK_WIDGET(label));
}

// The view under a first line that the window shows at once.
GtkWidget* with_starting_line(WebKitWebView* view) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  GtkWidget* label = gtk_label_new(kStartingText);
  gtk_widget_set_name(label, kStartingLabelName);
  gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), label);
  // Pointer events over the label go through to the view below.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), label, TRUE);
  // The label goes with the window if the page never loads.
  g_signal_connect_object(view, "load-changed", G_CALLBACK(on_page_loaded), label, GConnectFlags(0));
  return overlay;
}

}  // namespace

std::string startup_flags_script(bool diagnostics) {
  std::string script = "window.__CORVANTA_DESKTOP__ = true;";
  if (diagnostics) script += "window.__CORVANTA_DIAGNOSTICS__ = true;";
  return script;
}

bool developer_tools_enabled(bool diagnostics, std::optional<std::string_view> setting) {
  // The comparison is exact, so "TRUE" or "1" leaves the tools off unless diagnostics are on.
  return diagnostics || (setting && *setting == "true");
}

GtkWidget* build_main_window(GtkApplication* application, WebViewBridge& bridge,
                             const std::shared_ptr<const AppContext>& context, const MainWindowOptions& options) {
  WebKitWebContext* web_context = webkit_web_context_get_default();
  // A scheme is registered once per context; a second window would be refused it.
  if (g_object_get_data(G_OBJECT(web_context), "corvanta-asset-scheme") == nullptr) {
    register_asset_scheme(web_context, context);
    // The value 1 is only a non-null mark; it is set on the context, not the window, because the
    // registration belongs to the context.
    g_object_set_data(G_OBJECT(web_context), "corvanta-asset-scheme", GINT_TO_POINTER(1));
  }

  GtkWidget* window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window), kMainWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  // Only the minimum size is flagged as valid, so the zeros in the other geometry fields are
  // ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorated ? TRUE : FALSE);

  WebKitWebView* view = bridge.create_main_view(web_context, options.automation);
  if (!options.init_script.empty()) {
    // The two null lists set no limits on the page addresses. Injection at document start lets the
    // page's own scripts see the flags from their first line.
    WebKitUserScript* script =
        webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    // The content manager keeps its own reference, so the one from creation is released here.
    webkit_user_script_unref(script);
  }
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view),
                                              options.developer_extras ? TRUE : FALSE);
  if (options.automation) {
    allow_automation(web_context, view, context->product_name, context->version);
    // A WebDriver session's delete closes the view; without a window gone it answers "no such window".
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  }
  // This also connects the load handler, so it must come before the load starts or the label could
  // miss its removal.
  gtk_container_add(GTK_CONTAINER(window), with_starting_line(view));
  // The string copy provides the terminating null that a string view does not promise; it lives
  // until the call returns.
  webkit_web_view_load_uri(view, std::string(kPageUrl).c_str());
  gtk_widget_show_all(window);
  // GTK owns the toplevel until it is destroyed, so the caller gets a pointer without a reference
  // to release.
  return window;
}

}  // namespace corvanta::app
