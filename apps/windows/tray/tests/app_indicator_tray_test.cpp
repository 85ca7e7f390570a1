// The tray on a real app indicator, on a display and a D-Bus session of its own: a stand-in for the desktop's
// StatusNotifierWatcher (on a second bus connection) sees the item register, and reads its title, icon and
// exported menu back over D-Bus, as a desktop's tray host does. A bus that is not there, or that answers
// late, is a socket of the test's own in front of that session.

#include "apps/windows/tray/app_indicator_tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <set>
#include <thread>

namespace teskal::ui::desktop {
namespace {

// The introspection data for the watcher's one interface: interfaces[0] is what gets registered
// below, its methods are answered by on_call and its properties by on_get.
const char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Runs the default main context until `done`, or 30 s (a loaded machine's bus is slow, never that slow).
// A call to the item may take seconds on such a machine too; its limit ends it before the spin gives up, so
// the pending reply never outlives the call.
constexpr int kCallLimitMs = 20000;
// Checks `done` before each pass, so a condition that already holds returns true without touching
// the main context. Each pass runs at most one non-blocking iteration and sleeps 1 ms, so the
// deadline is still checked when no source is ready.
template <class F>
bool spin_until(F done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Listens as the desktop's StatusNotifierWatcher and, once an item registers, talks to it as a
// tray host would. All replies arrive through the default main context, so every call spins it.
class Watcher {
 public:
  Watcher() {
    GError* e = nullptr;
    // The address follows the environment at construction, so a watcher built before a
    // SessionBusAddress takes effect stays on the real session bus.
    auto* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    conn_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
    // Without a connection the name is never owned, and ready() stays false; the tests assert on
    // it before going on.
    if (!conn_) return;
    auto* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Static because the registration keeps a pointer to it. There is no property setter, since
    // every property is read-only.
    static const GDBusInterfaceVTable vtable = {&Watcher::on_call, &Watcher::on_get, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    owner_ = g_bus_own_name_on_connection(conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Watcher*>(self)->owned_ = true; },
                                          nullptr, this, nullptr);
    // Waits until the name is owned, so an indicator built afterwards finds a watcher to register
    // with.
    spin_until([&] { return owned_; });
  }
  ~Watcher() {
    if (owner_) g_bus_unown_name(owner_);
    if (conn_) g_object_unref(conn_);
  }
  bool ready() const { return owned_; }
  // True once on_call has recorded a RegisterStatusNotifierItem.
  bool registered() const { return !item_service_.empty(); }

  // A call to the registered item, answered while the main context runs (the item lives in this thread).
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* params, const char* reply_type) {
    // Lives on this stack frame. The spin below does not return before the callback has set
    // `done`, unless the 30 s give out first.
    struct Pending {
      GVariant* reply = nullptr;
      bool done = false;
    } p;
    g_dbus_connection_call(conn_, item_service_.c_str(), path, iface, method, params, G_VARIANT_TYPE(reply_type),
                           G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
                           [](GObject* src, GAsyncResult* res, gpointer data) {
                             auto* pp = static_cast<Pending*>(data);
                             // The error is discarded: a failed, refused or timed-out call leaves
                             // `reply` null, and callers check for that.
                             pp->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
                             pp->done = true;
                           },
                           &p);
    spin_until([&] { return p.done; });
    return p.reply;
  }
  // Reads one StatusNotifierItem property through org.freedesktop.DBus.Properties.Get. A string or
  // object path (Menu is one) comes back as text; anything else comes back as a marker, so a
  // failed comparison shows what was read.
  std::string item_property(const char* name) {
    GVariant* r = call(item_path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!r) return "<no reply>";
    GVariant* v = nullptr;
    // g_variant_get hands over a new reference to the inner value, released below.
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "<not a string>";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
  // The exported menu's entries in order: "label" for an item, "-" for a separator; with their ids.
  std::vector<std::pair<int, std::string>> menu() {
    // GetLayout from the root (id 0) at full depth, asking only for label and type. Child 1 of the
    // reply is the root's (id, properties, children); child 2 of that is its children, each boxed
    // in a variant. Only the top level is read.
    std::vector<std::pair<int, std::string>> out;
    auto menu_path = item_property("Menu");
    const char* props[] = {"label", "type", nullptr};
    GVariant* r = call(menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, props),
                       "(u(ia{sv}av))");
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* child_props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      child_props = g_variant_get_child_value(child, 1);
      const char* type = nullptr;
      const char* label = nullptr;
      g_variant_lookup(child_props, "type", "&s", &type);
      g_variant_lookup(child_props, "label", "&s", &label);
      // A separator becomes "-". An entry with no label property becomes "", so it still takes its
      // place in the order.
      out.emplace_back(id, type && std::string_view(type) == "separator" ? "-" : (label ? label : ""));
      g_variant_unref(child_props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }
  // Sends the dbusmenu "clicked" event with an int32 0 as data and a zero timestamp. The test
  // expects it to reach on_menu with the item's id.
  void click(int menu_id) {
    auto menu_path = item_property("Menu");
    if (auto* r = call(menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", menu_id, "clicked", g_variant_new_int32(0), 0u), "()"))
      g_variant_unref(r);
  }
  // The item's secondary activation at (0, 0). The tray makes the "open" item its target, so this
  // should report "open".
  void secondary_activate() {
    if (auto* r = call(item_path_.c_str(), "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0), "()"))
      g_variant_unref(r);
  }

 private:
  // Every method gets an empty reply, RegisterStatusNotifierHost included. Only an item's
  // registration is recorded, and a later one replaces an earlier one.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // An item on a shared connection names its object path; the service is then the sender.
      self->item_service_ = arg[0] == '/' ? sender : arg;
      // An argument that is a bus name, such as ":1.42", is taken as the service, with the item at
      // the default path /StatusNotifierItem.
      self->item_path_ = arg[0] == '/' ? arg : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  // Reports a host as registered. Any other property, which leaves RegisteredStatusNotifierItems,
  // reads as an empty list.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
    std::string_view n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* conn_ = nullptr;
  guint owner_ = 0;
  bool owned_ = false;
  std::string item_service_;
  std::string item_path_;
};

// The session bus as the code under test finds it, for one test.
class SessionBusAddress {
 public:
  // Setting the variable only affects bus connections opened after it; the destructor writes the
  // old value back.
  explicit SessionBusAddress(const std::string& address) {
    if (const char* a = ::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = a;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionBusAddress() { ::setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The real session bus behind a socket that takes connections at once and holds them, saying nothing, until
// let through; then each is spliced to the real bus. It is never torn down: the process's session bus may go
// on using it after the test. It lets itself through after 20 s, so that code waiting for it ends.
class HeldBus {
 public:
  // Built on first use, which also starts its 20 s timer. The pointer is deliberately never freed.
  static HeldBus& instance() {
    static auto* bus = new HeldBus();
    return *bus;
  }
  // An abstract socket name carrying the process id, so test processes running side by side do not
  // share one.
  std::string address() const { return "unix:abstract=" + name_; }
  bool let_through() const { return through_; }
  // Taken under the same lock as the accept loop, so no connection is added to held_ between the
  // splices and the clear. through_ is set first, so later connections are spliced at once.
  void release() {
    std::lock_guard lock(mu_);
    through_ = true;
    for (int fd : held_) splice_to_bus(fd);
    held_.clear();
  }

 private:
  // real_ is read here, which is why instance() must run before a SessionBusAddress points the
  // environment at this socket.
  HeldBus() : name_("teskal-held-bus-" + std::to_string(::getpid())) {
    if (const char* a = ::getenv("DBUS_SESSION_BUS_ADDRESS")) real_ = a;
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays zero from the value-initialisation, which puts the name in the abstract
    // namespace. The length counts that leading zero and the name, with no trailing terminator.
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());  // abstract: nothing left on disk
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0)
      ADD_FAILURE() << "held bus: " << std::strerror(errno);
    // Accepts forever on a detached thread; a failed accept is simply retried.
    std::thread([this] {
      while (true) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        if (through_) {
          splice_to_bus(fd);
        } else {
          held_.push_back(fd);
        }
      }
    }).detach();
    std::thread([this] {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      release();
    }).detach();
  }

  void splice_to_bus(int fd) {
    GError* e = nullptr;
    // A bare stream to the real bus with no D-Bus handshake, so the held client's own
    // authentication and messages pass through unchanged.
    GIOStream* stream = g_dbus_address_get_stream_sync(real_.c_str(), nullptr, nullptr, &e);
    if (!stream) {
      ADD_FAILURE() << "the real bus: " << e->message;
      g_error_free(e);
      ::close(fd);
      return;
    }
    // Duplicated so the descriptor stays open after the stream object is released.
    int bus_fd = ::dup(g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))));
    g_object_unref(stream);
    ::fcntl(bus_fd, F_SETFL, ::fcntl(bus_fd, F_GETFL) & ~O_NONBLOCK);  // GIO left it non-blocking
    // Copies until end of file or a read error, finishing partial writes. On end of file it shuts
    // the writing side, so the peer sees the close; a failed write ends it without that.
    auto copy = [](int from, int to) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(from, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) return;
          off += w;
        }
      }
      ::shutdown(to, SHUT_WR);
    };
    // One detached thread per direction.
    std::thread(copy, fd, bus_fd).detach();
    std::thread(copy, bus_fd, fd).detach();
  }

  std::string name_, real_;
  int listen_fd_ = -1;
  std::mutex mu_;
  std::vector<int> held_;
  std::atomic<bool> through_{false};
};

// Reads in binary so the PNG bytes compare exactly.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat, so a symbolic link reports its own mode. Permission and special bits only; 0 when the
// path cannot be read.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class AppIndicatorTrayTest : public ::testing::Test {
 protected:
  // Fails the test when GTK finds no display. icons_ is left uncreated, so create() has to make
  // it.
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // mkdtemp fills in the XXXXXX inside the string's own buffer and returns it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "teskal-tray-test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    icons_ = root_ / "tray-icons";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  AppIndicatorOptions options() {
    AppIndicatorOptions o;
    o.id = "com.teskal.vpn";
    o.icon_folder = icons_;
    o.menu = tray_menu_items([](std::string_view key) {
      if (key == "tray.open") return std::string("Open TESKAL");
      if (key == "tray.connect") return std::string("Connect");
      return std::string("Quit_now");  // an underscore stays a plain character
    });
    o.tooltip = "Disconnected";
    o.on_menu = [this](std::string_view id) { chosen_.emplace_back(id); };
    // As the window's shell does: at once on this thread, queued from any other.
    o.post = [main = std::this_thread::get_id()](std::function<void()> f) {
      // `main` is the thread that called options(), the one spinning the loop. Other threads get
      // an idle source that owns a heap copy of the job, deleted by the destroy notify after it
      // has run.
      if (std::this_thread::get_id() == main) return f();
      g_idle_add_full(G_PRIORITY_DEFAULT,
                      [](gpointer p) {
                        (*static_cast<std::function<void()>*>(p))();
                        return G_SOURCE_REMOVE;
                      },
                      new std::function<void()>(std::move(f)),
                      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    };
    o.on_not_shown = [this](std::string_view why) { not_shown_.emplace_back(why); };
    return o;
  }

  std::filesystem::path root_, icons_;
  std::vector<std::string> chosen_;
  std::vector<std::string> not_shown_;
};

// The watcher comes first, so the indicator finds it as soon as it is built.
TEST_F(AppIndicatorTrayTest, RegistersWithTheWatcherAndShowsItsMenuTitleAndIcon) {
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  auto tray = AppIndicatorTray::create(options());
  ASSERT_TRUE(tray) << tray.error();
  // Set on the main thread before the bus has answered. It runs at once, and with no indicator yet
  // only icon_path is kept for show().
  ASSERT_TRUE((*tray)->set_icon(tray_icon_for(true, false, 1.0)));
  ASSERT_TRUE(spin_until([&] { return watcher.registered(); })) << "the indicator never registered";

  EXPECT_EQ(watcher.item_property("Title"), "Disconnected");
  EXPECT_EQ(watcher.item_property("Status"), "Active");
  auto icon = std::filesystem::path(watcher.item_property("IconName"));
  EXPECT_EQ(icon, icons_ / "light-off-16.png");
  // The file holds exactly the image's PNG bytes.
  EXPECT_EQ(read_all(icon), std::string(reinterpret_cast<const char*>(tray_icon_for(true, false, 1.0).png.data()),
                                        tray_icon_for(true, false, 1.0).png.size()));
  // The folder was made by create() with 0700; the icon file grants nothing to group or others.
  EXPECT_EQ(mode_of(icons_), 0700u);
  EXPECT_EQ(mode_of(icon) & 0077u, 0u);

  auto menu = watcher.menu();
  // Three items and the separator between "Connect" and the quit entry.
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].second, "Open TESKAL");
  EXPECT_EQ(menu[1].second, "Connect");
  EXPECT_EQ(menu[2].second, "-");
  // The menu protocol marks mnemonics with "_", so a plain underscore travels doubled and shows as one.
  EXPECT_EQ(menu[3].second, "Quit__now");

