// The wait for the browser's callback, with curl as the browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "auth/pairing.h"
#include "browser.h"
#include "other_user.h"

namespace tolvrane {
namespace {

using namespace std::chrono_literals;
using test::browser_get;

const std::string kState = "5f1c0ffee0ddba11deadbeef00112233445566778899aabbccddeeff01234567";

const std::string kSuccessPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"fr\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Tolvrane Drive</title>\n"
    "<style>\n"
    "body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;background:#f7f5f1;"
    "color:#211f1b;font:16px/1.5 Montserrat,system-ui,sans-serif}\n"
    ".card{max-width:380px;padding:34px 32px;border:1px solid #d9d5cc;border-radius:16px;background:#fff;"
    "text-align:center}\n"
    ".mark{width:38px;height:38px;margin:0 auto 16px;border-radius:11px;background:#2f5fd0;color:#fff;"
    "display:flex;align-items:center;justify-content:center;font-weight:700}\n"
    "p{margin:0;color:#6b675f;font-size:15px}\n"
    "</style>\n"
    "</head>\n"
    "<body><div class=\"card\"><div class=\"mark\">T</div><p>Appareil autoris\xC3\xA9. Vous pouvez fermer cet "
    "onglet et revenir \xC3\xA0 Tolvrane Drive.</p></div></body>\n"
    "</html>\n";

// A wait running on a thread of its own, on a clock that the test can move forward.
struct RunningWait {
  std::atomic<long long> skipped_seconds{0};
  std::atomic<int> clock_reads{0};
  std::uint16_t port = 0;
  bool ipv6 = false;  // the port is held on ::1 too
  std::future<Result<BrowserCallback>> outcome;

  explicit RunningWait(std::chrono::milliseconds head_timeout = LoopbackListener::kHeadTimeout) {
    auto listener = LoopbackListener::open(head_timeout);
    EXPECT_TRUE(listener.ok());
    port = listener->port().value_or(0);
    ipv6 = listener->holds_ipv6();
    CallbackWaiter waiter{kState, std::move(*listener)};
    outcome = std::async(std::launch::async, [this, waiter = std::move(waiter)]() mutable {
      return wait_for_callback(std::move(waiter), [this] {
        ++clock_reads;
        return std::chrono::steady_clock::now() + std::chrono::seconds(skipped_seconds.load());
      });
    });
  }
  // A test that stops early does not sit out the wait: a callback with another state ends it.
  ~RunningWait() {
    if (outcome.valid() && outcome.wait_for(0s) != std::future_status::ready) {
      test::exchange(test::connect_loopback(false, port), "GET /?token=t&state=fin&username=u HTTP/1.1\r\n\r\n");
    }
  }
  // Returns once the wait has taken its deadline from the clock.
  void started() {
    while (clock_reads.load() == 0) std::this_thread::sleep_for(1ms);
  }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }
  std::string url6(const std::string& target) const { return "http://[::1]:" + std::to_string(port) + target; }
  Result<BrowserCallback> result() {
    EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
    return outcome.get();
  }
};

TEST(PairingWait, TokenlessRequestsAreAnswered404ThenTheCallbackSucceeds) {
  RunningWait wait;
  for (const char* target : {"/favicon.ico", "/", "/callback?state=x&username=u", "/?tokenx=1"}) {
    auto answer = browser_get(wait.url(target));
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body, answer_page("Requête inattendue.")) << target;
  }
  auto answer = browser_get(wait.url("/cb?token=a+b%2Bc&state=" + kState + "&username=marie%40example.org&org=Acme"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kSuccessPage);
  EXPECT_EQ(answer.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(answer.headers["cache-control"], "no-store");

  auto callback = wait.result();
  ASSERT_TRUE(callback.ok()) << callback.error().message();
  EXPECT_EQ(callback->token, "a b+c");
  EXPECT_EQ(callback->username, "marie@example.org");
  EXPECT_EQ(callback->org, std::optional<std::string>("Acme"));
  EXPECT_FALSE(test::port_accepts(wait.port));  // the port is closed once the wait ends
}

TEST(PairingWait, CallbackValuesAreTakenAsDecoded) {
  struct Case {
    std::string query;
    std::string token;
    std::string username;
    std::optional<std::string> org;
  };
  const Case cases[] = {
      {"token=&state=" + kState + "&username=u", "", "u", std::nullopt},        // empty token goes on
      {"token=t&state=" + kState + "&username=%20u%20&org=", "t", " u ", ""},   // not trimmed; empty org kept
      {"token=1&token=2&state=" + kState + "&username=u&org=a=b", "2", "u", "a=b"},
  };
  for (const auto& c : cases) {
    RunningWait wait;
    EXPECT_EQ(browser_get(wait.url("/?" + c.query)).status, 200) << c.query;
    auto callback = wait.result();
    ASSERT_TRUE(callback.ok()) << c.query;
    EXPECT_EQ(callback->token, c.token);
    EXPECT_EQ(callback->username, c.username);
    EXPECT_EQ(callback->org, c.org);
  }
}

TEST(PairingWait, RefusedCallbacksEndTheWait) {
  std::string upper = kState;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string query;
    int status;
    std::string page_message;
    std::string error;
  };
  const std::string state_error = "La réponse du navigateur ne correspond pas à la demande (état invalide).";
  const Case cases[] = {
      {"token=t&username=u", 400, "Jeton d'état invalide.", state_error},
      {"token=t&state=" + upper + "&username=u", 400, "Jeton d'état invalide.", state_error},
      {"token=t&state=" + kState.substr(0, 63) + "&username=u", 400, "Jeton d'état invalide.", state_error},
      {"token=t&state=" + kState + "0&username=u", 400, "Jeton d'état invalide.", state_error},
      {"token=t&state=" + kState, 400, "Réponse incomplète.", "callback sans username"},
  };
  for (const auto& c : cases) {
    RunningWait wait;
    auto answer = browser_get(wait.url("/?" + c.query));
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, answer_page(c.page_message)) << c.query;
    auto callback = wait.result();
    ASSERT_FALSE(callback.ok()) << c.query;
    EXPECT_EQ(callback.error().kind(), ErrorKind::Other);
    EXPECT_EQ(callback.error().message(), c.error);
    EXPECT_FALSE(test::port_accepts(wait.port));
  }
}

