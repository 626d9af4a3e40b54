// The updater against an https update server of the test (TLS in front of the scripted server,
// with a certificate authority made for the test): which signed packages are installed, what a
// refused oversized package costs in memory, how long a trickling server can hold a check or a
// download, what the updater refuses as the drive client does, and a manifest nested far too deep.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "file_helpers.h"
#include "paths.h"
#include "platform/updater.h"
#include "scripted_server.h"
#include "tls_front.h"
#include "update_keys.h"
#include "webdav/client.h"

namespace tolvrane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedResponse;
using test::ScriptedServer;
using test::TempDir;
using test::TestUpdateKey;
using test::TlsFront;

// The process's peak resident memory since the last reset, in bytes (VmHWM).
std::uint64_t peak_resident_bytes() {
  // Reads VmHWM, which is given in kB, and turns it into bytes. Returns 0 if the line is missing.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Makes the peak the current resident size, so that what follows is measured alone.
void reset_peak_resident() {
  // On Linux, writing 5 to clear_refs resets the peak resident size (VmHWM) to the current
  // resident size.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Fixture: a scripted HTTP origin behind a TLS front with its own certificate authority, a table
// of routes filled by each test, and an executable file that install replaces.
class UpdateServer : public ::testing::Test {
 protected:
  UpdateServer() {
    // The origin answers on its own threads, so the routes are read under the mutex. Any target
    // not served gets a 404.
    origin.set_handler([this](const test::RecordedRequest& request) {
      std::lock_guard lock(mutex);
      auto it = routes.find(request.target);
      return it != routes.end() ? it->second : ScriptedResponse::with_status(404);
    });
    // Mode 0755 is the mode the installed package is expected to have afterwards.
    test::write_file(exe, "the running program");
    ::chmod(exe.c_str(), 0755);
  }

  void serve(const std::string& target, ScriptedResponse response) {
    std::lock_guard lock(mutex);
    // Serving the same target again replaces the earlier answer. This lets a test change an answer
    // between a check and a download.
    routes[target] = std::move(response);
  }

  std::string package_url(const std::string& name) const { return tls.url() + "/dl/" + name; }

  // Publishes a manifest offering 0.3.0 at `url` with `signature` (a signature file's text).
  void publish(const std::string& url, const std::string& signature) {
    // Offers 0.3.0, above the configured current version 0.2.0, under the linux-x86_64 key. The
    // signature file's text is carried base64-encoded.
    const std::string manifest = R"({"version":"0.3.0","notes":"Corrections","pub_date":"2026-12-16T10:00:00Z",)"
                                 R"("platforms":{"linux-x86_64":{"url":")" +
                                 url + R"(","signature":")" + test::base64_encode(signature) + R"("}}})";
    serve("/latest.json", ScriptedResponse::with_status(200, manifest));
  }

  UpdaterConfig config() const {
    UpdaterConfig c;
    // Points the updater at the TLS front and trusts the test authority's certificate, so the
    // https exchange is real.
    c.endpoint = tls.url() + "/latest.json";
    c.public_key = key.public_key_setting();
    c.current_version = "0.2.0";
    c.executable = exe;
    c.http.ca_file = tls.ca_file().string();
    c.download_folder = downloads;
    return c;
  }

  std::shared_ptr<Updater> updater(const UpdaterConfig& c) const {
    auto made = Updater::create(c);
    EXPECT_TRUE(made.ok()) << made.error().message();
    // A failed create is reported by the EXPECT and yields null, which each test's ASSERT_TRUE
    // stops on.
    return made.ok() ? *made : nullptr;
  }

  UpdateOffer checked_offer(const Updater& u) const {
    auto offer = u.check();
    EXPECT_TRUE(offer.ok()) << offer.error().message();
    // A failed check or no offer yields an empty offer, whose empty version fails the caller's
    // ASSERT_EQ.
    if (!offer.ok() || !offer->has_value()) return {};
    return **offer;
  }

  // A missing folder counts as empty.
  bool downloads_empty() const { return !fs::exists(downloads) || fs::is_empty(downloads); }

  // Members are built in declaration order: work before the paths under it, and the origin before
  // the TLS front that forwards to its port.
  TempDir work;
  fs::path exe = work.path() / "app" / "tolvrane-drive";
  fs::path downloads = work.path() / "downloads";
  TestUpdateKey key = test::make_test_update_key();
  std::mutex mutex;
  std::map<std::string, ScriptedResponse> routes;
  ScriptedServer origin;
  TlsFront tls{origin.port(), work.path() / "tls"};
};

