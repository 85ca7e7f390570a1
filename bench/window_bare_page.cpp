// The reference of the start-up benchmark: a bare WebKitGTK window of the same size that loads the same page
// (the program's embedded assets, served through a URI scheme with the same headers) and ends as soon as the
// page has first painted. No environment check, no single-instance guard, no bridge, no service watcher.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "apps/windows/shell/app_context.hpp"
#include "apps/windows/shell/bridge_scripts.hpp"

namespace {

using namespace teskal::ui::shell;

const AppContext* g_context = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  const EmbeddedAsset* asset = g_context->find_asset(webkit_uri_scheme_request_get_path(request));
  auto body = asset ? decompress_asset(*asset) : teskal::Result<std::string, teskal::Error>(std::string());
  std::string bytes = body ? *body : std::string();
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset) {
    soup_message_headers_append(headers, "Content-Type", std::string(content_type_for(asset->key)).c_str());
    if (is_html_path(asset->key)) soup_message_headers_append(headers, "Content-Security-Policy", g_context->policy_for(*asset).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void painted(WebKitUserContentManager*, gpointer, gpointer) {
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  static auto context = build_app_context(generated_context());
  if (!context) return 1;
  g_context = &*context;
  gtk_init(&argc, &argv);
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, "teskal", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "teskal");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "teskal");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(painted), nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(content, "painted", "bench");
  auto script = first_paint_script("painted");
  WebKitUserScript* s = webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "bench", nullptr, nullptr);
  webkit_user_content_manager_add_script(content, s);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 780);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "teskal://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}