TEST(PairingWait, DeadlineIsNotExtendedByTokenlessRequests) {
  RunningWait wait;
  wait.started();
  wait.skipped_seconds = 200;
  EXPECT_EQ(browser_get(wait.url("/favicon.ico")).status, 404);
  EXPECT_EQ(wait.outcome.wait_for(300ms), std::future_status::timeout);  // 100 s still left
  // 50 s of the wait's time left: ample real time for the request however loaded the machine
  // (at 299 s, one real second left, a slow start of curl could meet the deadline).
  wait.skipped_seconds = 250;
  EXPECT_EQ(browser_get(wait.url("/favicon.ico")).status, 404);
  wait.skipped_seconds = 300;
  auto callback = wait.result();
  ASSERT_FALSE(callback.ok());
  EXPECT_EQ(callback.error().message(), "Délai dépassé : aucune réponse du navigateur.");
  EXPECT_FALSE(test::port_accepts(wait.port));
}

TEST(PairingWait, AnotherProcessCannotBindThePortWhileItIsOpen) {
  RunningWait wait;
  EXPECT_EQ(wait.ipv6, test::loopback_has_ipv6()) << "the port is held on ::1 wherever loopback has IPv6";
  // Even asking for address and port reuse, a second process gets no share of the port, at
  // neither loopback address: a browser sent to "localhost" may try ::1 first.
  struct Case {
    const char* family;
    const char* host;
  };
  const Case cases[] = {
      {"AF_INET", "127.0.0.1"}, {"AF_INET", "0.0.0.0"}, {"AF_INET6", "::1"}, {"AF_INET6", "::"}};
  for (const auto& c : cases) {
    if (std::string(c.family) == "AF_INET6" && !test::loopback_has_ipv6()) continue;
    const std::string script = std::string("import socket,sys\n") + "s=socket.socket(socket." + c.family + ")\n" +
                               "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                               "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEPORT,1)\n"
                               "try:\n"
                               "  s.bind(('" + c.host + "'," + std::to_string(wait.port) + ")); s.listen(1); sys.exit(0)\n"
                               "except OSError: sys.exit(3)\n";
    std::string command = "/usr/bin/python3 -c \"" + script + "\"";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << c.host;
    EXPECT_EQ(WEXITSTATUS(status), 3) << c.host << " could be bound on the pairing's port";
  }
  // The wait is unharmed and still serves its own callback.
  EXPECT_EQ(browser_get(wait.url("/?token=t&state=" + kState + "&username=u")).status, 200);
  EXPECT_TRUE(wait.result().ok());
}

