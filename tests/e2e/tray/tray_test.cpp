// The tray icon under Xvfb with the tests' own StatusNotifierWatcher on a private session bus:
// the item registers, its menu reads as the four entries, and each entry does what it says,
// clicked through the menu's own bus interface as a desktop panel would.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "e2e/desktop.h"
#include "e2e/suite_world.h"
#include "file_helpers.h"
#include "update_keys.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Blocks the calling thread. The tests use it after a first effect shows up, so that a late
// duplicate (a second open, a second warning) has time to appear before they count.
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The tests' watcher; the item that registered with it.
class Watcher {
 public:
  explicit Watcher(const Env& env, const fs::path& log)
      : child_({"/usr/bin/python3", std::string(TOLVRANE_E2E_TRAY_DIR) + "/sni_watcher.py"}, env, 1, log) {
    // The watcher's first line must be READY. Waiting for it up to the event deadline means no
    // TrayItem is ever built against a watcher that is not yet listening. Any other line, or none,
    // throws.
    auto line = child_.read_line(static_cast<int>(kEventDeadline.count()));
    if (!line || *line != "READY") throw std::runtime_error("the watcher did not start");
  }
  // "<bus name> <object path>" of the registered item.
  std::optional<std::pair<std::string, std::string>> item(int timeout_ms) {
    // Reads one line. A timeout, an empty read or any line not starting with "ITEM " all give
    // nullopt, so they look the same as no registration.
    auto line = child_.read_line(timeout_ms);
    if (!line || line->rfind("ITEM ", 0) != 0) return std::nullopt;
    // Drops the five characters of "ITEM " and splits the rest on whitespace into the sender and
    // the registered argument.
    std::istringstream in(line->substr(5));
    std::string sender, argument;
    in >> sender >> argument;
    // An item may register with a bus name instead of a path. "ITEM :1.7 org.x.Item" gives
    // ("org.x.Item", "/StatusNotifierItem"), while "ITEM :1.7 /Item" gives (":1.7", "/Item"). An
    // empty argument also takes the first branch.
    if (argument.empty() || argument[0] != '/') return std::make_pair(argument, std::string("/StatusNotifierItem"));
    return std::make_pair(sender, argument);
  }

 private:
  Child child_;
};

// The private bus as a panel sees it.
class Bus {
 public:
  // Opens a private client connection and registers it as a message-bus peer, so it gets its own
  // unique name and can call the item directly, as a panel would.
  explicit Bus(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error(error ? error->message : "bus");
  }
  ~Bus() { g_object_unref(connection_); }

  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    // A synchronous call with a 5000 ms timeout. When reply_type is given, GLib also rejects a
    // reply whose signature differs. A floating args variant is consumed by the call.
    GVariant* reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // Every failure becomes an exception that names the method. This includes a timeout or a peer
    // that vanished mid-call, and click relies on that when the program exits before answering.
    if (reply == nullptr) {
      std::string why = error ? error->message : "?";
      g_clear_error(&error);
      throw std::runtime_error(std::string(method) + ": " + why);
    }
    // The caller owns the reply and must unref it.
    return reply;
  }

  std::string text_property(const std::string& name, const std::string& path, const char* property) {
    // Reads a StatusNotifierItem property through the standard Properties interface. The (v) reply
    // wraps the actual value.
    GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), "(v)");
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Only string and object-path values come back as text; Title is a string and Menu an object
    // path. Any other type gives "".
    std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(value, nullptr)
                          : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;
};

