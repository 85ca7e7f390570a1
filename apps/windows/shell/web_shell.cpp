#include "apps/windows/shell/web_shell.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "apps/windows/shell/bridge_scripts.hpp"
#include "apps/windows/shell/program_icon.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"

namespace teskal::ui::shell {

namespace {

void run_posted(gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

gboolean run_posted_once(gpointer data) {
  run_posted(data);
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool is_asset_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.size() > kAssetOrigin.size() && u.starts_with(kAssetOrigin) && u[kAssetOrigin.size()] == '/';
}

std::string error_text(GError* e, std::string_view fallback) {
  std::string out = e && e->message ? e->message : std::string(fallback);
  if (e) g_error_free(e);
  return out;
}

// Gives the window every size of the program's icon; an image that does not decode is left out (an icon is
// never a reason for the window not to open).
void set_program_icon(GtkWindow* window) {
  GList* icons = nullptr;
  for (const auto& image : program_icon_images()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) break;
    if (gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

// The session bus, opened once before the toolkit starts. GTK's accessibility bridge (when the display
// opens) and its file-transfer probe (while a web view is built), libnotify and libsecret open the bus
// synchronously, and on a bus that accepts but never answers each would wait for good, the first two on the
// window's thread. A bus that has not answered within kSessionBusWait is given up: its failed opening is
// kept undelivered on a context of its own that is never run again, so the connection stays behind as the
// process's session bus and every later opening fails at once.
class SessionBus {
 public:
  explicit SessionBus(std::chrono::milliseconds limit) {
    g_main_context_push_thread_default(context_);
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &SessionBus::on_answer, this);
    g_main_context_pop_thread_default(context_);
    bool late = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer p) {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(timer, context_);
    while (!answered_ && !late) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (!answered_) g_cancellable_cancel(cancellable_);
  }
  ~SessionBus() {
    if (bus_) g_object_unref(bus_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Whether the bus answered in time, open or refusing.
  bool answered() const { return answered_; }

 private:
  static void on_answer(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SessionBus*>(data);
    self->answered_ = true;
    self->bus_ = g_bus_get_finish(result, nullptr);
  }

  GMainContext* context_ = g_main_context_new();
  GCancellable* cancellable_ = g_cancellable_new();
  GDBusConnection* bus_ = nullptr;  // held while the shell lives
  bool answered_ = false;
};

}  // namespace

struct WebShell::Impl {
  struct Window {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool maximizable = true;
  };

  WebShell* self = nullptr;
  const AppContext* context = nullptr;
  ShellOptions options;
  std::thread::id main_thread = std::this_thread::get_id();
  WebKitWebContext* web_context = nullptr;
  std::unique_ptr<SessionBus> session_bus;
  std::vector<std::unique_ptr<Window>> windows;
  InvokeHandler invoke;
  WindowEventHook window_hook;
  int exit_code = 0;
  bool quit_requested = false;
  bool running = false;

  Window* find(std::string_view label) {
    for (auto& w : windows)
      if (w->label == label && w->window) return w.get();
    return nullptr;
  }

  Result<Window*, Error> require(std::string_view label) {
    if (auto* w = find(label)) return w;
    return err(Error("window not found: " + std::string(label)));
  }

  // ---- Asset scheme ----

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const EmbeddedAsset* asset = is_asset_uri(uri) ? impl->context->find_asset(webkit_uri_scheme_request_get_path(request))
                                                   : nullptr;
    std::string body;
    unsigned status = 200;
    if (!asset) {
      status = 404;
    } else if (auto bytes = decompress_asset(*asset)) {
      body = std::move(*bytes);
    } else {
      status = 500;
    }
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    // The content type goes into the headers: setting the headers drops a content type set before them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset && status == 200) {
      std::string type(content_type_for(asset->key));
      soup_message_headers_append(headers, "Content-Type", type.c_str());
      if (is_html_path(asset->key)) {
        auto policy = impl->context->policy_for(*asset);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
      }
    } else {
      soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- Bridge ----

  // The reply's text may hold a secret the page asked to see: the copy handed to the view is the view's, ours
  // is overwritten when released.
  static void reply_on_main(JSCContext* js, WebKitScriptMessageReply* reply, const SecretString& text) {
    JSCValue* value = jsc_value_new_string(js, text.expose().data());  // a SecretString ends in a NUL
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->impl;
    // Only the app's own page in the main window is answered.
    if (w->label != kMainWindow || !is_asset_uri(webkit_web_view_get_uri(w->view))) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
      return TRUE;
    }
    // The message may hold a secret (an account number as typed): our copies of it are overwritten when
    // released; the view keeps its own.
    char* raw = jsc_value_to_string(value);
    SecretString text(raw ? std::string_view(raw) : std::string_view());
    if (raw) secure_zero(raw, std::strlen(raw));
    g_free(raw);
    auto doc = json::parse(text.expose());
    std::optional<json::Value> id, kind, cmd, args;
    if (doc && doc->root().is_object()) {
      id = doc->root().find("id");
      kind = doc->root().find("kind");
      cmd = doc->root().find("cmd");
      args = doc->root().find("args");
    }
    if (!id || id->kind() != json::Kind::Uint || !kind || !kind->is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
      return TRUE;
    }
    std::uint64_t call_id = id->as_uint();
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    auto resolver = std::make_shared<CallResolver>([impl, js, reply, call_id](CallOutcome outcome) {
      json::Writer out;
      out.reserve(outcome.value.size() + 64);
      out.begin_object().member("id", call_id).member("ok", outcome.ok);
      if (outcome.ok) {
        out.key("value").raw(outcome.value);
      } else {
        out.member("error", outcome.value);
      }
      out.end_object();
      impl->self->post([js, reply, text = std::make_shared<SecretString>(std::move(out).str())] {
        reply_on_main(js, reply, *text);
      });
    });
    if (kind->as_string() == "version") {
      resolver->resolve(json::Writer().value(impl->context->identity().version).str());
      return TRUE;
    }
    if (kind->as_string() != "invoke" || !cmd || !cmd->is_string() || (args && !args->is_string())) {
      resolver->reject("malformed bridge message");
      return TRUE;
    }
    CommandCall call{std::string(cmd->as_string()), args ? std::string(args->as_string()) : "{}", w->label, resolver};
    bool taken = impl->invoke && impl->invoke(call);
    if (!taken) resolver->reject("Command " + call.name + " not found");
    return TRUE;
  }

  // ---- Web view policy ----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_asset_uri(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // The page reads the clipboard (to clear a copied account number); nothing else is granted.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && is_asset_uri(webkit_web_view_get_uri(view))) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // ---- Window events ----

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->impl->window_hook) w->impl->window_hook(w->label, WindowEvent::CloseRequested);
    return TRUE;  // the window is never destroyed by the user; the hook decides what closing means
  }

  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED))
      gtk_window_unmaximize(GTK_WINDOW(widget));
    return FALSE;
  }

  static void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->impl->window_hook) w->impl->window_hook(w->label, WindowEvent::ScaleFactorChanged);
  }

  static void on_theme(GObject*, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->window_hook) return;
    for (auto& w : impl->windows)
      if (w->window) impl->window_hook(w->label, WindowEvent::ThemeChanged);
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    // Only under automation: the driver ends its session by closing the browsing context.
    auto* w = static_cast<Window*>(data);
    if (w->window) gtk_widget_destroy(w->window);
    w->window = nullptr;
  }

  static void on_first_paint(WebKitUserContentManager*, gpointer /*message*/, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->self->exit(0);
  }

  // ---- Automation (test builds only) ----

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto* w = impl->find(kMainWindow);
    return w ? w->view : nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(impl->context->identity().package_name).c_str());
    webkit_application_info_set_version(info, 0, 1, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
  }
};