  // Texts, tooltip and icon change from another thread, as the status watcher changes them.
  std::thread([&] {
    (void)(*tray)->set_item_text("toggle", "Disconnect");
    (void)(*tray)->set_tooltip("Connected");
    (void)(*tray)->set_icon(tray_icon_for(false, true, 2.0));
  }).join();
  // The setters ran on another thread, so their jobs wait as idle sources; spinning runs them and
  // lets the change reach the host.
  EXPECT_TRUE(spin_until([&] { return watcher.item_property("Title") == "Connected"; }));
  EXPECT_TRUE(spin_until([&] { return watcher.menu().at(1).second == "Disconnect"; }));
  EXPECT_TRUE(spin_until([&] { return watcher.item_property("IconName") == (icons_ / "dark-on-32.png").string(); }));
  // Separators are never entered in items, so "separator" is not an item id and is refused.
  EXPECT_FALSE((*tray)->set_item_text("separator", "x"));

  // A host's click on a menu entry, and the middle click on the icon.
  watcher.click(menu[1].first);
  // menu[1] is the "Connect" entry, whose id is "toggle".
  EXPECT_TRUE(spin_until([&] { return chosen_.size() == 1; }));
  watcher.click(menu[3].first);
  watcher.secondary_activate();
  EXPECT_TRUE(spin_until([&] { return chosen_.size() == 3; }));
  // In the order of the two clicks and the secondary activation.
  EXPECT_EQ(chosen_, (std::vector<std::string>{"toggle", "quit", "open"}));
}

