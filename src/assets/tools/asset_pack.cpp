// Build-time packer of the page: reads the front-end build output, compresses every file with
// brotli, computes the policy hash of each module script that the document names, chooses the
// perfect hash of the paths, decodes the default window icon from the first image of the .ico,
// and writes the C++ source of the asset table.
//
//   tolvrane_asset_pack <build output folder> <icon.ico> <generated .cpp>
//
// Any problem stops the build with a message: a program without its page is not worth building.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "assets/content_type.h"
#include "assets/icon.h"
#include "assets/perfect_hash.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes brotli(const Bytes& input, const std::string& name) {
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             input.size(), input.data(), &size, out.data())) {
    fail("brotli compression failed for " + name);
  }
  out.resize(size);
  return out;
}

// 'sha256-<base64 of the digest>', the hash-source form of a policy.
std::string hash_source(const Bytes& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    fail("SHA-256 failed");
  }
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  const int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n)) + "'";
}

// The module scripts that the document loads: the values of src="…" on <script> elements.
std::vector<std::string> document_scripts(const std::string& html) {
  std::vector<std::string> found;
  std::size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) {
    const auto close = html.find('>', pos);
    if (close == std::string::npos) break;
    const std::string tag = html.substr(pos, close - pos);
    for (std::string_view attr : {"src=\"", "src='"}) {
      const auto at = tag.find(attr);
      if (at == std::string::npos) continue;
      const auto begin = at + attr.size();
      const auto end = tag.find(attr.back(), begin);
      if (end != std::string::npos) found.push_back(tag.substr(begin, end - begin));
    }
    pos = close;
  }
  return found;
}

Bytes default_icon(const Bytes& ico) {
  std::string reason;
  auto image = tolvrane::assets::decode_first_icon_image(ico, reason);
  if (!image) fail(reason);
  if (image->width != 16 || image->height != 16) fail("the first icon image is not 16 x 16");
  return image->rgba;
}

// A C++ string literal; anything but plain path characters as octal escapes.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '/' ||
        c == '.' || c == '_' || c == '-' || c == ' ' || c == ';' || c == ':' || c == '+' ||
        c == '=' || c == '\'') {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", u);
      out += buf;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const Bytes& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(bytes[i]) << ',';
    if (i % 24 == 23) out << '\n';
  }
}

struct Entry {
  std::string path;
  Bytes raw;
  Bytes compressed;
};

int run(const fs::path& dist, const fs::path& icon, const fs::path& output) {
  if (!fs::is_directory(dist)) fail("no front-end build output at " + dist.string());
  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    Entry e;
    e.path = "/" + fs::relative(item.path(), dist).generic_string();
    e.raw = read_file(item.path());
    e.compressed = brotli(e.raw, e.path);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  const auto document = std::find_if(entries.begin(), entries.end(),
                                     [](const Entry& e) { return e.path == "/index.html"; });
  if (document == entries.end()) fail("the build output has no /index.html");
  const std::string html(document->raw.begin(), document->raw.end());
  std::vector<std::string> hashes;
  for (const auto& src : document_scripts(html)) {
    const auto script = std::find_if(entries.begin(), entries.end(),
                                     [&](const Entry& e) { return e.path == src; });
    if (script == entries.end()) fail("the document loads " + src + ", which the build output lacks");
    hashes.push_back(hash_source(script->raw));
  }
  if (hashes.empty()) fail("the document loads no script file");

  std::vector<std::string_view> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  const auto hash = tolvrane::assets::find_perfect_hash(paths);
  if (!hash) fail("two build output files share a path");

  const Bytes icon_rgba = default_icon(read_file(icon));

  std::ostringstream out;
  out << "// Generated by tolvrane_asset_pack from the front-end build output. Do not edit.\n"
         "#include \"assets/generated.h\"\n\n"
         "namespace tolvrane::assets::generated {\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].path << ": " << entries[i].raw.size() << " bytes, stored "
        << entries[i].compressed.size() << "\n";
    out << "const std::uint8_t kData" << i << "[] = {\n";
    write_bytes(out, entries[i].compressed);
    out << "};\n";
  }
  out << "}  // namespace\n\nconst StoredAsset kEntries[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << literal(entries[i].path) << ", {kData" << i << ", " << entries[i].compressed.size()
        << "}, " << entries[i].raw.size() << ", "
        << literal(tolvrane::assets::content_type_for(entries[i].path)) << "},\n";
  }
  out << "};\nconst std::size_t kEntryCount = " << entries.size() << ";\n";
  out << "const std::int32_t kSlots[] = {";
  for (auto s : hash->slots) out << s << ',';
  out << "};\nconst std::size_t kSlotCount = " << hash->slots.size() << ";\n";
  out << "const std::uint64_t kSeed = " << hash->seed << "ULL;\n";
  out << "const std::string_view kScriptHashes[] = {";
  for (const auto& h : hashes) out << literal(h) << ',';
  out << "};\nconst std::size_t kScriptHashCount = " << hashes.size() << ";\n";
  out << "const std::uint8_t kDefaultIcon[1024] = {\n";
  write_bytes(out, icon_rgba);
  out << "};\n\n}  // namespace tolvrane::assets::generated\n";

  const std::string text = out.str();
  fs::create_directories(output.parent_path());
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) fail("cannot write " + temp.string());
  }
  fs::rename(temp, output);

  std::size_t stored = 0;
  std::size_t served = 0;
  for (const auto& e : entries) {
    stored += e.compressed.size();
    served += e.raw.size();
    std::cout << "  " << e.path << ": " << e.raw.size() << " -> " << e.compressed.size() << "\n";
  }
  std::cout << "asset table: " << entries.size() << " files, " << stored << " bytes stored for " << served
            << " served\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tolvrane_asset_pack <build output folder> <icon.ico> <generated .cpp>\n";
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "tolvrane_asset_pack: " << e.what() << "\n";
    return 1;
  }
}
