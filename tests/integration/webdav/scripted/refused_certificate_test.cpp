// A drive whose certificate cannot be trusted (expired, self-signed, made for another host) is
// refused, as it must be, and the error says so: still a network error, with the TLS library's
// own reason, never the text of an outage. The authority and the certificates are made by the test.
#include <gtest/gtest.h>

#include <string>

#include "paths.h"
#include "scripted_server.h"
#include "tls_front.h"
#include "webdav/client.h"
#include "webdav/http_client.h"

namespace tolvrane {
namespace {

using test::ScriptedResponse;
using test::ScriptedServer;
using test::ServerCertificate;
using test::TempDir;
using test::TlsFront;

constexpr std::string_view kRefused = "Réseau indisponible : certificat du serveur refusé : ";

// A session that trusts the front's own authority.
SessionOptions trusting(const TlsFront& tls) {
  SessionOptions options;
  options.http.ca_file = tls.ca_file().string();
  return options;
}

TEST(ServerCertificates, ARefusedCertificateNamesItsProblem) {
  test::ensure_loopback_without_proxy();
  struct Case {
    const char* what;
    ServerCertificate certificate;
    const char* problem;  // what the TLS library's reason says of it
  };
  const Case cases[] = {
      {"expired", ServerCertificate::Expired, "expired"},
      {"self-signed", ServerCertificate::SelfSigned, "self-signed"},
      {"for another host", ServerCertificate::OtherHost, "subject name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    ScriptedServer drive;
    TlsFront tls{drive.port(), work.path() / "tls", c.certificate};
    auto client = WebDavClient::open_session(tls.url(), "alice@example.org", "tok-3f9a1c77e2", trusting(tls));
    ASSERT_TRUE(client.ok());

    Status checked = client->check_connection();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind(), ErrorKind::Network);
    const std::string message = checked.error().message();
    EXPECT_EQ(message.rfind(kRefused, 0), 0u) << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    EXPECT_NE(message.find(tls.url()), std::string::npos) << "the address is named: " << message;
    EXPECT_TRUE(drive.requests().empty()) << "nothing went past the refused handshake";
  }
}

TEST(ServerCertificates, AnOutageIsNoCertificateProblem) {
  test::ensure_loopback_without_proxy();
  TempDir work;
  ScriptedServer drive([](const test::RecordedRequest& r) {
    return ScriptedResponse::with_status(
        207, "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + r.target +
                 "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
                 "</D:propstat></D:response></D:multistatus>");
  });
  std::string url;
  SessionOptions options;
  {
    TlsFront tls{drive.port(), work.path() / "tls"};
    url = tls.url();
    options = trusting(tls);
    auto client = WebDavClient::open_session(tls.url(), "alice@example.org", "tok-3f9a1c77e2", options);
    ASSERT_TRUE(client.ok());
    Status trusted = client->check_connection();
    EXPECT_TRUE(trusted.ok()) << trusted.error().message();
  }
  // The front is gone: nobody listens on its port any more.
  auto client = WebDavClient::open_session(url, "alice@example.org", "tok-3f9a1c77e2", options);
  ASSERT_TRUE(client.ok());
  Status down = client->check_connection();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error(), AppError::network("error sending request for url (" + url + "/)"));
}

}  // namespace
}  // namespace tolvrane
