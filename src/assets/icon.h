#pragma once
// Reading the first image of a Windows icon file (.ico): the build-time packer takes the default
// window icon from it. Kept free of the program's other modules so that the packer stays small.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvrane::assets {

struct DecodedIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows from top to bottom
};

// The first image of an .ico, which must be an uncompressed bitmap of 32 bits per pixel (the form
// of icons/icon.ico's small images). When its alpha channel is empty throughout, the 1-bit mask
// gives the transparency. Nothing, with the reason in `reason`, for anything else.
std::optional<DecodedIcon> decode_first_icon_image(std::span<const std::uint8_t> ico, std::string& reason);

}  // namespace tolvrane::assets