TEST_F(AppIndicatorTrayTest, WithoutASessionBusTheTrayTakesEverythingAndSaysWhyItIsNotShown) {
  // An abstract socket nobody listens on: connecting fails outright, which takes on_bus's "cannot
  // be reached" branch rather than the cancelled one.
  SessionBusAddress none("unix:abstract=teskal-no-bus-" + std::to_string(::getpid()));
  auto tray = AppIndicatorTray::create(options());
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_TRUE((*tray)->set_item_text("toggle", "Disconnect"));
  EXPECT_TRUE((*tray)->set_tooltip("Connected"));
  EXPECT_TRUE((*tray)->set_icon(tray_icon_for(false, true, 1.0)));
  // The setters above all succeeded even though no indicator will ever exist.
  ASSERT_TRUE(spin_until([&] { return !not_shown_.empty(); }));
  EXPECT_EQ(not_shown_.size(), 1u);
  EXPECT_TRUE(not_shown_[0].starts_with("the session bus cannot be reached: ")) << not_shown_[0];
  EXPECT_TRUE((*tray)->set_tooltip("Disconnected"));
  EXPECT_TRUE((*tray)->set_icon(tray_icon_for(false, false, 1.0)));
  // Drains whatever is still queued while the tray is alive.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST_F(AppIndicatorTrayTest, ABusThatAnswersLateShowsTheIndicatorWithWhatItWasToldMeanwhile) {
  // Built before the environment changes, so the watcher sits on the real session bus.
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  // instance() before SessionBusAddress, so HeldBus reads the real address.
  auto& bus = HeldBus::instance();
  SessionBusAddress held(bus.address());
  auto tray = AppIndicatorTray::create(options());
  ASSERT_TRUE(tray) << tray.error();
  // create() returned while the socket held the connection silent, so it did not wait for the bus.
  EXPECT_FALSE(bus.let_through()) << "the tray waited for the bus";
  ASSERT_TRUE((*tray)->set_icon(tray_icon_for(true, false, 1.0)));
  std::thread([&] {
    (void)(*tray)->set_item_text("toggle", "Disconnect");
    (void)(*tray)->set_tooltip("Connected");
    (void)(*tray)->set_icon(tray_icon_for(false, true, 2.0));
  }).join();
  // Runs every queued job; the indicator is still absent, so the jobs only update title and
  // icon_path.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(watcher.registered());

  // Once spliced, the bus answers and show() builds the indicator from the last title, icon and
  // labels.
  bus.release();
  ASSERT_TRUE(spin_until([&] { return watcher.registered(); }))
      << "the indicator never registered" << (not_shown_.empty() ? "" : ": " + not_shown_[0]);
  EXPECT_EQ(watcher.item_property("Title"), "Connected");
  EXPECT_EQ(watcher.item_property("IconName"), (icons_ / "dark-on-32.png").string());
  EXPECT_EQ(watcher.menu().at(1).second, "Disconnect");
  EXPECT_TRUE(not_shown_.empty());
}

