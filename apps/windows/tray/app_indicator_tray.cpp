#include "apps/windows/tray/app_indicator_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/fs.hpp"

namespace teskal::ui::desktop {

struct AppIndicatorTray::Impl {
  std::string id;
  AppIndicator* indicator = nullptr;  // none until the session bus is open
  GDBusConnection* bus = nullptr;     // the session bus, held while the indicator uses it
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::function<void(std::string_view)> on_menu;
  std::function<void(std::function<void()>)> post;
  std::function<void(std::string_view)> on_not_shown;
  // What the indicator shows, kept for the one still to come; main thread.
  std::string title;
  std::string icon_path;
  std::filesystem::path icon_folder;
  std::thread::id main_thread = std::this_thread::get_id();
  std::mutex files_mu;
  std::set<std::string, std::less<>> written;  // icon files written by this process

  ~Impl() {
    for (auto& [item_id, w] : items) g_signal_handlers_disconnect_by_data(w, this);
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
    if (bus) g_object_unref(bus);
  }

  void not_shown(std::string_view why) {
    if (on_not_shown) on_not_shown(why);
  }

  // The answer to the bus request of create(); main thread. The tray may be gone by then.
  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(data));
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &e);
    auto self = weak->lock();
    if (!bus) {
      // Cancelled: the program gave up on a bus that did not answer in time.
      std::string why = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                            ? "the session bus did not answer in time"
                            : "the session bus cannot be reached: " + std::string(e ? e->message : "unknown");
      g_clear_error(&e);
      if (self) self->not_shown(why);
      return;
    }
    if (!self) {
      g_object_unref(bus);
      return;
    }
    self->bus = bus;
    self->show();
  }

  // The indicator asks for the session bus asynchronously and, when that answer comes late, can go on
  // without it and never register (seen on a busy machine). It is built only with the bus already open, so
  // its answer is there.
  void show() {
    indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return not_shown("the tray icon cannot be built");
    app_indicator_set_title(indicator, title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    if (auto open = items.find(kTrayOpenItem); open != items.end())
      app_indicator_set_secondary_activate_target(indicator, open->second);
    if (!icon_path.empty()) app_indicator_set_icon_full(indicator, icon_path.c_str(), title.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "teskal-item-id"));
    if (id && self->on_menu) self->on_menu(id);
  }

  // The icon's file: decoded first, so an image the toolkit cannot read is never shown; then written once.
  Result<std::filesystem::path, Error> icon_file(const TrayIconImage& image) {
    GError* e = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &e);
    bool wrote = loader && gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), &e);
    // Closed in every case: a loader released open complains on standard error.
    bool closed = loader && gdk_pixbuf_loader_close(loader, wrote ? &e : nullptr);
    bool decoded = wrote && closed && gdk_pixbuf_loader_get_pixbuf(loader);
    if (loader) g_object_unref(loader);
    if (!decoded) {
      std::string why = e ? e->message : "no image";
      if (e) g_error_free(e);
      return err(Error("tray icon " + std::string(image.name) + " cannot be decoded: " + why));
    }
    auto path = icon_folder / (std::string(image.name) + ".png");
    std::lock_guard lock(files_mu);
    if (!written.contains(image.name)) {
      if (auto r = fs::write_atomic(path, image.png, 0600); !r) return err(r.error());
      written.emplace(image.name);
    }
    return path;
  }
};

Result<void, Error> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return err(Error("mkdir " + folder.string() + ": " + std::strerror(errno)));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return err(Error("lstat " + folder.string() + ": " + std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return err(Error("unsafe folder " + folder.string() + ": not a folder of this user's alone"));
  return ok_v;
}

Result<std::shared_ptr<AppIndicatorTray>, Error> AppIndicatorTray::create(AppIndicatorOptions options) {
  if (auto r = ensure_private_folder(options.icon_folder); !r) return err(r.error());
  auto impl = std::make_shared<Impl>();
  impl->id = std::move(options.id);
  impl->on_menu = std::move(options.on_menu);
  impl->post = std::move(options.post);
  impl->on_not_shown = std::move(options.on_not_shown);
  impl->title = std::move(options.tooltip);
  impl->icon_folder = options.icon_folder;

  impl->menu = gtk_menu_new();
  if (!impl->menu) return err(Error("the tray menu cannot be built"));
  g_object_ref_sink(impl->menu);
  for (const auto& entry : options.menu) {
    GtkWidget* w;
    if (entry.separator()) {
      w = gtk_separator_menu_item_new();
    } else {
      // A plain label: no mnemonic, no accelerator.
      w = gtk_menu_item_new_with_label(entry.text.c_str());
      if (!w) return err(Error("the tray menu item " + entry.id + " cannot be built"));
      g_object_set_data_full(G_OBJECT(w), "teskal-item-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(&Impl::on_activate), impl.get());
      impl->items.emplace(entry.id, w);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), w);
  }
  gtk_widget_show_all(impl->menu);

  // Waited for in the event loop: a bus that is slow or never answers holds no window.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Impl::on_bus, new std::weak_ptr<Impl>(impl));
  return std::shared_ptr<AppIndicatorTray>(new AppIndicatorTray(std::move(impl)));
}

AppIndicatorTray::~AppIndicatorTray() = default;

Result<void, Error> AppIndicatorTray::set_item_text(std::string_view item_id, std::string_view text) {
  if (!impl_->items.contains(item_id)) return err(Error("no tray menu item " + std::string(item_id)));
  impl_->post([impl = impl_, id = std::string(item_id), t = std::string(text)] {
    gtk_menu_item_set_label(GTK_MENU_ITEM(impl->items.find(id)->second), t.c_str());
  });
  return ok_v;
}

Result<void, Error> AppIndicatorTray::set_tooltip(std::string_view text) {
  impl_->post([impl = impl_, t = std::string(text)] {
    impl->title = t;
    if (impl->indicator) app_indicator_set_title(impl->indicator, t.c_str());
  });
  return ok_v;
}

Result<void, Error> AppIndicatorTray::set_icon(const TrayIconImage& image) {
  auto file = impl_->icon_file(image);
  if (!file) return err(file.error());
  impl_->post([impl = impl_, path = file->string()] {
    impl->icon_path = path;
    if (impl->indicator) app_indicator_set_icon_full(impl->indicator, path.c_str(), impl->title.c_str());
  });
  return ok_v;
}

bool AppIndicatorTray::system_uses_light_theme() {
  return light_theme_from_value(desktop_theme_value(std::this_thread::get_id() == impl_->main_thread));
}

std::optional<RegistryValue> desktop_theme_value(bool on_main_thread) {
  static std::mutex mu;
  static std::optional<RegistryValue> remembered;
  if (on_main_thread) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      gboolean prefer_dark = FALSE;
      gchar* theme = nullptr;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
      std::string_view name = theme ? theme : "";
      bool dark = prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
      g_free(theme);
      std::lock_guard lock(mu);
      remembered = RegistryValue{kRegDword, std::string{dark ? '\0' : '\1', '\0', '\0', '\0'}};
    }
  }
  std::lock_guard lock(mu);
  return remembered;
}

}  // namespace teskal::ui::desktop