TEST_F(UpdateServer, OnlyThePackageSignedForThisPlatformsFileIsInstalled) {
  // "#!/bin/sh\n" (10 bytes) plus "echo 0.3.0\n" (11) plus the padding makes 300021 bytes, the
  // size checked after download.
  const std::string package = "#!/bin/sh\necho 0.3.0\n" + std::string(300000, 'p');
  struct Case {
    const char* name;
    std::string served_as;        // the last segment of the address the manifest gives
    std::string trusted_comment;  // signed, with the release key
    std::string refusal;          // empty: installed
  };
  // Every case signs the same bytes with the release key. Only the file: field of the trusted
  // comment and the address's last segment change, and the package is installed only when the two
  // are equal.
  const std::vector<Case> cases = {
      {"another platform's program", "tolvrane-drive", "timestamp:1765880000\tfile:tolvrane-drive-aarch64\tversion:0.3.0",
       "le fichier signé (tolvrane-drive-aarch64) n'est pas le paquet annoncé (tolvrane-drive)"},
      {"an installer of the same version", "tolvrane-drive", "timestamp:1765880000\tfile:TolvraneDrive-setup.exe\tversion:0.3.0",
       "le fichier signé (TolvraneDrive-setup.exe) n'est pas le paquet annoncé (tolvrane-drive)"},
      {"no file named", "tolvrane-drive", "timestamp:1765880000\tversion:0.3.0",
       "le fichier signé (aucun) n'est pas le paquet annoncé (tolvrane-drive)"},
      {"this package offered under another name", "tolvrane-drive-0.3.0",
       "timestamp:1765880000\tfile:tolvrane-drive\tversion:0.3.0",
       "le fichier signé (tolvrane-drive) n'est pas le paquet annoncé (tolvrane-drive-0.3.0)"},
      {"this platform's package", "tolvrane-drive", "timestamp:1765880000\tfile:tolvrane-drive\tversion:0.3.0", ""},
  };
  auto u = updater(config());
  ASSERT_TRUE(u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = test::read_file(exe);
    serve("/dl/" + c.served_as, ScriptedResponse::with_status(200, package));
    // Each case republishes the manifest and the package, so the one updater meets each case in
    // turn.
    publish(package_url(c.served_as), key.sign(package, true, c.trusted_comment));
    const UpdateOffer offer = checked_offer(*u);
    ASSERT_EQ(offer.version, "0.3.0");
    // Empty download events: nothing observes progress here.
    auto got = u->download(offer, {});
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.refusal);
      // A refused package leaves the running program as it was.
      EXPECT_EQ(test::read_file(exe), before);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ((*got)->size(), package.size());
      // The accepted package is held by the download result and has no file in the download
      // folder.
      EXPECT_TRUE(downloads_empty()) << "the received package has no name on disk";
      ASSERT_TRUE(u->install(**got).ok());
      EXPECT_EQ(test::read_file(exe), package);
      struct stat st {};
      ASSERT_EQ(::stat(exe.c_str(), &st), 0);
      // Only the permission bits are compared: the installed program has mode 0755.
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    // Checked after every case, whether refused or installed.
    EXPECT_TRUE(downloads_empty());
  }
}

