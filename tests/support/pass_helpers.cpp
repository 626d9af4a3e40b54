/*
 * Builds what one sync pass needs against a scripted drive, and codes paths as such a drive reads
 * and writes them. scripted_pass makes the local folder, opens a drive session and a state
 * database beside it, and reports any opening failure to the running gtest test instead of
 * throwing.
 */
#include "pass_helpers.h"

#include <gtest/gtest.h>

#include <memory>

#include "ascii.h"
#include "state/store.h"
#include "webdav/client.h"

namespace tolvrane::test {

std::optional<PassContext> scripted_pass(const std::string& address, const std::filesystem::path& dir,
                                         SyncEventsHandle events) {
  const auto root = dir / "local";
  std::filesystem::create_directories(root);
  auto client = WebDavClient::open_session(address, "alice@example.org", "tok");
  auto store = StateStore::open_store(dir / "state.db");
  // Both are opened before either is checked; when both failed, the message shows the client's
  // error.
  if (!client.ok() || !store.ok()) {
    ADD_FAILURE() << "session or store: " << (client.ok() ? store.error().debug() : client.error().debug());
    return std::nullopt;
  }
  if (!events) events = std::make_shared<NoEvents>();
  return PassContext{*client, root, "/Z", "PC test", *store, std::move(events)};
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it, such as the trailing "%4" of "a%4", is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size() && ascii::hex_value(text[i + 1]) >= 0 &&
        ascii::hex_value(text[i + 2]) >= 0) {
      // Example: "%2F" gives 2 * 16 + 15 = 47, the byte "/".
      out.push_back(static_cast<char>(ascii::hex_value(text[i + 1]) * 16 + ascii::hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percent_encoded(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += '%';
      // High half of the byte first, then the low half: a space (32) becomes "%20".
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace tolvrane::test