WebShell::WebShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

WebShell::~WebShell() {
  for (auto& w : impl_->windows)
    if (w->window) gtk_widget_destroy(w->window);
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (notify_is_initted()) notify_uninit();
}

Result<std::unique_ptr<WebShell>, Error> WebShell::create(const AppContext& context, ShellOptions options) {
  auto bus = std::make_unique<SessionBus>(kSessionBusWait);
  // The accessibility bridge reaches its own bus through the session bus, with no time limit of its own.
  if (!bus->answered()) g_setenv("NO_AT_BRIDGE", "1", TRUE);
  if (!gtk_init_check(nullptr, nullptr)) return err(Error("cannot open the display"));
  auto impl = std::make_unique<Impl>();
  impl->session_bus = std::move(bus);
  impl->context = &context;
  impl->options = std::move(options);
  std::string id(context.identity().identifier);
  auto data_dir = impl->options.data_dir.empty() ? std::filesystem::path(g_get_user_data_dir()) / id
                                                 : impl->options.data_dir;
  auto cache_dir = impl->options.data_dir.empty() ? std::filesystem::path(g_get_user_cache_dir()) / id
                                                  : impl->options.data_dir / "cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page from our own assets, never navigated away from: no back-forward cache and the least memory
  // cache there is.
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(impl->web_context, scheme.c_str(), &Impl::on_asset_request, impl.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (impl->options.allow_automation) {
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started), impl.get());
  }
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name", G_CALLBACK(&Impl::on_theme), impl.get());
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&Impl::on_theme),
                   impl.get());
  notify_init(std::string(context.identity().product_name).c_str());
  return std::unique_ptr<WebShell>(new WebShell(std::move(impl)));
}