TEST_F(UpdateServer, AChunkedPackageOverTheCapIsRefusedWhileItStreams) {
  UpdaterConfig c = config();
  // 96 MiB = 100663296 bytes, the figure in the expected message.
  c.max_package = std::size_t{96} << 20;
  auto u = updater(c);
  ASSERT_TRUE(u);
  ScriptedResponse huge;
  huge.chunked = true;  // no length announced: only the bytes themselves can be counted
  // 160 MiB of filler, well past the 96 MiB cap.
  huge.filler_body = std::uint64_t{160} << 20;
  serve("/dl/tolvrane-drive", huge);
  publish(package_url("tolvrane-drive"),
          key.sign("x", true, "timestamp:1765880000\tfile:tolvrane-drive\tversion:0.3.0"));
  const UpdateOffer offer = checked_offer(*u);

  std::uint64_t received = 0;
  DownloadEvents events;
  // Sums the chunks reported, so the test can see the download stopped at or before the cap.
  events.progress = [&received](std::uint64_t chunk) { received += chunk; };
  // Reset just before the download, so the peak measures it alone. Staying under 64 MiB shows the
  // body was not gathered in memory up to the 96 MiB cap.
  reset_peak_resident();
  auto got = u->download(offer, events);
  const std::uint64_t peak = peak_resident_bytes();

  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "réponse trop volumineuse (plus de 100663296 octets)");
  EXPECT_LE(received, c.max_package);
  EXPECT_LT(peak, std::uint64_t{64} << 20) << "peak resident memory of the download: " << (peak >> 20) << " MiB";
  EXPECT_TRUE(downloads_empty());
  // Nothing was installed.
  EXPECT_EQ(test::read_file(exe), "the running program");
}

