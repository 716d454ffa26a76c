#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "HTTPRequest.h"
#include "HTTPRequest_internal.h"
#include "Loopback.h"
#include "ServerTestSupport.h"
#include "UpdateServerRequest.h"

namespace {

using Params = std::map<std::string, std::string>;

std::string errorOf(const std::string& url, Params params = {}) {
  try {
    HTTPRequest::GET(url.c_str(), params);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

TEST(HttpGet, RequestTextIsSortedUnescapedWithTrailingAmpersand) {
  UpdateServerProcess srv;
  srv.start();
  const struct { Params params; std::string query; } rows[] = {
      {{{"b", "2"}, {"a", "1"}}, "?a=1&b=2&"},
      {{}, ""},
      {{{"fp", "00000001%2000000002"}, {"op", "fix"}}, "?fp=00000001%2000000002&op=fix&"},
      {{{"op", "hi"}, {"e", ""}}, "?e=&op=hi&"},
  };
  for (const auto& row : rows) {
    Params p = row.params;
    HTTPResponse r = HTTPRequest::GET(srv.url().c_str(), p);
    EXPECT_EQ(r.get_request(), srv.url() + row.query);
    ASSERT_FALSE(srv.requests().empty());
    EXPECT_EQ(srv.requests().back(), "GET /cgi/u" + row.query + " HTTP/1.1");
  }
  EXPECT_EQ(srv.requests().size(), std::size(rows));
}

TEST(HttpGet, ErrorStatusesAndEmptyBodiesAreOrdinaryResponses) {
  UpdateServerProcess srv;
  srv.start({"--fault", "qu:empty", "--fault", "fix:500"});
  const struct { std::string url, query; long status; std::string body; } rows[] = {
      {srv.url() + "/nope", "", 404, "not found\n"},
      {srv.url(), "qu", 200, ""},
      {srv.url(), "fix", 500, "internal server error\n"},
  };
  for (const auto& row : rows) {
    Params p;
    if (!row.query.empty()) p["op"] = row.query;
    HTTPResponse r = HTTPRequest::GET(row.url.c_str(), p);
    EXPECT_EQ(r.get_status(), row.status) << row.url << " " << row.query;
    EXPECT_EQ(std::string(r.get_response()), row.body) << row.url << " " << row.query;
  }
}

TEST(HttpGet, TransportFailuresThrowLibcurlText) {
  UpdateServerProcess srv;
  srv.write("0000ABCD/builds", "120;2.12.3\n121;2.12.4\n");
  srv.start({"--fault", "builds:cut"});
  LoopbackSocket refused(false);
  const struct { std::string url; Params params; std::string text; } rows[] = {
      {"http://127.0.0.1:" + std::to_string(refused.port) + "/cgi/u", {}, "Couldn't connect to server"},
      {srv.url(), {{"op", "builds"}, {"sn", "0000ABCD"}}, "Transferred a partial file"},
      {"nothing://127.0.0.1/", {}, "Unsupported protocol"},
      {"file:///etc/passwd", {}, "Unsupported protocol"},  // never a local file
  };
  for (const auto& row : rows) EXPECT_EQ(errorOf(row.url, row.params), row.text) << row.url;
}

// A transfer that keeps above the speed floor is never cut however long it takes in total,
// and its chunks are appended in order; one that trickles below the floor, stops moving, or
// never gets through the TLS handshake is abandoned after the window with libcurl's time-out
// text and the reason.
TEST(HttpGet, SpeedFloorCutsTricklesAndSilence) {
  UpdateServerProcess srv;
  std::string list;
  for (int i = 0; i < 6; ++i) list += std::to_string(200 + i) + ";2.12." + std::to_string(i) + "\n";
  srv.write("0000ABCD/builds", list);
  srv.start({"--fault", "builds:drip", "--fault", "hi:stall"});
  Params drip{{"op", "builds"}, {"sn", "0000ABCD"}};

  // The drip moves 16 bytes/s: above a floor of 4 bytes/s, below the default floor.
  HTTPRequest_SetTimeoutsForTesting(2, 2, 4);
  ServerLogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  HTTPResponse r = HTTPRequest::GET(srv.url().c_str(), drip);
  double slow = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(std::string(r.get_response()), "ok\n" + list);
  EXPECT_GT(slow, 3.0) << "the drip should outlast the window";
  EXPECT_NE(log.text().find("rcv_data returns 4\n"), std::string::npos);

  HTTPRequest_SetTimeoutsForTesting(2, 2);
  LoopbackSocket silent(true);
  const struct { std::string url, detail; } cut[] = {
      {srv.url() + "?op=builds&sn=0000ABCD&", "too slow"},                       // trickle
      {srv.url() + "?op=hi&", "too slow"},                                       // answer never comes
      {"https://127.0.0.1:" + std::to_string(silent.port) + "/cgi/u", ""},  // handshake never ends
  };
  for (const auto& row : cut) {
    Params none;
    t0 = std::chrono::steady_clock::now();
    std::string error = errorOf(row.url, none);
    EXPECT_EQ(error.rfind("Timeout was reached", 0), 0u) << row.url << ": " << error;
    EXPECT_NE(error.find(row.detail), std::string::npos) << row.url << ": " << error;
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(waited, 10.0) << row.url;
  }
  HTTPRequest_SetTimeoutsForTesting(0, 0);
}

// A body past the bound ends the transfer, whether its length is announced or not.
TEST(HttpGet, BodyLargerThanTheBoundIsRefused) {
  uint16_t port = 0;
  int listener = loopback::listenOn(&port);
  ASSERT_GE(listener, 0);
  // Answers one request with an unannounced 3 MiB body, then closes.
  std::thread server([listener] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd c{fd, POLLIN, 0};
      if (poll(&c, 1, 30000) != 1) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string chunk = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    chunk.assign(64 * 1024, 'x');
    for (int i = 0; i < 48; ++i)
      if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    close(fd);
  });
  std::string error = errorOf("http://127.0.0.1:" + std::to_string(port) + "/cgi/u");
  server.join();
  close(listener);
  EXPECT_EQ(error, "Failed writing received data to disk/application: the answer is larger than " +
                       std::to_string(HTTPRequest::kMaxAnswerBytes) + " bytes");

  // Announced by the fixture: a build list past the bound fails its query, while a BIRD
  // answer of the same size is within the larger bound of build downloads.
  UpdateServerProcess srv;
  std::string big;
  while (big.size() <= HTTPRequest::kMaxAnswerBytes) big += "123456;2.12.3\n";
  srv.write("0000ABCD/builds", big);
  srv.write("0000ABCD/120.bird", big);
  srv.start();
  Params p{{"op", "builds"}, {"sn", "0000ABCD"}};
  error = errorOf(srv.url(), p);
  EXPECT_NE(error.find("larger than " + std::to_string(HTTPRequest::kMaxAnswerBytes)), std::string::npos)
      << error;
  ServerLogCapture log;
  std::map<std::string, std::string> builds;
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(0xABCD, builds, srv.url().c_str()));
  EXPECT_NE(log.text().find("GetBuildList ==> [Maximum file size exceeded"), std::string::npos) << log.text();
  std::string text;
  EXPECT_TRUE(UpdateServerRequest::GetBuild(0xABCD, "FW-A", "120", text, srv.url().c_str(), false));
  EXPECT_GT(text.size(), HTTPRequest::kMaxAnswerBytes);
}

// The peer's certificate must chain to a trusted CA and name the host; either failure ends
// the request before it is sent.
TEST(HttpGet, HttpsVerifiesPeerAndHost) {
  const struct { const char* name; std::string san; bool trustFixtureCA; bool ok; } rows[] = {
      {"trusted", "IP:127.0.0.1", true, true},
      {"untrusted CA", "IP:127.0.0.1", false, false},
      {"wrong host name", "DNS:elsewhere.example", true, false},
  };
  for (const auto& row : rows) {
    UpdateServerProcess srv;
    srv.start({"--tls", "--cert-san", row.san});
    ASSERT_EQ(srv.url().rfind("https://", 0), 0u);
    ScopedEnv trust("SSL_CERT_FILE", row.trustFixtureCA ? srv.caFile() : srv.dir() + "/none.pem");
    Params p{{"op", "hi"}, {"rv", "2"}};
    if (row.ok) {
      HTTPResponse r = HTTPRequest::GET(srv.url().c_str(), p);
      EXPECT_EQ(r.get_status(), 200) << row.name;
      EXPECT_EQ(std::string(r.get_response()), "ok\n") << row.name;
      EXPECT_EQ(srv.requests().size(), 1u) << row.name;
    } else {
      EXPECT_EQ(errorOf(srv.url(), p), "SSL peer certificate or SSH remote key was not OK")
          << row.name;
      EXPECT_TRUE(srv.requests().empty()) << row.name;
    }
  }
}

}  // namespace
