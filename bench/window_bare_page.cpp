// The reference of the window benchmarks: a bare WebKitGTK window of the same size that loads the same page
// (the program's embedded assets, served through a URI scheme with the same headers). No environment check,
// no single-instance guard, no bridge to the service, no service watcher.
//
//   window_bare_page                 start-up benchmark: ends as soon as the page has first painted
//   window_bare_page --automation    memory benchmark: started by WebKitWebDriver, stays until the driver ends
//                                    its session; a web context with WebKit's default settings
//
// Held open, the page gets the answers of the desktop program from the file that TESKAL_BARE_ANSWERS names
// ({"status": ..., "account_state": ..., "sync": ...}), through a stand-in of the bridge that does nothing but
// answer from that table, so it shows what the program's window shows: the home screen of a logged-in user
// with the synced directory. Every other command is refused.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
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

// The page's bridge, answering from a table (the JSON text of an object: command to result).
std::string answering_bridge(const std::string& answers) {
  return "(() => {\n"
         "  const answers = " + answers + ";\n"
         "  const copy = (v) => JSON.parse(JSON.stringify(v));\n"
         "  Object.defineProperty(window, '__TESKAL_BRIDGE__', { value: Object.freeze({\n"
         "    invoke(cmd) { return cmd in answers ? Promise.resolve(copy(answers[cmd])) : Promise.reject('unavailable'); },\n"
         "    listen() { return Promise.resolve(() => {}); },\n"
         "    version() { return Promise.resolve('0.1.2'); },\n"
         "  }) });\n"
         "})();";
}

WebKitWebView* g_view = nullptr;

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) { return g_view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  // The driver's sessions ask for the desktop program's name.
  webkit_application_info_set_name(info, "teskal-ui");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  static auto context = build_app_context(generated_context());
  if (!context) return 1;
  g_context = &*context;
  const bool held = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
  gtk_init(&argc, &argv);
  WebKitWebContext* web = held ? webkit_web_context_new() : webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, "teskal", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "teskal");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "teskal");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (held) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(automation_started), nullptr);
    std::string answers = "{}";
    if (const char* path = std::getenv("TESKAL_BARE_ANSWERS")) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      if (in && !text.str().empty()) answers = text.str();
    }
    WebKitUserScript* s = webkit_user_script_new(answering_bridge(answers).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  } else {
    g_signal_connect(content, "script-message-received::painted", G_CALLBACK(painted), nullptr);
    webkit_user_content_manager_register_script_message_handler_in_world(content, "painted", "bench");
    auto script = first_paint_script("painted");
    WebKitUserScript* s = webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "bench", nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 780);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "is-controlled-by-automation", held, nullptr));
  g_view = view;
  if (held) {
    // The driver ends its session by closing the view; the window goes with it.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { gtk_main_quit(); }), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       gtk_main_quit();
                       return TRUE;
                     }),
                     nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "teskal://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return held ? 0 : 1;
}
