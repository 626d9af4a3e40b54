/*
 * Turns PNG screenshots into packed RGB images and back through GdkPixbuf, and compares a capture
 * with its reviewed image pixel by pixel. load_png and decode_png both go through from_pixbuf,
 * which drops any alpha channel and row padding; save_png writes the packed form back out.
 * check_screen ties them together: it loads the reviewed image and writes the capture in its place
 * when the image is missing or the update variable is set. Otherwise it counts differing pixels
 * with compare and, on a mismatch, leaves the capture and a red difference mask in the output
 * folder. Rectangles from scroll_indicator_strips become a pixel mask that both compare and the
 * difference mask skip.
 */
#include "e2e/screens.h"

#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "paths.h"

namespace tolvrane::e2e {

namespace {

// A differing pixel is one whose largest channel difference passes this; a screen matches when
// at most this share of its pixels differ (anti-aliasing and glyph hinting move a few edges).
constexpr int kChannelTolerance = 48;
// At 0.002, a 1280x800 capture (1,024,000 pixels) may have up to 2048 differing pixels, since
// check_screen truncates the product to a whole count.
constexpr double kShareTolerance = 0.002;

}  // namespace

bool resize_window(const std::string& display, unsigned long window, int width, int height) {
  // Opens its own connection to the named display on each call; false only when that connection
  // fails, as the resize request itself reports nothing back here.
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XResizeWindow(d, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // XSync waits until the server has handled the request, so the new size is in effect before the
  // connection closes and the caller captures.
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

namespace {

// Copies the first three bytes of each pixel, so a four-channel pixbuf loses its alpha, and steps
// rows by the rowstride to skip any padding at their ends. It always yields an image; the optional
// only matches the loaders' return type.
std::optional<Image> from_pixbuf(GdkPixbuf* pb) {
  Image img;
  img.width = gdk_pixbuf_get_width(pb);
  img.height = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  img.rgb.resize(static_cast<std::size_t>(img.width) * img.height * 3);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      // For a four-channel pixbuf 10 pixels wide with rowstride 40, pixel (2, 1) is read from byte
      // 1*40 + 2*4 = 48 and lands at (1*10 + 2)*3 = 36 in rgb.
      std::memcpy(&img.rgb[(static_cast<std::size_t>(y) * img.width + x) * 3], px + y * stride + x * channels, 3);
    }
  }
  return img;
}

}  // namespace

std::optional<Image> load_png(const std::filesystem::path& path) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pb) {
    // The GError is freed so that a failed load leaks nothing; the caller only learns that loading
    // failed.
    if (error) g_error_free(error);
    return std::nullopt;
  }
  auto img = from_pixbuf(pb);
  // from_pixbuf has copied the pixels into the Image, so the pixbuf can be released right away.
  g_object_unref(pb);
  return img;
}

std::optional<Image> decode_png(const std::string& bytes) {
  // Empty input is refused before any loader is made.
  if (bytes.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  std::optional<Image> img;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  // The loader is closed even when the write failed, and the image is taken only when both the
  // write and the close succeeded, so truncated data yields nullopt.
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) img = from_pixbuf(pb);
  }
  // The pixbuf from gdk_pixbuf_loader_get_pixbuf belongs to the loader, so only the loader is
  // unreferenced.
  g_object_unref(loader);
  return img;
}

bool save_png(const Image& image, const std::filesystem::path& path) {
  // Creates the target's folders first, so a name under a new folder can be written.
  std::filesystem::create_directories(path.parent_path());
  GBytes* bytes = g_bytes_new(image.rgb.data(), image.rgb.size());
  // Reads the packed bytes as 8-bit RGB without alpha, rows of width*3 bytes, which is Image's
  // layout.
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height, image.width * 3);
  // The pixbuf keeps its own reference to the GBytes, so dropping ours leaves the data alive until
  // the pixbuf goes.
  g_bytes_unref(bytes);
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &error, "compression", "9", nullptr);
  if (error) g_error_free(error);
  g_object_unref(pb);
  return ok;
}

