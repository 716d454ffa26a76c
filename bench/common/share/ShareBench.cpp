// Link-sharing figures, against a baseline measured in the same run, in alternating rounds
// after a warm-up, medians of the rounds reported with the load average:
//  1. request/reply round trip (a 32-bit set and its reply) through a link-sharing server,
//     as a ratio to the same request on a direct link to an identical module of the same
//     simulator;
//  2. requests per second through one server with 1, 4 and 8 clients, each client a thread
//     of this process with its own client link (its own connection to the server), each
//     waiting for its reply before the next request; the direct link's single-requester
//     rate alongside;
//  3. the transport's share of (1): one small message's round trip through a bare ZeroMQ
//     DEALER/ROUTER echo on loopback (each side with its own context, as two processes
//     would have), as a ratio to the same message through a bare TCP echo. A request through
//     the server pays one such ZeroMQ round trip on top of the module's own round trip, so
//     the request through the server over (that echo + the direct round trip), timed in the
//     same rounds as (1), says what the server itself adds: about 1 when nothing.
// Run it inside a private network namespace (tests/support/netns-run) like the server tests: the
// server holds a discovery slot on loopback.
// Usage: bench_share [requests-per-round] [seconds-per-load-round]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "QwsimHarness.h"
#include "ShareSim.h"