void WebShell::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
void WebShell::set_window_event_hook(WindowEventHook hook) { impl_->window_hook = std::move(hook); }

Result<void, Error> WebShell::build_window(const GeneratedWindow& entry) {
  if (impl_->find(entry.label)) return err(Error("a window labelled " + std::string(entry.label) + " exists"));
  auto w = std::make_unique<Impl::Window>();
  w->impl = impl_.get();
  w->label = entry.label;
  w->maximizable = entry.maximizable;
  bool is_main = entry.label == kMainWindow;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (is_main) {
    std::string detail = "script-message-with-reply-received::" + std::string(kBridgeHandler);
    g_signal_connect(content, detail.c_str(), G_CALLBACK(&Impl::on_bridge_message), w.get());
    std::string handler(kBridgeHandler), world(kBridgeWorld);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), world.c_str())) {
      g_object_unref(content);
      return err(Error("cannot register the command bridge"));
    }
    auto page = page_world_script();
    auto bridge = bridge_world_script(kAssetOrigin);
    WebKitUserScript* s1 = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* s2 =
        webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s1);
    webkit_user_content_manager_add_script(content, s2);
    webkit_user_script_unref(s1);
    webkit_user_script_unref(s2);
    if (impl_->options.exit_after_first_paint) {
      g_signal_connect(content, "script-message-received::teskal-painted", G_CALLBACK(&Impl::on_first_paint), impl_.get());
      webkit_user_content_manager_register_script_message_handler_in_world(content, "teskal-painted", world.c_str());
      auto paint = first_paint_script("teskal-painted");
      WebKitUserScript* s3 =
          webkit_user_script_new_for_world(paint.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
      webkit_user_content_manager_add_script(content, s3);
      webkit_user_script_unref(s3);
    }
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page reads the clipboard without a user gesture (it clears a copied account number later only if the
  // clipboard still holds it). The setting holds for the whole view, and only the asset origin's script ever
  // runs in it: navigation anywhere else is refused, the policy admits no other frame or script source, and a
  // frame the page creates without a source is either the page's own origin or, sandboxed, out of its reach.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // One small window of flat shapes and text: painted in software it needs no GPU compositing, whose layer
  // buffers and shader compiling (the software GL renderer's, without a GPU) were a third of the window's
  // memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // What the page never uses: WebGL, sound and video, its database, full screen, the back-forward cache.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  bool automated = impl_->options.allow_automation && is_main;
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context, "user-content-manager",
                                         content, "settings", settings, "is-controlled-by-automation", automated,
                                         nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(&Impl::on_create_web_view), w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(&Impl::on_permission_request), w.get());
  if (automated) g_signal_connect(w->view, "close", G_CALLBACK(&Impl::on_view_close), w.get());

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  gtk_window_set_title(window, std::string(entry.title).c_str());
  gtk_window_set_default_size(window, entry.width, entry.height);
  if (entry.min_width > 0 || entry.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = entry.min_width;
    geometry.min_height = entry.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, entry.resizable);
  gtk_window_set_decorated(window, entry.decorations);
  if (entry.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_program_icon(window);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), w.get());
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&Impl::on_scale_factor), w.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  std::string url = std::string(kAssetOrigin) + "/" + std::string(entry.url);
  webkit_web_view_load_uri(w->view, url.c_str());
  if (entry.visible) gtk_window_present(window);
  impl_->windows.push_back(std::move(w));
  return ok_v;
}

int WebShell::run() {
  if (impl_->quit_requested) return impl_->exit_code;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  return impl_->exit_code;
}

