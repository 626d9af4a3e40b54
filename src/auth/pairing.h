#pragma once
// Signing in through the browser: the authorization address, the pairing state, the callback's
// query, the answer pages, and the bounded wait for the browser's callback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth/loopback_listener.h"
#include "error.h"

namespace tolvrane {

inline constexpr std::chrono::seconds kPairingWait{300};

// 32 random bytes from the system as 64 lower-case hexadecimal digits.
Result<std::string> new_pairing_state();

// Every byte other than A-Z, a-z and 0-9 as "%XX" (upper-case hexadecimal).
std::string percent_encode_all(std::string_view text);

// Whether `address` is an http or https address: the scheme (in any letter case), "://" and a
// host. The only kind the agent talks to as its drive or opens in the browser for a pairing:
// other schemes would hand the pairing state to whatever application claims them.
bool is_web_address(std::string_view address);
inline constexpr const char* kBadAppAddressText =
    "Adresse de l'application invalide : seules les adresses http:// et https:// sont acceptées.";

// "{app}/auth/device?port={}&state={}&name={}", the application address without its trailing
// slashes, the state and the device name percent-encoded.
std::string pairing_url(std::string_view app_url, std::uint16_t port, std::string_view state,
                        std::string_view device_name);

// The query of a request target as key/value texts (the last of a repeated key wins).
std::map<std::string, std::string> parse_callback_query(std::string_view target);

// The page shown in the browser, with the message inserted as given.
std::string answer_page(std::string_view message);
HttpReply html_response(std::uint16_t status, std::string_view message);

// Equal length and bytes, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

struct BrowserCallback {
  std::string token;
  std::string username;
  std::optional<std::string> org;
};

struct CallbackWaiter {
  std::string expected_state;
  LoopbackListener listener;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Answers every request that reaches the listener until one carries a token, or the deadline
// (taken once, `limit` after the start) passes. The listener is closed when this returns.
Result<BrowserCallback> wait_for_callback(CallbackWaiter waiter, const MonotonicClock& clock = {},
                                          std::chrono::steady_clock::duration limit = kPairingWait);

}  // namespace tolvrane
