#pragma once
// Screenshots of the page (PNG, as the driver takes them from the view) and their comparison with
// the reviewed images kept beside the tests (tests/e2e/page/screens/*.png).

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tolvrane::e2e {

// Freezes what moves, so that a screenshot is the same at every run: no animations or
// transitions, no blinking caret, no focus ring.
inline constexpr const char* kStillScript =
    "if (!document.getElementById('e2e-still')) {"
    " const s = document.createElement('style'); s.id = 'e2e-still';"
    " s.textContent = '*, *::before, *::after { animation: none !important; transition: none !important;"
    " caret-color: transparent !important; }';"
    " document.head.appendChild(s); }"
    "document.activeElement && document.activeElement.blur(); return true;";

// Where a screenshot that differs from its reviewed image is written, with its difference mask:
// beside the test's build files, so that it outlives the test's temporary folders.
inline std::filesystem::path failed_screens_dir() { return std::filesystem::current_path() / "failed-screens"; }

// A rectangle of the image, in pixels.
struct Strip {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where the view may draw an overlay scroll indicator: the inner right edge of every element that
// scrolls vertically and the inner bottom edge of every one that scrolls horizontally, as
// [x, y, width, height] in device pixels. The indicator shows for a moment after a scroll or a
// layout change and fades on its own clock, whatever the page's styles say, so a capture may or
// may not hold it; those strips are left out of the comparison.
inline constexpr const char* kScrollIndicatorStrips =
    "const k = 14, r = devicePixelRatio, out = [];"
    "for (const e of [document.scrollingElement, ...document.querySelectorAll('*')]) {"
    " const c = getComputedStyle(e), b = e.getBoundingClientRect();"
    " const root = e === document.scrollingElement;"
    " const x0 = root ? 0 : b.left, y0 = root ? 0 : b.top;"
    " const w = root ? innerWidth : b.width, h = root ? innerHeight : b.height;"
    " const scrolls = v => root || v === 'auto' || v === 'scroll';"
    " if (scrolls(c.overflowY) && e.scrollHeight > e.clientHeight)"
    "  out.push([(x0 + w - k) * r, y0 * r, k * r, h * r]);"
    " if (scrolls(c.overflowX) && e.scrollWidth > e.clientWidth)"
    "  out.push([x0 * r, (y0 + h - k) * r, w * r, k * r]); }"
    "return out.map(a => a.map(Math.round));";

// The strips that kScrollIndicatorStrips answered; anything malformed is left out.
std::vector<Strip> scroll_indicator_strips(const nlohmann::json& answer);

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows from the top
};

// Resizes the window (no window manager runs on the test's server, so it takes the size asked).
bool resize_window(const std::string& display, unsigned long window, int width, int height);

std::optional<Image> load_png(const std::filesystem::path& path);
std::optional<Image> decode_png(const std::string& bytes);
bool save_png(const Image& image, const std::filesystem::path& path);

struct Difference {
  bool same_size = false;
  long differing = 0;  // pixels whose channels differ by more than the tolerance
  long total = 0;
};
Difference compare(const Image& a, const Image& b, int channel_tolerance, const std::vector<Strip>& ignored = {});

// Compares `actual` with the reviewed image `name`.png. When the reviewed image is missing, or
// TOLVRANE_UPDATE_SCREENS is set, `actual` is written in its place for review and the answer
// says so; otherwise the actual image (and a difference mask) goes to `out_dir`. Empty when the
// images match within the tolerance.
// Pixels inside `ignored` are not compared.
std::string check_screen(const Image& actual, const std::string& name, const std::filesystem::path& out_dir,
                         const std::vector<Strip>& ignored = {});

}  // namespace tolvrane::e2e