TEST_F(UpdateServer, ATricklingServerFailsWithinTheDeadline) {
  // 4 KiB every 100 ms is above the least speed, and would take 22 s for these 900 KiB (under
  // the manifest's cap); 1 byte every 100 ms is far below it.
  ScriptedResponse slow = ScriptedResponse::with_status(200, std::string(900 << 10, 'm'));
  // 4096 bytes per 100 ms is 40 KiB/s, so the 900 KiB body takes about 22 s. The trickle below
  // sends 1 byte per 100 ms, that is 10 bytes/s.
  slow.trickle_bytes = 4096;
  slow.trickle_every = 100ms;
  ScriptedResponse trickle = ScriptedResponse::with_status(200, std::string(1 << 20, 'm'));
  trickle.trickle_bytes = 1;
  trickle.trickle_every = 100ms;
  struct Case {
    const char* name;
    bool download;
    ScriptedResponse answer;
    std::chrono::milliseconds deadline;
    std::chrono::seconds window;
  };
  // The trickle cases have a 2 s stall window and a 10 min deadline, so only the least-speed rule
  // can end them. The slow cases have a 2 s deadline and a 10 min window, so only the deadline
  // can.
  const std::vector<Case> cases = {
      {"check below the least speed", false, trickle, 10min, 2s},
      {"check that never ends", false, slow, 2s, 10min},
      {"download below the least speed", true, trickle, 10min, 2s},
      {"download that never ends", true, slow, 2s, 10min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterConfig config = this->config();
    // Both deadlines get the same value; only one of them matters in each case.
    config.check_deadline = config.download_deadline = c.deadline;
    config.http.stall_window = c.window;
    auto u = updater(config);
    ASSERT_TRUE(u);
    publish(package_url("tolvrane-drive"),
            key.sign("x", true, "timestamp:1765880000\tfile:tolvrane-drive\tversion:0.3.0"));
    // The check runs first against the fresh manifest. Only then is the slow answer put in place
    // for the exchange under test.
    const UpdateOffer offer = checked_offer(*u);
    ASSERT_EQ(offer.version, "0.3.0");
    serve(c.download ? "/dl/tolvrane-drive" : "/latest.json", c.answer);

    const auto started = std::chrono::steady_clock::now();
    // Runs on another thread, so a hung exchange can be cut off from here.
    auto outcome = std::async(std::launch::async, [&]() -> Status {
      if (c.download) {
        auto got = u->download(offer, {});
        if (!got.ok()) return std::move(got).error();
        return {};
      }
      auto got = u->check();
      if (!got.ok()) return std::move(got).error();
      return {};
    });
    // The future's destructor waits for its task. Without stopping the servers, a held exchange
    // would keep this test from ever ending.
    if (outcome.wait_for(60s) != std::future_status::ready) {
      // Releases the held answers so that the exchange, and this test, can end.
      tls.stop();
      origin.stop();
      FAIL() << "still held after 60 s";
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    Status done = outcome.get();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind(), ErrorKind::Network) << done.error().message();
    // Well under the 22 s the slow body would take, and under the 60 s guard.
    EXPECT_LT(elapsed, 30s);
    EXPECT_TRUE(downloads_empty());
  }
}

// The updater speaks over the drive client's HTTP client: given the same options, an answer that
// stops halfway or a redirect to plain http fails a check as it fails the drive's download, in
// the same stall window and with the same words, and the plain side hears nothing.
TEST_F(UpdateServer, WhatFailsTheDriveClientFailsTheUpdaterAlike) {
  ScriptedServer plain_side;
  // An answer that stops sending partway through its 5000 bytes.
  ScriptedResponse stalled = ScriptedResponse::with_status(200, std::string(5000, 's'));
  stalled.stall_after = 1000;
  struct Case {
    const char* name;
    ScriptedResponse (*answer)(const ScriptedResponse& stalled, const std::string& plain_url);
    std::string words;
  };
  // Each case builds the same answer for the manifest and for the drive's file, so both clients
  // meet the same failure.
  const std::vector<Case> cases = {
      {"an answer that stops sending", [](const ScriptedResponse& s, const std::string&) { return s; },
       "request or response body error"},
      {"a redirect to plain http",
       [](const ScriptedResponse&, const std::string& plain_url) {
         return ScriptedResponse::redirect(plain_url + "/elsewhere");
       },
       "error following redirect"},
  };
  // One set of HTTP options for both clients: the test certificate authority and a 2 s stall
  // window.
  HttpClientOptions http;
  http.ca_file = tls.ca_file().string();
  http.stall_window = 2s;
  UpdaterConfig c = config();
  c.http = http;
  auto u = updater(c);
  ASSERT_TRUE(u);
  // The drive session goes to /dav on the same TLS front, with the same options.
  auto drive = WebDavClient::open_session(tls.url() + "/dav", "alice@example.org", "tok", SessionOptions{http, {}});
  ASSERT_TRUE(drive.ok());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve("/latest.json", k.answer(stalled, plain_side.url()));
    serve("/dav/f", k.answer(stalled, plain_side.url()));

    const auto started = std::chrono::steady_clock::now();
    auto checked = u->check();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind(), ErrorKind::Network);
    // The words must match for both clients, differing only in the URL.
    EXPECT_EQ(checked.error().text(), k.words + " for url (" + tls.url() + "/latest.json)");
    auto got = drive->get_to_file("/f", work.path() / "f");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Network);
    EXPECT_EQ(got.error().text(), k.words + " for url (" + tls.url() + "/dav/f)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "both held to the 2 s stall window";
  }
  // Neither client followed the redirect to plain http: no request reached that server.
  EXPECT_TRUE(plain_side.requests().empty());
  EXPECT_EQ(test::read_file(exe), "the running program");
}

TEST_F(UpdateServer, AManifestNestedFiftyThousandDeepIsAnErrorAndTheNextCheckWorks) {
  auto u = updater(config());
  ASSERT_TRUE(u);
  const std::string signature = test::base64_encode(
      key.sign("x", true, "timestamp:1765880000\tfile:tolvrane-drive\tversion:0.3.0"));
  // The notes value is 50000 '[' followed by 50000 ']', far past the nesting limit of 64 named in
  // the expected message.
  const std::string deep = R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" + package_url("tolvrane-drive") +
                           R"(","signature":")" + signature + R"("}},"notes":)" + std::string(50000, '[') +
                           std::string(50000, ']') + "}";
  serve("/latest.json", ScriptedResponse::with_status(200, deep));
  auto offer = u->check();
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().message(), "manifeste de mise à jour illisible : JSON imbriqué sur plus de 64 niveaux");

  // A normal manifest right afterwards is read, so the refused check leaves the updater usable.
  publish(package_url("tolvrane-drive"), key.sign("x", true, "file:tolvrane-drive\tversion:0.3.0"));
  EXPECT_EQ(checked_offer(*u).version, "0.3.0");
}

}  // namespace
}  // namespace tolvrane::platform