TEST(PairingWait, BothLoopbackAddressesServeTheCallback) {
  if (!test::loopback_has_ipv6()) GTEST_SKIP() << "loopback has no IPv6 on this machine";
  RunningWait wait;
  ASSERT_TRUE(wait.ipv6);
  EXPECT_EQ(browser_get(wait.url6("/favicon.ico")).status, 404);
  EXPECT_EQ(browser_get(wait.url("/favicon.ico")).status, 404);
  auto answer = browser_get(wait.url6("/?token=t6&state=" + kState + "&username=u"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kSuccessPage);
  auto callback = wait.result();
  ASSERT_TRUE(callback.ok());
  EXPECT_EQ(callback->token, "t6");
  EXPECT_FALSE(test::port_accepts(wait.port));
}

// Heads are read side by side: connections that send nothing, or half a head, do not queue the
// browser's callback behind their time-outs (each still has its own, far longer than the wait
// for the callback below).
TEST(PairingWait, IdleConnectionsDoNotHoldBackTheCallback) {
  RunningWait wait(60s);
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) {
    const bool v6 = wait.ipv6 && i % 3 == 2;
    int fd = test::connect_loopback(v6, wait.port);
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      const std::string half = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n";
      ASSERT_GT(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), 0);
    }
    idle.push_back(fd);
  }
  auto answer = browser_get(wait.url("/?token=t&state=" + kState + "&username=u"), 10);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(answer.status, 200) << "curl exit " << answer.curl_exit;
  auto callback = wait.result();
  ASSERT_TRUE(callback.ok()) << callback.error().message();
  EXPECT_EQ(callback->token, "t");
}

TEST(PairingWait, EachConnectionStillHasItsOwnHeadTimeout) {
  RunningWait wait(300ms);
  // Two silent connections, one with half a head: each is answered 408 while the wait goes on.
  int silent = test::connect_loopback(false, wait.port);
  int half = test::connect_loopback(false, wait.port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(half, 0);
  EXPECT_EQ(test::exchange(half, "GET /favicon.ico HTTP/1.1\r\n"), 408);
  EXPECT_EQ(test::exchange(silent, ""), 408);
  EXPECT_EQ(wait.outcome.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(browser_get(wait.url("/?token=t&state=" + kState + "&username=u")).status, 200);
  EXPECT_TRUE(wait.result().ok());
}

// The pairing address is in the browser's command line, which every local account can read:
// a callback that another account sends, with the right state and its own token, must not
// sign this user into that account. It is refused and the real callback still gets through,
// also when that account keeps the listener's connections busy.
TEST(PairingWait, CallbackOfAnotherUserIsRefusedWhileTheWaitGoesOn) {
  if (auto reason = test::OtherUser::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  test::OtherUser user;
  ASSERT_TRUE(user.ok()) << user.error();
  RunningWait wait;
  const std::uint16_t port = wait.port;
  const bool ipv6 = wait.ipv6;
  const std::string forged = "GET /callback?token=jeton-de-l-intrus&state=" + kState +
                             "&username=intrus%40example.org HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  test::AsUser intruder(user, [&](int from_parent, int to_parent) {
    test::write_line(to_parent, std::to_string(test::exchange(test::connect_loopback(false, port), forged)));
    if (ipv6) test::write_line(to_parent, std::to_string(test::exchange(test::connect_loopback(true, port), forged)));
    // Then every slot the listener has, and more, held open without a word.
    int held = 0;
    for (std::size_t i = 0; i < LoopbackListener::kMaxPending + 8; ++i) {
      if (test::connect_loopback(ipv6 && i % 2 == 1, port) >= 0) ++held;
    }
    test::write_line(to_parent, "held " + std::to_string(held));
    test::read_line(from_parent);  // until the parent is done
    return 0;
  });
  EXPECT_EQ(intruder.hear(), "403") << "the other user's callback over 127.0.0.1";
  if (ipv6) {
    EXPECT_EQ(intruder.hear(), "403") << "the other user's callback over ::1";
  }
  EXPECT_EQ(wait.outcome.wait_for(0s), std::future_status::timeout) << "the refused callback ended the wait";
  EXPECT_EQ(intruder.hear(), "held " + std::to_string(LoopbackListener::kMaxPending + 8));

  auto answer = browser_get(wait.url("/?token=jeton-de-ana&state=" + kState + "&username=ana%40example.org"));
  EXPECT_EQ(answer.status, 200);
  auto callback = wait.result();
  ASSERT_TRUE(callback.ok()) << callback.error().message();
  EXPECT_EQ(callback->token, "jeton-de-ana");
  EXPECT_EQ(callback->username, "ana@example.org");
  intruder.tell("fin");
  EXPECT_EQ(intruder.finish(), 0);
}

TEST(PairingWait, SlowOversizedAndBrokenRequestsDoNotStopTheWait) {
  RunningWait wait(300ms);
  // A client that connects and sends nothing is dropped after the head time-out.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(wait.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A head over the bound is refused with 431.
  auto big = browser_get(wait.url("/?pad=" + std::string(20000, 'x')));
  EXPECT_EQ(big.status, 431);
  // A client that goes away before reading its answer.
  {
    int gone = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(gone, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char request[] = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(::send(gone, request, sizeof request - 1, 0), 0);
    ::close(gone);
  }
  EXPECT_EQ(browser_get(wait.url("/?token=t&state=" + kState + "&username=u")).status, 200);
  EXPECT_TRUE(wait.result().ok());
  ::close(silent);
}

}  // namespace
}  // namespace tolvrane