TEST_F(AppIndicatorTrayTest, RefusesAnIconFolderOthersCanReach) {
  // 0755 gives group and others access, so create() refuses it; after chmod to 0700 it is
  // accepted.
  ASSERT_EQ(::mkdir(icons_.c_str(), 0755), 0);
  EXPECT_FALSE(AppIndicatorTray::create(options()));
  ::chmod(icons_.c_str(), 0700);
  EXPECT_TRUE(AppIndicatorTray::create(options()));

  // A link to a good folder is refused too: lstat sees the link itself, not a folder.
  auto link = root_ / "link";
  std::filesystem::create_directory_symlink(icons_, link);
  auto o = options();
  o.icon_folder = link;
  EXPECT_FALSE(AppIndicatorTray::create(o));
}

TEST_F(AppIndicatorTrayTest, AnImageThatCannotBeDecodedIsNotShown) {
  auto tray = AppIndicatorTray::create(options());
  ASSERT_TRUE(tray);
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  TrayIconImage bad{true, false, 16, "broken", junk};
  // Decoding comes before writing, so no file is left behind.
  EXPECT_FALSE((*tray)->set_icon(bad));
  EXPECT_FALSE(std::filesystem::exists(icons_ / "broken.png"));
}

TEST_F(AppIndicatorTrayTest, TheThemeIsReadOnTheMainThreadAndRememberedForOthers) {
  auto tray = AppIndicatorTray::create(options());
  ASSERT_TRUE(tray);
  GtkSettings* settings = gtk_settings_get_default();
  ASSERT_TRUE(settings);
  auto from_other_thread = [&] {
    bool light = false;
    std::thread([&] { light = (*tray)->system_uses_light_theme(); }).join();
    return light;
  };
  struct Row {
    gboolean prefer_dark;
    const char* theme;
    bool light;
  } rows[] = {{FALSE, "Adwaita", true}, {TRUE, "Adwaita", false}, {FALSE, "Adwaita-dark", false},
              {FALSE, "HighContrast", true}, {FALSE, "Adwaita:dark", false}};
  // The remembered value is shared by the whole process, so this first main-thread read sets a
  // known starting point.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita", nullptr);
  bool last = (*tray)->system_uses_light_theme();
  EXPECT_TRUE(last);
  for (const auto& r : rows) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", r.prefer_dark, "gtk-theme-name", r.theme, nullptr);
    // Before the main thread reads the new settings, another thread still gets the previous row's
    // value.
    EXPECT_EQ(from_other_thread(), last) << r.theme << ": other threads see the last value read";
    last = r.light;
    EXPECT_EQ((*tray)->system_uses_light_theme(), r.light) << r.theme;
    EXPECT_EQ(from_other_thread(), r.light) << r.theme;
  }
  // Puts the defaults back for the tests that follow.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita", nullptr);
}

