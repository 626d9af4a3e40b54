/*
 * Decodes the first image of an .ico: it reads the six-byte header and the first directory entry,
 * checks that the image is an uncompressed 32-bit bitmap, and converts its bottom-up
 * blue-green-red-alpha rows to top-down RGBA. Each read of a header field goes through le16/le32,
 * which refuse to read past the span, and every refusal goes through refuse, which fills `reason`.
 */
#include "assets/icon.h"

namespace tolvrane::assets {

namespace {

// Little-endian reads that return false instead of reading past the end.
bool le16(std::span<const std::uint8_t> b, std::size_t at, std::uint32_t& out) {
  if (at + 2 > b.size()) return false;
  out = static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
  return true;
}

bool le32(std::span<const std::uint8_t> b, std::size_t at, std::uint32_t& out) {
  if (at + 4 > b.size()) return false;
  out = static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
        static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
  return true;
}

std::optional<DecodedIcon> refuse(std::string& reason, std::string why) {
  reason = std::move(why);
  return std::nullopt;
}

}  // namespace

std::optional<DecodedIcon> decode_first_icon_image(std::span<const std::uint8_t> ico, std::string& reason) {
  std::uint32_t reserved = 0, type = 0, count = 0;
  if (!le16(ico, 0, reserved) || !le16(ico, 2, type) || !le16(ico, 4, count) || reserved != 0 ||
      type != 1 || count == 0) {
    return refuse(reason, "not an icon file");
  }
  // The first directory entry follows the 6-byte header; its bytes 8 and 12 hold the image's
  // length and offset.
  constexpr std::size_t entry = 6;
  std::uint32_t length = 0, offset = 0;
  if (!le32(ico, entry + 8, length) || !le32(ico, entry + 12, offset)) {
    return refuse(reason, "icon directory cut short");
  }
  // Written as a subtraction so that offset + length cannot overflow.
  if (offset > ico.size() || length > ico.size() - offset) return refuse(reason, "icon image outside the file");
  const auto image = ico.subspan(offset, length);
  if (image.size() >= 4 && image[0] == 0x89 && image[1] == 'P' && image[2] == 'N' && image[3] == 'G') {
    return refuse(reason, "the first icon image is a PNG, not a bitmap");
  }
  std::uint32_t header = 0, width = 0, height2 = 0, planes = 0, bits = 0, compression = 0;
  if (!le32(image, 0, header) || header < 40 || !le32(image, 4, width) || !le32(image, 8, height2) ||
      !le16(image, 12, planes) || !le16(image, 14, bits) || !le32(image, 16, compression)) {
    return refuse(reason, "the first icon image has no bitmap header");
  }
  // The height of an icon bitmap counts the colour rows and the mask rows.
  const std::uint32_t height = height2 / 2;
  // An odd stored height cannot split evenly into colour and mask rows, so it is refused.
  if (width == 0 || width > 256 || height == 0 || height > 256 || height2 % 2 != 0) {
    return refuse(reason, "the first icon image has an impossible size");
  }
  if (bits != 32 || compression != 0) {
    return refuse(reason, "the first icon image is not an uncompressed bitmap of 32 bits per pixel");
  }
  // The pixels start right after the header, whose size is its first field. Colour rows take 4
  // bytes per pixel with no padding, and the mask follows them.
  const std::size_t pixels = header;
  const std::size_t row = std::size_t{width} * 4;
  const std::size_t mask = pixels + row * height;
  // Mask rows are padded to 32 bits: a width of 16 gives 4 bytes, and a width of 33 gives 8.
  const std::size_t mask_row = (std::size_t{width} + 31) / 32 * 4;
  // For 16 × 16 pixels with a 40-byte header, the mask starts at 40 + 64 × 16 = 1064, and the
  // image must hold 1064 + 4 × 16 = 1128 bytes.
  if (image.size() < mask + mask_row * height) return refuse(reason, "the first icon image is cut short");

  DecodedIcon out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.rgba.resize(row * height);
  bool any_alpha = false;
  for (std::size_t y = 0; y < height; ++y) {
    const std::size_t src = pixels + (height - 1 - y) * row;  // stored bottom to top
    for (std::size_t x = 0; x < width; ++x) {
      const auto* p = &image[src + x * 4];  // blue, green, red, alpha
      auto* d = &out.rgba[y * row + x * 4];
      d[0] = p[2];
      d[1] = p[1];
      d[2] = p[0];
      d[3] = p[3];
      any_alpha = any_alpha || p[3] != 0;
    }
  }
  // An alpha that is zero throughout means the alpha bytes are unused, so the mask decides
  // instead: a set bit gives alpha 0, a clear bit gives 255.
  if (!any_alpha) {
    for (std::size_t y = 0; y < height; ++y) {
      const std::size_t src = mask + (height - 1 - y) * mask_row;
      for (std::size_t x = 0; x < width; ++x) {
        // The most significant bit of each mask byte is the leftmost of its eight pixels.
        const bool transparent = (image[src + x / 8] >> (7 - x % 8)) & 1;
        out.rgba[y * row + x * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return out;
}

}  // namespace tolvrane::assets
