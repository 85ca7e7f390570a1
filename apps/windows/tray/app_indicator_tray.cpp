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
  AppIndicator* indicator = nullptr;
  GDBusConnection* bus = nullptr;  // the session bus, held while the indicator uses it
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::function<void(std::string_view)> on_menu;
  std::function<void(std::function<void()>)> post;
  std::filesystem::path icon_folder;
  std::thread::id main_thread = std::this_thread::get_id();
  std::mutex files_mu;
  std::set<std::string, std::less<>> written;  // icon files written by this process

  ~Impl() {
    for (auto& [id, w] : items) g_signal_handlers_disconnect_by_data(w, this);
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
    if (bus) g_object_unref(bus);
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
  impl->on_menu = std::move(options.on_menu);
  impl->post = std::move(options.post);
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

  // The indicator asks for the session bus asynchronously and, when that answer comes late, can go on
  // without it and never register (seen on a busy machine). With the bus already open, its answer is there.
  GError* bus_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (!bus) {
    std::string why = bus_error ? bus_error->message : "unknown";
    g_clear_error(&bus_error);
    return err(Error("the session bus cannot be reached: " + why));
  }
  impl->bus = bus;
  impl->indicator = app_indicator_new(options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return err(Error("the tray icon cannot be built"));
  app_indicator_set_title(impl->indicator, options.tooltip.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  if (auto open = impl->items.find(kTrayOpenItem); open != impl->items.end())
    app_indicator_set_secondary_activate_target(impl->indicator, open->second);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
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
  impl_->post([impl = impl_, t = std::string(text)] { app_indicator_set_title(impl->indicator, t.c_str()); });
  return ok_v;
}

Result<void, Error> AppIndicatorTray::set_icon(const TrayIconImage& image) {
  auto file = impl_->icon_file(image);
  if (!file) return err(file.error());
  impl_->post([impl = impl_, path = file->string()] {
    const char* desc = app_indicator_get_title(impl->indicator);
    app_indicator_set_icon_full(impl->indicator, path.c_str(), desc ? desc : "");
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
