// The lookup and serving rules of the asset table, on a fixture table whose paths exercise every
// fallback, and the perfect hash underneath.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "assets/perfect_hash.h"

namespace tolvrane::assets {
namespace {

// Brotli-compresses the text at quality 5 with the default window, into a buffer of the encoder's
// worst-case size plus a margin. size goes in as the buffer's capacity and comes back as the
// number of bytes written, and the buffer is shrunk to that.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Fixture entries whose bytes are their own path, so a test sees which entry answered.
class Fixture {
 public:
  // Each entry's bytes decompress to its own path; its size is the path's length and its content
  // type is taken from the path.
  explicit Fixture(std::vector<std::string> paths) {
    for (auto& p : paths) {
      const auto& path = paths_.emplace_back(std::move(p));
      const auto& data = data_.emplace_back(compress(path));
      entries_.push_back({path, data, path.size(), content_type_for(path)});
    }
  }
  std::span<const StoredAsset> entries() const { return entries_; }

 private:
  // These are deques because emplace_back on a deque never moves existing elements. Each entry
  // keeps a span over its byte buffer, and a growing vector could move those buffers.
  std::deque<std::string> paths_;
  std::deque<std::vector<std::uint8_t>> data_;
  std::vector<StoredAsset> entries_;
};

// The paths cover every lookup rule: a document at the root, one beside a folder and one inside a
// folder, a name that exists both as guide.html and guide/index.html, assets, and a file without
// an extension.
const std::vector<std::string> kSite = {
    "/index.html", "/about.html", "/docs/index.html", "/guide.html", "/guide/index.html",
    "/assets/app.js", "/assets/app.css", "/notes"};

TEST(AssetLookup, FallbacksAnswerTheRightEntry) {
  Fixture site(kSite);
  auto table = AssetTable::index(site.entries(), kContentSecurityPolicy, {"'sha256-AAAA'"});
  ASSERT_TRUE(table);
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  // As the cases show, resolve tries the path as given, adding a leading slash and treating an
  // empty path or "/" as the document. It then tries the path with ".html", then with
  // "/index.html", and last falls back to the root document. Queries and ".." get no special
  // treatment.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/notes", "/notes"},                      // an entry without extension is itself
      {"/about", "/about.html"},                 // ".html" appended
      {"/docs", "/docs/index.html"},             // "/index.html" appended
      {"/docs/", "/docs/index.html"},            // same folder with its slash
      {"/guide", "/guide.html"},                 // ".html" is tried before "/index.html"
      {"about", "/about.html"},                  // a path without its leading slash
      {"/missing", "/index.html"},               // in no entry, nor with either suffix
      {"/assets/missing.js", "/index.html"},
      {"/ASSETS/APP.JS", "/index.html"},         // paths are case-sensitive
      {"/assets/app.js?x=1", "/index.html"},     // a query is not part of the path
      {"/assets/../index.html", "/index.html"},  // no path arithmetic: an unknown text
      {"/about.html.html", "/index.html"},
  };
  for (const auto& c : cases) {
    const StoredAsset* entry = table->resolve(c.request);
    ASSERT_NE(entry, nullptr) << c.request;
    EXPECT_EQ(entry->path, c.served) << c.request;

    auto served = table->serve(c.request);
    ASSERT_TRUE(served.ok()) << c.request;
    EXPECT_EQ(served->path, c.served);
    EXPECT_EQ(std::string(served->body.begin(), served->body.end()), c.served);
  }
}

// find is the exact lookup: every stored path must come back as itself.
TEST(AssetLookup, ExactFindNeverGuesses) {
  Fixture site(kSite);
  auto table = AssetTable::index(site.entries(), kContentSecurityPolicy, {});
  ASSERT_TRUE(table);
  for (const auto& path : kSite) {
    const StoredAsset* e = table->find(path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(e->path, path);
  }
  // Unknown keys land on some slot: the stored path must be compared.
  for (std::string_view unknown : {"/", "/about", "/index.htm", "/x", "/assets/app.jsx", ""}) {
    EXPECT_EQ(table->find(unknown), nullptr) << unknown;
  }
}

// Without /index.html there is nothing to fall back to, so resolve gives null and serve fails with
// NotFound instead of crashing.
TEST(AssetLookup, TableWithoutDocumentFailsCleanly) {
  Fixture site({"/assets/app.js"});
  auto table = AssetTable::index(site.entries(), kContentSecurityPolicy, {});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->resolve("/"), nullptr);
  auto served = table->serve("/missing");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().kind(), ErrorKind::NotFound);

  Fixture empty({});
  // An empty entry list still yields a table, and lookups on it find nothing.
  auto none = AssetTable::index(empty.entries(), kContentSecurityPolicy, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->find("/index.html"), nullptr);
  EXPECT_FALSE(none->serve("/").ok());
}

