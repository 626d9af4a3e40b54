/*
 * Runs the browser side of device pairing. new_pairing_state makes the random state, pairing_url
 * puts it with the loopback port and device name into the address the browser opens, and
 * wait_for_callback polls the listener until a callback with that state arrives or the time limit
 * passes. Each request is parsed by parse_callback_query and answered with an HTML page from
 * html_response before the wait returns or goes on. The listener is closed on every exit from the
 * wait.
 */
#include "auth/pairing.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <fmt/format.h>

#include "ascii.h"
#include "files.h"

#include "utf8.h"

namespace tolvrane {

namespace {

using Clock = std::chrono::steady_clock;

// Polling slice of the wait: the deadline is checked again at least this often.
constexpr std::chrono::milliseconds kSlice{250};

constexpr const char* kTimeoutText = "Délai dépassé : aucune réponse du navigateur.";
constexpr const char* kStateMismatchText = "La réponse du navigateur ne correspond pas à la demande (état invalide).";
constexpr const char* kNoUsernameText = "callback sans username";

// "%" and two hexadecimal digits give that byte; any other "%" stays; then UTF-8 with U+FFFD.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" needs two characters after it, so "%4" at the end and "%zz" are kept as they are.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = ascii::hex_value(text[i + 1]);
      int lo = ascii::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%C3%A9" gives the bytes C3 A9, which the UTF-8 pass keeps as é.
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return utf8::sanitized(bytes);
}

}  // namespace

Result<std::string> new_pairing_state() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so the loop goes on until all 32 are set.
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::system("générateur aléatoire", errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each byte gives two lowercase hex digits, 64 characters in all.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string percent_encode_all(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Only ASCII letters and digits stay; everything else, even "-" and ".", is escaped, so "Mon
    // PC" gives "Mon%20PC".
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

bool is_web_address(std::string_view address) {
  const auto mark = address.find("://");
  if (mark == std::string_view::npos) return false;
  std::string scheme(address.substr(0, mark));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = address.substr(mark + 3);
  return !rest.empty() && rest.find_first_of("/?#") != 0;
}

std::string pairing_url(std::string_view app_url, std::uint16_t port, std::string_view state,
                        std::string_view device_name) {
  while (!app_url.empty() && app_url.back() == '/') app_url.remove_suffix(1);
  return fmt::format("{}/auth/device?port={}&state={}&name={}", app_url, port, percent_encode_all(state),
                     percent_encode_all(device_name));
}

std::map<std::string, std::string> parse_callback_query(std::string_view target) {
  std::map<std::string, std::string> pairs;
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return pairs;
  std::string_view query = target.substr(mark + 1);
  for (;;) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string value(piece.substr(eq + 1));
      for (char& c : value) {
        // Plus becomes a space before percent-decoding, so "%2B" still decodes to "+": "a+b%2Bc"
        // gives "a b+c".
        if (c == '+') c = ' ';
      }
      // A later duplicate key replaces an earlier one; a piece with no "=" is skipped.
      pairs.insert_or_assign(percent_decode(piece.substr(0, eq)), percent_decode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string answer_page(std::string_view message) {
  // Doubled braces are fmt's escape for the CSS braces; the single {} takes the message.
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"fr\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<title>Tolvrane Drive</title>\n"
      "<style>\n"
      "body{{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#f7f5f1;color:#211f1b;font:16px/1.5 Montserrat,system-ui,sans-serif}}\n"
      ".card{{max-width:380px;padding:34px 32px;border:1px solid #d9d5cc;border-radius:16px;"
      "background:#fff;text-align:center}}\n"
      ".mark{{width:38px;height:38px;margin:0 auto 16px;border-radius:11px;background:#2f5fd0;color:#fff;"
      "display:flex;align-items:center;justify-content:center;font-weight:700}}\n"
      "p{{margin:0;color:#6b675f;font-size:15px}}\n"
      "</style>\n"
      "</head>\n"
      "<body><div class=\"card\"><div class=\"mark\">T</div><p>{}</p></div></body>\n"
      "</html>\n",
      message);
}

HttpReply html_response(std::uint16_t status, std::string_view message) {
  return HttpReply{status, "text/html; charset=utf-8", answer_page(message)};
}

bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths end at once. Equal ones are compared over every byte with the differences ORed
  // together, so the time does not depend on where they first differ.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Result<BrowserCallback> wait_for_callback(CallbackWaiter waiter, const MonotonicClock& clock,
                                          Clock::duration limit) {
  // An empty clock falls back to the steady clock.
  auto now = [&clock] { return clock ? clock() : Clock::now(); };
  const auto deadline = now() + limit;
  struct Closer {
    LoopbackListener& listener;
    ~Closer() { listener.close(); }
  } closer{waiter.listener};

  for (;;) {
    auto remaining = deadline - now();
    if (remaining <= Clock::duration::zero()) return AppError::other(kTimeoutText);
    auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(remaining), kSlice);
    // A remaining time under 1 ms truncates to 0, which would make poll return at once; 1 ms keeps
    // each round waiting.
    if (wait <= std::chrono::milliseconds::zero()) wait = std::chrono::milliseconds(1);
    auto next = waiter.listener.next_request(wait);
    if (!next.ok()) return AppError::other(fmt::format("écoute locale interrompue : {}", next.error().text()));
    if (!next->has_value()) continue;
    LoopbackRequest request = std::move(**next);
    auto query = parse_callback_query(request.target());

    auto token = query.find("token");
    // A request without a token, such as one for /favicon.ico, is answered 404 and the wait goes
    // on.
    if (token == query.end()) {
      request.answer(html_response(404, "Requête inattendue."));
      continue;
    }
    auto state = query.find("state");
    // A wrong or missing state ends the wait instead of waiting for another request.
    if (state == query.end() || !same_secret(state->second, waiter.expected_state)) {
      request.answer(html_response(400, "Jeton d'état invalide."));
      return AppError::other(kStateMismatchText);
    }
    auto username = query.find("username");
    if (username == query.end()) {
      request.answer(html_response(400, "Réponse incomplète."));
      return AppError::other(kNoUsernameText);
    }
    request.answer(html_response(200, "Appareil autorisé. Vous pouvez fermer cet onglet et revenir à Tolvrane Drive."));
    BrowserCallback callback;
    callback.token = std::move(token->second);
    callback.username = std::move(username->second);
    // org is optional and stays at its default when it is absent.
    if (auto org = query.find("org"); org != query.end()) callback.org = std::move(org->second);
    return callback;
  }
}

}  // namespace tolvrane