// The menu's top-level entries, in order, as the menu's bus interface lays them out.
std::vector<MenuEntry> menu_layout(Bus& bus, const std::string& name, const std::string& menu_path) {
  // A NULL-terminated list for the ^as argument, so only label and type are requested.
  const char* props[] = {"label", "type", nullptr};
  // Parent 0 with depth -1 asks for the whole tree from the root. The reply is (revision, (id,
  // properties, children)).
  GVariant* reply = bus.call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii^as)", 0, -1, props), "(u(ia{sv}av))");
  // Child 1 is the root's struct and its child 2 the children array, each child boxed in a
  // variant.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> out;
  // Only the root's direct children are read; submenus are not walked.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* properties = nullptr;
    // The @a{sv} keeps the properties as a reference, and nullptr skips the grandchildren. The
    // "&s" lookups below borrow strings from properties, so they are copied into e before
    // properties is unreffed.
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &properties, nullptr);
    const char* text = nullptr;
    // A missing key leaves the field empty. A separator, for example, carries a type but may have
    // no label.
    if (g_variant_lookup(properties, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) e.type = text;
    out.push_back(e);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// One panel's view of the program's tray item.
struct TrayItem {
  // Declared first, so the connection exists before the constructor body uses it.
  Bus bus;
  std::string name, path, menu;
  std::vector<MenuEntry> entries;

  TrayItem(const std::string& address, Watcher& watcher) : bus(address) {
    // Waits for the program's registration, so the program must already be starting when a
    // TrayItem is built.
    auto item = watcher.item(static_cast<int>(kEventDeadline.count()));
    if (!item) throw std::runtime_error("no item registered with the watcher");
    name = item->first;
    path = item->second;
    // The layout is read once here. entries is the menu as it was at construction, and clicks use
    // those ids.
    menu = bus.text_property(name, path, "Menu");
    entries = menu_layout(bus, name, menu);
  }
  // `ends_program`: the program may end before it answers the click.
  void click(const std::string& label, bool ends_program = false) {
    // Clicks the first entry whose label matches exactly.
    for (const auto& e : entries) {
      if (e.label == label) {
        try {
          // Sends Event(id, "clicked", int32 0, timestamp 0) and discards the reply.
          g_variant_unref(bus.call(name, menu, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr));
        } catch (const std::exception&) {
          // With ends_program, a failed call counts as delivered, because the program may exit
          // before replying.
          if (!ends_program) throw;
        }
        return;
      }
    }
    // An unknown label throws, so a renamed entry shows up as a test error.
    throw std::runtime_error("no menu entry " + label);
  }
  void middle_click() {
    // SecondaryActivate at (10, 10) is what a panel sends on a middle click.
    g_variant_unref(bus.call(name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                             g_variant_new("(ii)", 10, 10), nullptr));
  }
};

// The program with a local folder, driven through the view, started through a wrapper that
// records its exit code, with an update on a slow server to download.
struct TrayWorld {
  Desktop desktop;
  // These initialisers read desktop.home, so desktop must stay declared above them.
  fs::path folder = desktop.home.path() / "Mon dossier";
  fs::path exe = desktop.home.path() / "app" / "tolvrane-drive";
  fs::path code_file = desktop.home.path() / "exit-code";
  fs::path opened;
  test::TestUpdateKey key = test::make_test_update_key();
  std::unique_ptr<Watcher> watcher;
  std::unique_ptr<HttpsFileServer> server;
  std::unique_ptr<DrivenProgram> program;
  std::unique_ptr<TrayItem> tray;

  TrayWorld() {
    fs::create_directories(folder);
    // The program runs from this copy in the home directory, through the wrapper below.
    install_program_copy(TOLVRANE_VARIANT_EXECUTABLE, exe);
    test::write_file(desktop.config_dir() / "settings.json",
                     json{{"webdavUrl", "https://dav.example.org"}, {"appUrl", "https://app.example.org"},
                          {"username", nullptr}, {"org", nullptr}, {"syncRoot", folder.string()},
                          {"syncZone", nullptr}, {"deviceName", "PC"}, {"forcedWritable", json::array()},
                          {"forcedReadonly", json::array()}, {"notifications", false}}
                         .dump());
    // The returned file is where the handler records each location it is asked to open, one per
    // line.
    opened = install_fake_handler(desktop.env, "fake-files", {"inode/directory"});

    // A package that takes minutes to arrive.
    const fs::path serve = desktop.home.path() / "serve";
    // 4 << 20 is 4194304 bytes of 'p'.
    const std::string package(4 << 20, 'p');
    test::write_file(serve / "package", package);
    server = std::make_unique<HttpsFileServer>(serve, desktop.home.path() / "tls", 40000);
    // The manifest offers 0.3.0 with a signature made by the test key over the package bytes. The
    // key's public half is passed to the program below.
    json manifest = {{"version", "0.3.0"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", server->url("package")}, {"signature", key.sign(package, true, "version:0.3.0")}}}}}};
    test::write_file(serve / "latest.json", manifest.dump());

    const fs::path wrapper = desktop.home.path() / "run-and-record.sh";
    // The wrapper runs exe with its arguments, then writes the exit status and a newline into
    // code_file. The file therefore appears only after the program has ended.
    test::write_file(wrapper, "#!/bin/sh\n'" + exe.string() + "' \"$@\"\necho $? > '" + code_file.string() + "'\n");
    ::chmod(wrapper.c_str(), 0755);

    // Started before the program so the item's registration is caught.
    watcher = std::make_unique<Watcher>(desktop.env, desktop.home.path() / "watcher.log");
    Env env = desktop.env;
    // Update settings go into a copy, so only the program sees them.
    point_updates_at(env, *server, key.public_key_setting());
    program = std::make_unique<DrivenProgram>(desktop, env, wrapper.string(), "tray");
    // Blocks until the item has registered and its menu is read.
    tray = std::make_unique<TrayItem>(desktop.bus->address(), *watcher);
  }
};

// The world shared by every Tray test, handed to SuiteWorld as its template argument.
TrayWorld* world = nullptr;

class Tray : public SuiteWorld<TrayWorld, world> {};

TEST_F(Tray, TheItemRegistersWithItsTitleAndFourEntries) {
  auto& t = *world->tray;
  EXPECT_EQ(t.bus.text_property(t.name, t.path, "Title"), "Tolvrane Drive");
  // Four entries, counting the separator at index 2.
  ASSERT_EQ(t.entries.size(), 4u);
  EXPECT_EQ(t.entries[0].label, "Ouvrir Tolvrane Drive");
  EXPECT_EQ(t.entries[1].label, "Ouvrir le dossier local");
  EXPECT_EQ(t.entries[2].type, "separator");
  EXPECT_EQ(t.entries[3].label, "Quitter");
}

TEST_F(Tray, OpenShowsTheHiddenWindowWithThePageAsItWas) {
  auto& w = *world;
  // A marker in the page: if it survives the hide and show, the page was kept rather than
  // reloaded.
  w.program->driver().execute("window.__kept = 'still here'; return true;");
  // Each round closes the window and checks that it is merely hidden. Round 0 reopens it from the
  // menu and round 1 with a middle click.
  for (int round = 0; round < 2; ++round) {
    auto window = find_window(w.desktop.display(), "Tolvrane Drive");
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(send_close_request(w.desktop.display(), window->id));
    ASSERT_TRUE(wait_window_viewable(w.desktop.display(), false, static_cast<int>(kEventDeadline.count())));
    if (round == 0) {
      w.tray->click("Ouvrir Tolvrane Drive");
    } else {
      w.tray->middle_click();  // no left click on this platform: the middle click opens too
    }
    EXPECT_TRUE(wait_window_viewable(w.desktop.display(), true, static_cast<int>(kEventDeadline.count()))) << "round " << round;
  }
  EXPECT_EQ(w.program->driver().execute("return window.__kept;"), "still here");
}

TEST_F(Tray, TheFolderEntryOpensTheLocalFolderOncePerClick) {
  auto& w = *world;
  // The launcher hands a local folder's address to the handler as its path.
  gchar* uri = g_filename_to_uri(w.folder.c_str(), nullptr, nullptr);
  const std::string as_uri = uri;
  g_free(uri);
  // After click n it waits for n recorded lines, then waits 200 ms more so a duplicate open would
  // show, then requires exactly n.
  for (std::size_t clicks = 1; clicks <= 2; ++clicks) {
    w.tray->click("Ouvrir le dossier local");
    std::vector<std::string> seen;
    wait_for_event([&] { return (seen = read_lines(w.opened)).size() >= clicks; });
    sleep_ms(200);
    seen = read_lines(w.opened);
    ASSERT_EQ(seen.size(), clicks);
    // The handler may receive either the plain path or its file URI.
    EXPECT_TRUE(seen.back() == w.folder.string() || seen.back() == as_uri) << seen.back();
  }
  EXPECT_TRUE(log_lines_with(w.desktop.log_file(), "dossier local non ouvert").empty());
}

// Last: it ends the program.
TEST_F(Tray, QuitEndsTheProgramAtOnceWithCode0EvenMidDownload) {
  auto& w = *world;
  // The page counts Progress events on the channel, showing that the download has actually begun
  // before quit is clicked.
  w.program->driver().execute(
      "window.__progress = 0;"
      "window.__tolvrane_channel = (id, text) => { if (JSON.parse(text).event === 'Progress') window.__progress++; };"
      "return true;");
  json offer = w.program->invoke("plugin:updater|check");
  ASSERT_EQ(offer["ok"], true) << offer;
  ASSERT_TRUE(offer["value"].is_object()) << offer;
  // post does not wait for an answer, since the download would not finish within the test.
  w.program->post("plugin:updater|download", {{"rid", offer["value"]["rid"]}, {"onEvent", 3}});
  json progress = 0;
  wait_for_event([&] { return (progress = w.program->driver().execute("return window.__progress;")) != 0; });
  ASSERT_NE(progress, 0) << "the download did not start";

  const auto clicked = SteadyClock::now();
  w.tray->click("Quitter", true);
  bool ended = false;
  // The package needs well over a minute to arrive: ending within seconds shows that quit did not
  // wait for it (a loaded machine may take more than a second to end a process).
  while (SteadyClock::now() - clicked < std::chrono::seconds(30) && !(ended = fs::exists(w.code_file))) sleep_ms(10);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - clicked);
  ASSERT_TRUE(ended) << "the program did not end";
  EXPECT_LT(took.count(), 10000);
  // The wrapper creates the file before it writes the code into it.
  std::string code;
  // The file can exist while still empty, so this waits until it has content.
  wait_for_event([&] { return !(code = test::read_file(w.code_file)).empty(); });
  // echo writes the status followed by a newline.
  EXPECT_EQ(code, "0\n");
}

// Without a local folder, the folder entry writes exactly one warning and opens nothing; quit
// ends the program with 0.
TEST(TrayWithoutFolder, TheFolderEntryWarnsAndQuitEndsWith0) {
  Desktop desktop;
  const fs::path opened = install_fake_handler(desktop.env, "fake-files", {"inode/directory"});
  Watcher watcher(desktop.env, desktop.home.path() / "watcher.log");
  // No settings are written here, so the program starts without a local folder.
  Child program({TOLVRANE_EXECUTABLE}, desktop.env, -1, desktop.home.path() / "program.log");
  TrayItem tray(desktop.bus->address(), watcher);
  tray.click("Ouvrir le dossier local");
  std::vector<std::string> warned;
  // Waits for the first warning, then 300 ms more, so a second warning would be counted.
  wait_for_event([&] { return !(warned = log_lines_with(desktop.log_file(), "[WARN]")).empty(); });
  sleep_ms(300);
  warned = log_lines_with(desktop.log_file(), "[WARN]");
  ASSERT_EQ(warned.size(), 1u);
  const std::string& line = warned[0];
  EXPECT_NE(line.find("][tolvrane_drive_lib::tray][WARN] dossier local non ouvert : Aucun dossier local choisi."),
            std::string::npos)
      << line;
  // The line must end at "choisi.", so nothing is appended after the message.
  EXPECT_EQ(line.substr(line.size() - std::string("choisi.").size()), "choisi.") << line;
  // The handler never ran, so its record file was never created.
  EXPECT_FALSE(fs::exists(opened));

  tray.click("Quitter", true);
  EXPECT_EQ(program.wait_exit(static_cast<int>(kEventDeadline.count())), std::optional<int>(0));
}

}  // namespace