// index refuses a list that holds the same path twice and gives no table at all.
TEST(AssetLookup, DuplicatePathsHaveNoTable) {
  Fixture twice({"/index.html", "/a.js", "/index.html"});
  EXPECT_FALSE(AssetTable::index(twice.entries(), kContentSecurityPolicy, {}));
}

// Whether an answer carries the policy depends on the entry actually served, so requests that fall
// back to the document get it too.
TEST(AssetServing, PolicyHeaderOnlyForDocuments) {
  Fixture site(kSite);
  auto table = AssetTable::index(site.entries(), kContentSecurityPolicy, {"'sha256-AAAA'"});
  ASSERT_TRUE(table);
  const std::string completed = std::string(kContentSecurityPolicy) + "; script-src 'self' 'sha256-AAAA'";
  // Documents, also when reached through a fallback.
  for (std::string_view request : {"/", "/about", "/docs", "/missing", "/guide.html"}) {
    auto served = table->serve(request);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->content_security_policy, completed) << request;
    EXPECT_EQ(served->content_type, "text/html; charset=utf-8") << request;
  }
  for (std::string_view request : {"/assets/app.js", "/assets/app.css", "/notes"}) {
    auto served = table->serve(request);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->content_security_policy, std::nullopt) << request;
  }
  // policy_header decides from the path's text alone. ".HTML" counts whatever its case, even
  // though "/x/Page.HTML" is not an entry here, while ".htmlx" does not count.
  EXPECT_EQ(table->policy_header("/x/Page.HTML"), completed);
  EXPECT_EQ(table->policy_header("/x/page.htmlx"), std::nullopt);
}

// decompress must give exactly the recorded size. A stream one byte longer or shorter than
// recorded, a cut stream, non-Brotli bytes or an empty stream each give an error with a fixed
// message that names the path.
TEST(AssetServing, DamagedEntriesAreErrorsNotCrashes) {
  const std::string text = "<!doctype html><title>x</title>";
  const auto good = compress(text);
  std::vector<std::uint8_t> flipped = good;
  // XOR with 0x5a changes four bits of the middle byte.
  flipped[flipped.size() / 2] ^= 0x5a;
  const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};

  struct Case {
    const char* what;
    std::span<const std::uint8_t> bytes;
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"intact", good, text.size(), true},
      {"recorded size too large", good, text.size() + 1, false},
      {"recorded size too small", good, text.size() - 1, false},
      {"cut stream", cut, text.size(), false},
      {"not brotli", garbage, text.size(), false},
      {"empty stream", {}, 0, false},
      {"flipped byte", flipped, text.size(), false},
  };
  for (const auto& c : cases) {
    StoredAsset entry{"/index.html", c.bytes, c.size, "text/html; charset=utf-8"};
    auto body = decompress(entry);
    if (c.ok) {
      ASSERT_TRUE(body.ok()) << c.what;
      EXPECT_EQ(std::string(body->begin(), body->end()), text);
    } else if (body.ok()) {
      // A flipped byte may still be a valid stream; it must not be passed off as the recorded file.
      EXPECT_NE(std::string(body->begin(), body->end()), text) << c.what;
    } else {
      EXPECT_EQ(body.error().message(), "décompression de /index.html : données invalides") << c.what;
    }
  }
}

// Compressing "" still yields a non-empty stream, unlike the empty span above, so a zero-size file
// decompresses to an empty body.
TEST(AssetServing, EmptyFileRoundTrips) {
  const auto data = compress("");
  StoredAsset entry{"/empty.txt", data, 0, content_type_for("/empty.txt")};
  auto body = decompress(entry);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(body->empty());
}

TEST(PerfectHash, EveryKeyGetsItsOwnSlotReproducibly) {
  std::vector<std::string> owned;
  // The keys use multiples of 7919, so all 300 are distinct, and key i must map to index i, its
  // position in the input.
  for (int i = 0; i < 300; ++i) owned.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
  const std::vector<std::string_view> keys(owned.begin(), owned.end());
  auto hash = find_perfect_hash(keys);
  ASSERT_TRUE(hash);
  EXPECT_GE(hash->slots.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(perfect_hash_index(hash->seed, hash->slots, keys[i]), static_cast<std::int32_t>(i));
  }
  // The search is deterministic: the same keys give the same seed and the same slots again.
  auto again = find_perfect_hash(keys);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seed, hash->seed);
  EXPECT_EQ(again->slots, hash->slots);

  // With no keys the search still succeeds and has no slots. A lookup in an empty slot list gives
  // -1 whatever the seed or key.
  auto empty = find_perfect_hash({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->slots.empty());
  EXPECT_EQ(perfect_hash_index(0, {}, "/index.html"), -1);
}

}  // namespace
}  // namespace tolvrane::assets