std::vector<Strip> scroll_indicator_strips(const nlohmann::json& answer) {
  std::vector<Strip> out;
  if (!answer.is_array()) return out;
  for (const auto& a : answer) {
    // Entries that are not exactly four numbers, such as [10, 0, 14] or [10, 0, "a", 5], are
    // skipped; an answer that is not an array gives an empty list.
    if (!a.is_array() || a.size() != 4 || !std::all_of(a.begin(), a.end(), [](const auto& v) { return v.is_number(); })) {
      continue;
    }
    out.push_back({a[0].get<int>(), a[1].get<int>(), a[2].get<int>(), a[3].get<int>()});
  }
  return out;
}

namespace {

// Marks every pixel covered by any strip, clamping each strip to the image so parts off the image
// are dropped. In a 100x50 image, {90, 40, 20, 20} marks x 90..99 and y 40..49, 100 pixels.
std::vector<bool> ignored_mask(int width, int height, const std::vector<Strip>& ignored) {
  std::vector<bool> mask(static_cast<std::size_t>(width) * height, false);
  for (const auto& s : ignored) {
    for (int y = std::max(0, s.y); y < std::min(height, s.y + s.height); ++y) {
      for (int x = std::max(0, s.x); x < std::min(width, s.x + s.width); ++x) mask[static_cast<std::size_t>(y) * width + x] = true;
    }
  }
  return mask;
}

}  // namespace

Difference compare(const Image& a, const Image& b, int channel_tolerance, const std::vector<Strip>& ignored) {
  Difference d;
  // Images of different sizes are not compared: differing and total stay zero, so callers must
  // look at same_size first.
  d.same_size = a.width == b.width && a.height == b.height;
  if (!d.same_size) return d;
  d.total = static_cast<long>(a.width) * a.height;
  const auto skip = ignored_mask(a.width, a.height, ignored);
  for (long i = 0; i < d.total; ++i) {
    // Skipped pixels still count in total, so ignored strips lower the share of differing pixels
    // without shrinking the denominator.
    if (skip[i]) continue;
    int worst = 0;
    // (200,100,50) against (180,160,50) gives channel differences 20, 60 and 0; worst is 60, above
    // a tolerance of 48, so the pixel differs.
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(a.rgb[i * 3 + c]) - int(b.rgb[i * 3 + c])));
    if (worst > channel_tolerance) ++d.differing;
  }
  return d;
}

std::string check_screen(const Image& actual, const std::string& name, const std::filesystem::path& out_dir,
                         const std::vector<Strip>& ignored) {
  const auto reviewed = test::source_dir() / "tests" / "e2e" / "page" / "screens" / (name + ".png");
  const auto reference = load_png(reviewed);
  // With the update variable set, an existing reviewed image is overwritten and the answer is
  // empty, so the check passes; only a missing reference yields a message.
  if (!reference || std::getenv("TOLVRANE_UPDATE_SCREENS")) {
    save_png(actual, reviewed);
    return reference ? "" : "no reviewed image yet; wrote " + reviewed.string() + " for review";
  }
  const Difference d = compare(actual, *reference, kChannelTolerance, ignored);
  if (d.same_size && d.differing <= static_cast<long>(kShareTolerance * d.total)) return "";

  const auto actual_path = out_dir / (name + ".actual.png");
  save_png(actual, actual_path);
  if (d.same_size) {
    // The copy only supplies the size; each pixel is then overwritten, pure red where it differs
    // and black where it matches or is ignored.
    Image mask = actual;
    const auto skip = ignored_mask(actual.width, actual.height, ignored);
    for (long i = 0; i < d.total; ++i) {
      int worst = 0;
      if (skip[i]) {
        mask.rgb[i * 3] = mask.rgb[i * 3 + 1] = mask.rgb[i * 3 + 2] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        worst = std::max(worst, std::abs(int(actual.rgb[i * 3 + c]) - int(reference->rgb[i * 3 + c])));
      }
      const std::uint8_t v = worst > kChannelTolerance ? 255 : 0;
      mask.rgb[i * 3] = v;
      mask.rgb[i * 3 + 1] = 0;
      mask.rgb[i * 3 + 2] = 0;
    }
    save_png(mask, out_dir / (name + ".diff.png"));
    return name + ": " + std::to_string(d.differing) + " of " + std::to_string(d.total) +
           " pixels differ from the reviewed image; see " + actual_path.string();
  }
  // Sizes differ, so only the capture is saved and no mask is made.
  return name + ": " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + " against a reviewed " +
         std::to_string(reference->width) + "x" + std::to_string(reference->height) + "; see " + actual_path.string();
}

}  // namespace tolvrane::e2e
