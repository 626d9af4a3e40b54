/*
 * Writes the embedded RGBA icon as a private PNG in the cache's "tray" folder, then builds a GTK
 * menu from the spec's items and hands the folder, the icon name and the menu to an Ayatana
 * indicator. build_tray_icon copies the spec onto the heap so each item's ItemData, given to the
 * "activate" handler, can keep pointing at it, and on_activate calls on_item with that item's id.
 * The icon must be on disk before the indicator is created, because the indicator is given only
 * the folder and looks the image up there by name.
 */
#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "files.h"

namespace tolvrane::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIconName = "tolvrane-drive-tray";

// One per labelled item, allocated in build_tray_icon and never freed; it pairs the heap copy of
// the spec with the id passed to on_item.
struct ItemData {
  const TraySpec* spec;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->spec->on_item) item->spec->on_item(item->id);
}

// An empty path means the cache folder could not be found; write_icon turns that into its own
// error.
fs::path icon_dir() {
  auto cache = files::cache_dir();
  if (!cache.ok()) return {};
  return *cache / "tray";
}

// The host reads the image by name from a folder: the embedded icon is written there once.
Result<fs::path> write_icon(const TraySpec& spec) {
  // A 32-pixel icon needs exactly 32*32*4 = 4096 bytes; a size of zero or less, or any other
  // length, is refused before GDK reads the buffer.
  if (spec.icon_size <= 0 || spec.icon_rgba.size() != static_cast<std::size_t>(spec.icon_size * spec.icon_size * 4)) {
    return AppError::other("icône de la zone de notification absente");
  }
  fs::path dir = icon_dir();
  if (dir.empty()) return AppError::other("dossier de cache introuvable pour l'icône");
  TOLVRANE_TRY(files::make_private_folder(dir));
  // The pixbuf wraps the spec's bytes without copying them (no destroy function), with rows of
  // icon_size*4 bytes, so the spec must outlive it; it is released right after saving.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_size,
                                               spec.icon_size, spec.icon_size * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return AppError::other("icône de la zone de notification illisible");
  const fs::path file = dir / (std::string(kIconName) + ".png");
  // Saving under a ".tmp" name and renaming keeps a half-written PNG from ever carrying the name
  // the host looks up.
  const fs::path temp = dir / (std::string(kIconName) + ".png.tmp");
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, temp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    return AppError::other("écriture de " + temp.string() + " : " + why);
  }
  // The host reads it as this user; nobody else needs it.
  (void)::chmod(temp.c_str(), files::kPrivateFileMode);
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) return AppError::other("écriture de " + file.string() + " : " + ec.message());
  // The folder is returned, not the file: app_indicator_new_with_path takes a search folder and
  // finds the image through kIconName.
  return dir;
}

}  // namespace

Status build_tray_icon(const TraySpec& spec_in) {
  // Kept for the whole run: the menu's handlers point into it.
  auto* spec = new TraySpec(spec_in);
  auto dir = write_icon(*spec);
  if (!dir.ok()) return dir.error();

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return AppError::other("menu de la zone de notification : création impossible");
  GtkWidget* secondary = nullptr;
  // An item with an empty id becomes a separator with no handler; if several items carry the
  // secondary id, the last one wins, and an empty secondary_item never matches.
  for (const auto& item : spec->items) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (widget == nullptr) return AppError::other("menu de la zone de notification : création d'un élément impossible");
    if (!item.id.empty()) {
      auto* data = new ItemData{spec, item.id};
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), data);
      if (item.id == spec->secondary_item) secondary = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator =
      app_indicator_new_with_path(spec->indicator_id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  dir->c_str());
  if (indicator == nullptr) return AppError::other("icône de la zone de notification : création impossible");
  app_indicator_set_title(indicator, spec->title.c_str());
  // The same icon name is set again, with the title as its accessible description.
  app_indicator_set_icon_full(indicator, kIconName, spec->title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Middle-clicking the icon activates this menu item, so it runs the same on_item call as
  // choosing it from the menu.
  if (secondary != nullptr) app_indicator_set_secondary_activate_target(indicator, secondary);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator and its menu live until the process ends.
  return {};
}

}  // namespace tolvrane::platform