namespace {

using namespace qwshare;
using Clock = std::chrono::steady_clock;

using benchstats::seconds;
using benchstats::median;

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One set of `option` and its reply; exits on a lost or wrong reply (a figure from a
// broken exchange would mean nothing).
void exchange(uint32_t id, uint8_t option, uint32_t value) {
  if (!put(id, kModule, setInt(option, value))) {
    std::fprintf(stderr, "put failed\n");
    std::exit(1);
  }
  aPacket* reply = awaitSetReply(id, option, 3000);
  const bool ok = reply && replyValue(reply) == value;
  aPacket_Destroy(&reply);
  if (!ok) {
    std::fprintf(stderr, "lost or wrong reply\n");
    std::exit(1);
  }
}

// Seconds per exchange over n exchanges.
double roundTrips(uint32_t id, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) exchange(id, 1, uint32_t(i));
  return seconds(Clock::now() - start) / n;
}

// Exchanges per second of `clients` threads, each on its own link from makeLink, over
// about `secs` seconds.
template <typename MakeLink>
double rate(int clients, double secs, MakeLink makeLink) {
  std::vector<uint32_t> ids;
  for (int c = 0; c < clients; ++c) {
    uint32_t id = makeLink();
    if (!id) {
      std::fprintf(stderr, "no client link\n");
      std::exit(1);
    }
    ids.push_back(id);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      const uint8_t option = uint8_t(1 + c % 8);
      for (uint32_t n = 0; !stop; ++n) {
        exchange(ids[size_t(c)], option, n);
        ++done;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : threads) t.join();
  const double r = done / seconds(Clock::now() - start);
  for (uint32_t& id : ids) aLink_Destroy(&id);
  return r;
}


// A bare echo of one small message on loopback, over plain TCP or through ZeroMQ, served by
// a thread of this process; roundTrip() times n exchanges.
constexpr size_t kEchoSize = 22;  // a 32-bit set's wire image

[[noreturn]] void echoFail(const char* what) {
  std::fprintf(stderr, "echo: %s\n", what);
  std::exit(1);
}

class TcpEcho {
 public:
  TcpEcho() {
    int one = 1;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      echoFail("tcp listen");
    server_ = std::thread([this] {
      int c = accept(listener_, nullptr, nullptr);
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      char b[64];
      for (ssize_t n; (n = read(c, b, sizeof b)) > 0;)
        if (write(c, b, size_t(n)) != n) break;
      close(c);
    });
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    if (client_ < 0 || connect(client_, reinterpret_cast<sockaddr*>(&a), len) != 0) echoFail("tcp connect");
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpEcho() {
    close(client_);  // the server thread reads end of file and ends
    server_.join();
    close(listener_);
  }
  double roundTrip(int n) {
    char b[64] = {};
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      size_t got = 0;
      if (write(client_, b, kEchoSize) != ssize_t(kEchoSize)) echoFail("tcp write");
      while (got < kEchoSize) {
        const ssize_t r = read(client_, b + got, sizeof b - got);
        if (r <= 0) echoFail("tcp read");
        got += size_t(r);
      }
    }
    return seconds(Clock::now() - start) / n;
  }

 private:
  int listener_ = -1, client_ = -1;
  std::thread server_;
};

class ZmqEcho {
 public:
  ZmqEcho() {
    int linger = 0, timeout = 5000;
    serverCtx_ = zmq_ctx_new();
    clientCtx_ = zmq_ctx_new();
    router_ = zmq_socket(serverCtx_, ZMQ_ROUTER);
    dealer_ = zmq_socket(clientCtx_, ZMQ_DEALER);
    zmq_setsockopt(router_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(dealer_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(dealer_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(router_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);  // the server's loop ends too
    char endpoint[64];
    size_t size = sizeof endpoint;
    if (zmq_bind(router_, "tcp://127.0.0.1:*") != 0 || zmq_getsockopt(router_, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0 ||
        zmq_connect(dealer_, endpoint) != 0)
      echoFail("zmq set-up");
    // The server ends on an empty message.
    server_ = std::thread([this] {
      for (;;) {
        zmq_msg_t id, m;
        zmq_msg_init(&id);
        zmq_msg_init(&m);
        if (zmq_msg_recv(&id, router_, 0) < 0 || zmq_msg_recv(&m, router_, 0) < 0) break;
        const bool last = zmq_msg_size(&m) == 0;
        zmq_msg_send(&id, router_, ZMQ_SNDMORE);
        zmq_msg_send(&m, router_, 0);
        if (last) break;
      }
    });
  }
  ~ZmqEcho() {
    char b[8] = {};
    zmq_send(dealer_, b, 0, 0);
    zmq_recv(dealer_, b, sizeof b, 0);
    server_.join();
    zmq_close(dealer_);
    zmq_close(router_);
    zmq_ctx_term(clientCtx_);
    zmq_ctx_term(serverCtx_);
  }
  double roundTrip(int n) {
    char b[64] = {};
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i)
      if (zmq_send(dealer_, b, kEchoSize, 0) != int(kEchoSize) || zmq_recv(dealer_, b, sizeof b, 0) != int(kEchoSize))
        echoFail("zmq exchange");
    return seconds(Clock::now() - start) / n;
  }

 private:
  void *serverCtx_, *clientCtx_, *router_, *dealer_;
  std::thread server_;
};

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const double loadSecs = argc > 2 ? std::atof(argv[2]) : 2.0;
  const int kRounds = 5;
  std::printf("load average at start: %s\n", loadAverage().c_str());

  // Two identical modules in one simulator: one reached directly, one through a server.
  qwtest::json cfg = moduleConfig();
  qwtest::json second = cfg["modules"][0];
  second["serial"] = "40F5849B";
  cfg["modules"].push_back(second);
  std::string dir = qwtest::makeTempDir("sharebench");
  qwtest::writeFile(dir + "/config.json", cfg.dump());
  qwtest::Sim sim({"--config", dir + "/config.json"}, 3600);
  uint32_t direct = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), sim.port(0));
  uint32_t served = aLink_CreateTCPIP(0x40F5849B, htonl(INADDR_LOOPBACK), sim.port(1));
  uint16_t port = 0;
  uint32_t iface = 0;
  uint32_t own = served ? aLink_CreateServer(served, &port, &iface, true) : 0;
  if (!direct || !own) {
    std::fprintf(stderr, "cannot reach or serve the modules\n");
    return 1;
  }
  auto client = [&] { return aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0); };
  uint32_t one = client();
  if (!one) return 1;

  TcpEcho tcp;
  ZmqEcho zmq;
  roundTrips(direct, requests / 10);  // warm-up
  roundTrips(one, requests / 10);
  tcp.roundTrip(requests / 10);
  zmq.roundTrip(requests / 10);
  std::vector<double> ratios, directTimes, sharedTimes, tcpTimes, zmqTimes, echoRatios, overhead;
  for (int r = 0; r < kRounds; ++r) {
    const double d = roundTrips(direct, requests);
    const double s = roundTrips(one, requests);
    const double z = zmq.roundTrip(requests);
    const double t = tcp.roundTrip(requests);
    directTimes.push_back(d);
    sharedTimes.push_back(s);
    zmqTimes.push_back(z);
    tcpTimes.push_back(t);
    ratios.push_back(s / d);
    echoRatios.push_back(z / t);
    overhead.push_back(s / (z + d));
  }
  aLink_Destroy(&one);
  std::printf("round trip (%d requests x %d rounds): through the server %.1f us, direct %.1f us, "
              "median ratio %.2f (target <= 3)\n",
              requests, kRounds, median(sharedTimes) * 1e6, median(directTimes) * 1e6, median(ratios));
  std::printf("bare echo on loopback (%d messages x %d rounds): ZeroMQ %.1f us, TCP %.1f us, median "
              "ratio %.2f\n",
              requests, kRounds, median(zmqTimes) * 1e6, median(tcpTimes) * 1e6, median(echoRatios));
  std::printf("through the server / (ZeroMQ echo + direct), same rounds: median ratio %.2f "
              "(target <= 1.2)\n",
              median(overhead));

  // Client counts in alternating rounds, with the direct link's rate in every round.
  const int counts[] = {1, 4, 8};
  std::vector<double> rates[3], directRates;
  rate(1, loadSecs / 4, client);  // warm-up
  for (int r = 0; r < 3; ++r) {
    directRates.push_back(rate(1, loadSecs, [&] {
      return aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), sim.port(0));
    }));
    for (int i = 0; i < 3; ++i) rates[i].push_back(rate(counts[i], loadSecs, client));
  }
  std::printf("requests/s (client threads, each its own client link; median of 3 rounds of %.1f s):\n", loadSecs);
  std::printf("  direct link, 1 requester: %.0f\n", median(directRates));
  for (int i = 0; i < 3; ++i) std::printf("  through the server, %d client%s: %.0f\n", counts[i], counts[i] > 1 ? "s" : " ", median(rates[i]));

  std::printf("load average at end: %s\n", loadAverage().c_str());

  aLink_Destroy(&own);
  aLink_Destroy(&direct);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
