#pragma once
// Screenshots of the page (PNG, as the driver takes them from the view) and their comparison with
// the reviewed images kept beside the tests (tests/e2e/page/screens/*.png).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvrane::e2e {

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
Difference compare(const Image& a, const Image& b, int channel_tolerance);

// Compares `actual` with the reviewed image `name`.png. When the reviewed image is missing, or
// TOLVRANE_UPDATE_SCREENS is set, `actual` is written in its place for review and the answer
// says so; otherwise the actual image (and a difference mask) goes to `out_dir`. Empty when the
// images match within the tolerance.
std::string check_screen(const Image& actual, const std::string& name, const std::filesystem::path& out_dir);

}  // namespace tolvrane::e2e
