/*
 * Drives each UpdateServerRequest query against a fixture server process and checks three things:
 * the parsed outputs, the exact request lines the server received, and the lines written to the
 * captured log. A table of lambdas lets one test run every query under each fixture fault mode. It
 * compares the result and the outputs against sentinel values set before the call. The last two
 * tests cover a server that refuses connections and an HTTPS server whose CA is or is not trusted
 * through SSL_CERT_FILE.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "ServerTestSupport.h"
#include "UpdateServerRequest.h"

namespace {

using Builds = std::map<std::string, std::string>;

TEST(UpdateServerRequest, EveryQueryAgainstTheFixture) {
  UpdateServerProcess srv;
  writeSampleData(srv);
  srv.start();
  const char* url = srv.url().c_str();
  ServerLogCapture log;

  EXPECT_TRUE(UpdateServerRequest::ping(url));

  std::string build, firmware;
  EXPECT_TRUE(UpdateServerRequest::QueryBuild(0xABCD, build, firmware, url));
  EXPECT_EQ(build, "120");
  EXPECT_EQ(firmware, "FW-A");

  std::string text = "junk";
  EXPECT_TRUE(UpdateServerRequest::GetBuild(0xABCD, "FW-A", "120", text, url, false));
  unsigned long n = 0;
  // Freed with free by the unique_ptr; n receives the decoded length.
  std::unique_ptr<char, decltype(&free)> bird(base64_decode(text.data(), text.size(), &n), free);
  ASSERT_NE(bird, nullptr);
  EXPECT_EQ(std::string(bird.get(), n), sampleBird());

  // The stale entry is gone afterwards, so the map is replaced rather than merged; build 122 is
  // kept with an empty version.
  Builds builds{{"stale", "1.1.1"}};
  EXPECT_TRUE(UpdateServerRequest::GetBuildList(0xABCD, builds, url));
  EXPECT_EQ(builds, (Builds{{"120", "2.12.3"}, {"121", "2.12.4"}, {"122", ""}}));

  // The four words are sent as zero-padded eight-digit upper-case hex joined by %20, as the
  // expected fix request shows.
  unsigned int fp[4] = {1, 2, 0xDEADBEEF, 4};
  unsigned int serial = 0, number = 0;
  EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &number, url));
  EXPECT_EQ(serial, 0xABCDu);
  // The log shows the number as [0x78], which is 120.
  EXPECT_EQ(number, 120u);

  std::string jwt = "unchanged";
  EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(0xABCD, jwt, url));
  EXPECT_EQ(jwt, "eyJhbGciOi.eyJzbiI6.c2lnbmF0dXJl");
  jwt = "unchanged";
  EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(0x1234, jwt, url));  // two parts only
  EXPECT_EQ(jwt, "unchanged");

  // In call order; each query's parameters appear sorted by key with a trailing &, and serials are
  // padded to eight hex digits, 0x1234 becoming 00001234.
  const std::vector<std::string> expected = {
      "GET /cgi/u?op=hi&rv=2& HTTP/1.1",
      "GET /cgi/u?op=qu&sn=0000ABCD& HTTP/1.1",
      "GET /cgi/u?bld=120&fw=FW-A&no_cal=false&op=bird&sn=0000ABCD& HTTP/1.1",
      "GET /cgi/u?op=builds&sn=0000ABCD& HTTP/1.1",
      "GET /cgi/u?brief=true&fp=00000001%2000000002%20DEADBEEF%2000000004&op=fix& HTTP/1.1",
      "GET /cgi/u?json=false&op=ent_jwt&sn=0000ABCD& HTTP/1.1",
      "GET /cgi/u?json=false&op=ent_jwt&sn=00001234& HTTP/1.1",
  };
  EXPECT_EQ(srv.requests(), expected);

  // The list lines end in CRLF: the raw entry still carries \r, while the parsed version no longer
  // does.
  for (const std::string& line : {
           "GET(" + srv.url() + "?op=hi&rv=2&)\n",
           std::string("rcv_data returns 3\n"),
           std::string("GetBuildList processing entry: [121;2.12.4\r]\n"),
           std::string("GetBuildList [121][2.12.4]\n"),
           std::string("GetBuildList [122][]\n"),
           std::string("GetRecoveryInfo [ok][0000ABCD][0x78]\n"),
           std::string("GetDeviceJWT processing entry: [eyJhbGciOi.eyJzbiI6.c2lnbmF0dXJl]\n"),
       })
    EXPECT_NE(log.text().find(line), std::string::npos) << line;
  EXPECT_EQ(log.text().find("processing entry: [7]"), std::string::npos);
}

// Outputs start as sentinels; each query runs once under a fault and reports its result
// and what its outputs hold afterwards.
struct Outcome {
  bool ok;
  // Outputs joined by |, or the build map's size.
  std::string outputs;
};

// Each lambda seeds its outputs with sentinels (B, F, T, 7, 9, J, one stale build) so any output a
// query touches shows in the Outcome.
std::map<std::string, std::function<Outcome(const char*)>> queries() {
  return {
      {"hi", [](const char* url) { return Outcome{UpdateServerRequest::ping(url), ""}; }},
      {"qu",
       [](const char* url) {
         std::string b = "B", f = "F";
         bool ok = UpdateServerRequest::QueryBuild(0xABCD, b, f, url);
         return Outcome{ok, b + "|" + f};
       }},
      {"bird",
       [](const char* url) {
         std::string t = "T";
         bool ok = UpdateServerRequest::GetBuild(0xABCD, "FW-A", "120", t, url, true);
         return Outcome{ok, t};
       }},
      {"builds",
       [](const char* url) {
         Builds b{{"stale", "1.1.1"}};
         bool ok = UpdateServerRequest::GetBuildList(0xABCD, b, url);
         return Outcome{ok, std::to_string(b.size())};
       }},
      {"fix",
       [](const char* url) {
         unsigned int fp[4] = {1, 2, 0xDEADBEEF, 4}, s = 7, b = 9;
         bool ok = UpdateServerRequest::GetRecoveryInfo(fp, &s, &b, url);
         return Outcome{ok, std::to_string(s) + "|" + std::to_string(b)};
       }},
      {"ent_jwt",
       [](const char* url) {
         std::string j = "J";
         bool ok = UpdateServerRequest::GetDeviceJWT(0xABCD, j, url);
         return Outcome{ok, j};
       }},
  };
}

TEST(UpdateServerRequest, FaultyAnswersFailCleanlyWithTheirLogLine) {
  UpdateServerProcess srv;
  writeSampleData(srv);
  srv.start();
  const std::string url = srv.url();
  const std::map<std::string, std::string> names = {
      {"hi", "ping"},         {"qu", "QueryBuild"},      {"bird", "GetBuild"},
      {"builds", "GetBuildList"}, {"fix", "GetRecoveryInfo"}, {"ent_jwt", "GetDeviceJWT"}};
  // What a body of only "ok" leaves: results present, outputs untouched or emptied.
  const std::map<std::string, Outcome> onlyOk = {
      {"hi", {true, ""}},    {"qu", {true, "B|F"}},       {"bird", {true, ""}},
      {"builds", {true, "0"}}, {"fix", {true, "7|9"}},    {"ent_jwt", {false, "J"}}};
  // Outputs after a failure: all keep their sentinels except the build map, which counts 0, so
  // GetBuildList empties it even when the query fails.
  const std::map<std::string, std::string> untouched = {
      {"hi", ""}, {"qu", "B|F"}, {"bird", "T"}, {"builds", "0"}, {"fix", "7|9"}, {"ent_jwt", "J"}};

  for (const auto& [op, run] : queries()) {
    const std::string& name = names.at(op);
    // ping logs under PING rather than its function name.
    const std::string statusLine = op == "hi" ? "PING ==> [500] [internal server error\n]\n"
                                              : name + " ==> [500] [internal server error\n]\n";
    const std::string notOkLine = "ServerCommClass: " + name + " failed [" + url;
    // Every fault leaves the outputs untouched but "missing", whose "ok" answers succeed.
    const std::pair<std::string, std::string> rows[] = {
        {"500", statusLine},
        {"404", op == "hi" ? "PING ==> [404]" : name + " ==> [404]"},
        {"notok", notOkLine},
        {"empty", notOkLine},
        {"cut", name + " ==> [Transferred a partial file]\n"},
        {"missing", ""},
    };
    for (const auto& [mode, logLine] : rows) {
      // Only missing, whose answers are just ok, takes the onlyOk outcome; its empty log line
      // matches any log.
      const Outcome want = mode == "missing" ? onlyOk.at(op) : Outcome{false, untouched.at(op)};
      // The * applies the fault to every op.
      srv.setFaults("*:" + mode + "\n");
      ServerLogCapture log;
      Outcome got = run(url.c_str());
      EXPECT_EQ(got.ok, want.ok) << op << " " << mode;
      EXPECT_EQ(got.outputs, want.outputs) << op << " " << mode;
      EXPECT_NE(log.text().find(logLine), std::string::npos) << op << " " << mode << "\n" << log.text();
    }
  }
  // Clears the faults the loop set.
  srv.setFaults("");
}

TEST(UpdateServerRequest, UnreachableServerFailsWithLibcurlText) {
  LoopbackSocket refused(false);
  // The port of a loopback socket built with false, which the test expects to refuse connections.
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.port) + "/cgi/u";
  ServerLogCapture log;
  std::string jwt = "J";
  EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(1, jwt, url.c_str()));
  EXPECT_EQ(jwt, "J");
  EXPECT_NE(log.text().find("GetDeviceJWT ==> [Couldn't connect to server]\n"), std::string::npos)
      << log.text();
}

TEST(UpdateServerRequest, HttpsDownloadNeedsATrustedCertificate) {
  UpdateServerProcess srv;
  writeSampleData(srv);
  srv.start({"--tls"});
  std::string text = "T";
  {
    // SSL_CERT_FILE names none.pem rather than the fixture's CA file, so verification fails before
    // any request is sent and text keeps its sentinel.
    ScopedEnv trust("SSL_CERT_FILE", srv.dir() + "/none.pem");
    ServerLogCapture log;
    EXPECT_FALSE(UpdateServerRequest::GetBuild(0xABCD, "FW-A", "120", text, srv.url().c_str(), false));
    EXPECT_EQ(text, "T");
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_NE(log.text().find("GetBuild ==> [SSL peer certificate or SSH remote key was not OK]\n"),
              std::string::npos);
  }
  // With the fixture CA trusted, the same download succeeds and decodes to the sample BIRD.
  ScopedEnv trust("SSL_CERT_FILE", srv.caFile());
  EXPECT_TRUE(UpdateServerRequest::GetBuild(0xABCD, "FW-A", "120", text, srv.url().c_str(), false));
  unsigned long n = 0;
  std::unique_ptr<char, decltype(&free)> bird(base64_decode(text.data(), text.size(), &n), free);
  ASSERT_NE(bird, nullptr);
  EXPECT_EQ(std::string(bird.get(), n), sampleBird());
}

}  // namespace