bool WebShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void WebShell::post(std::function<void()> f) {
  if (on_main_thread()) {
    f();
    return;
  }
  // Queued, never invoked: GLib runs an invoked job on the calling thread whenever that thread can take the
  // default context, which it can before the loop starts and after it ends.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &run_posted_once, new std::function<void()>(std::move(f)), &drop_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

Result<void, Error> WebShell::emit(std::string_view event, std::string payload_json) {
  json::Writer detail;
  detail.begin_object().member("event", event).key("payload").raw(payload_json).end_object();
  auto send = [impl = impl_.get(), text = std::move(detail).str()]() -> Result<void, Error> {
    auto w = impl->require(kMainWindow);
    if (!w) return err(w.error());
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "detail", g_variant_new_string(text.c_str()));
    std::string body(push_event_function()), world(kBridgeWorld);
    webkit_web_view_call_async_javascript_function((*w)->view, body.c_str(), -1, g_variant_builder_end(&args),
                                                   world.c_str(), nullptr, nullptr, nullptr, nullptr);
    return ok_v;
  };
  if (on_main_thread()) return send();
  post([send = std::move(send)]() { (void)send(); });
  return ok_v;
}

bool WebShell::has_window(std::string_view label) { return impl_->find(label) != nullptr; }

namespace {
// Runs a window operation on the main thread; from another thread it is carried over and reported as done.
template <class F>
Result<void, Error> on_window(WebShell& shell, WebShell::Impl& impl, std::string_view label, F op) {
  auto run = [&impl, label = std::string(label), op]() -> Result<void, Error> {
    auto w = impl.require(label);
    if (!w) return err(w.error());
    return op(**w);
  };
  if (shell.on_main_thread()) return run();
  shell.post([run]() { (void)run(); });
  return ok_v;
}
}  // namespace

Result<void, Error> WebShell::window_show(std::string_view label) {
  return on_window(*this, *impl_, label, [](Impl::Window& w) -> Result<void, Error> {
    gtk_widget_show(w.window);
    return ok_v;
  });
}

Result<void, Error> WebShell::window_unminimize(std::string_view label) {
  return on_window(*this, *impl_, label, [](Impl::Window& w) -> Result<void, Error> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return ok_v;
  });
}

Result<void, Error> WebShell::window_focus(std::string_view label) {
  return on_window(*this, *impl_, label, [](Impl::Window& w) -> Result<void, Error> {
    gtk_window_present(GTK_WINDOW(w.window));
    return ok_v;
  });
}

Result<void, Error> WebShell::window_hide(std::string_view label) {
  return on_window(*this, *impl_, label, [](Impl::Window& w) -> Result<void, Error> {
    gtk_widget_hide(w.window);
    return ok_v;
  });
}

Result<void, Error> WebShell::window_minimize(std::string_view label) {
  return on_window(*this, *impl_, label, [](Impl::Window& w) -> Result<void, Error> {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return ok_v;
  });
}

Result<void, Error> WebShell::window_start_drag(std::string_view label) {
  return on_window(*this, *impl_, label, [](Impl::Window& w) -> Result<void, Error> {
    if (!gtk_widget_get_visible(w.window)) return err(Error("the window is not shown"));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return err(Error("no pointer to move the window with"));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, gtk_get_current_event_time());
    return ok_v;
  });
}

double WebShell::window_scale_factor(std::string_view label) {
  if (!on_main_thread()) return 1.0;
  auto* w = impl_->find(label);
  if (!w) return 1.0;
  int scale = gtk_widget_get_scale_factor(w->window);
  return scale > 0 ? scale : 1.0;
}

Result<void, Error> WebShell::notify(std::string_view title, std::string_view body) {
  auto show = [title = std::string(title), body = std::string(body)]() -> Result<void, Error> {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* e = nullptr;
    bool shown = notify_notification_show(n, &e);
    g_object_unref(n);
    if (!shown) return err(Error(error_text(e, "the notification could not be shown")));
    return ok_v;
  };
  if (on_main_thread()) return show();
  post([show]() { (void)show(); });
  return ok_v;
}

Result<void, Error> WebShell::open_url(std::string_view url) {
  // Only web addresses: the opener would treat anything else (a file, an option) as something to act on.
  if (!url.starts_with("https://")) return err(Error("not a web address"));
  std::string address(url);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), address.data(), nullptr};
  GError* e = nullptr;
  bool started = g_spawn_async(nullptr, argv, nullptr,
                               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                        G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL),
                               nullptr, nullptr, nullptr, &e);
  if (!started) return err(Error(error_text(e, "the browser could not be started")));
  return ok_v;
}

void WebShell::exit(int code) {
  post([impl = impl_.get(), code]() {
    impl->exit_code = code;
    impl->quit_requested = true;
    if (impl->running) gtk_main_quit();
  });
}

}  // namespace teskal::ui::shell