// Decodes each icon and collects its fully opaque colours and the count of fully transparent
// pixels.
TEST(TrayIconArt, ColoursFollowThemeAndState) {
  const guint32 kNearBlack = 0x14171B, kOrange = 0xFF5400, kWhite = 0xFFFFFF;
  for (const auto& image : tray_icon_images()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_EQ(gdk_pixbuf_get_width(pb), image.size);
    ASSERT_EQ(gdk_pixbuf_get_height(pb), image.size);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb));
    std::set<guint32> opaque;
    int clear = 0;
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < image.size; ++y)
      for (int x = 0; x < image.size; ++x) {
        const guchar* p = px + y * stride + x * 4;
        // Packs the pixel into 0xRRGGBB, the form of the constants above.
        if (p[3] == 255) opaque.insert(guint32(p[0]) << 16 | guint32(p[1]) << 8 | p[2]);
        if (p[3] == 0) ++clear;
      }
    // Edges against transparency blend only in alpha, so opaque pixels show the mark's colour alone; on the
    // tile the mark's edge mixes the two colours.
    auto between = [](guint32 c, guint32 a, guint32 b) {
      // Per channel, c must lie between a and b. For example, 0x8A3500 against orange and
      // near-black: red 0x8A lies in 0x14..0xFF, green 0x35 in 0x17..0x54, and blue 0x00 in
      // 0x00..0x1B, so it passes.
      for (int shift : {16, 8, 0}) {
        guint32 x = c >> shift & 0xFF, lo = std::min(a >> shift & 0xFF, b >> shift & 0xFF),
                hi = std::max(a >> shift & 0xFF, b >> shift & 0xFF);
        if (x < lo || x > hi) return false;
      }
      return true;
    };
    // The light "on" icon is a tile: both colours must appear, and every opaque pixel must be a
    // mix of the two.
    if (image.light && image.on) {
      EXPECT_TRUE(opaque.contains(kOrange)) << image.name;
      EXPECT_TRUE(opaque.contains(kNearBlack)) << image.name;
      for (auto c : opaque) EXPECT_TRUE(between(c, kOrange, kNearBlack)) << image.name << " has " << std::hex << c;
    } else {
      // Every other icon is one mark on transparency: orange when on, otherwise near-black on
      // light and white on dark.
      guint32 mark = image.on ? kOrange : image.light ? kNearBlack : kWhite;
      EXPECT_EQ(opaque, std::set<guint32>{mark}) << image.name;
      EXPECT_GT(clear, 0) << image.name << " is not on transparency";
    }
    g_object_unref(loader);
  }
}

}  // namespace
}  // namespace teskal::ui::desktop
