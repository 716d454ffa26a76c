// Link sharing between processes: clients in other processes under load, and the faults
// of a shared module's processes (server killed, client killed mid byte-array set).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>

#include "QwsimHarness.h"
#include "RunProcess.h"
#include "ShareSim.h"

namespace {

using namespace qwshare;
using qwtest::json;
using qwtest::Sim;

constexpr uint32_t kSerial = 0x40F5849A;

// A peer process whose output is read line by line; killed when it goes out of scope.
class Peer {
 public:
  // Prepends the peer binary, then passes the list through TargetArgs. Two pipes become the
  // child's stdout (read here as out_) and stdin (written here as in_). If either pipe fails, pid_
  // and both descriptors stay -1, so line() just runs out its deadline and returns "".
  explicit Peer(std::vector<std::string> args) {
    args.insert(args.begin(), SHARE_PEER);
    args = qwtest::TargetArgs(std::move(args));
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The pipes are O_CLOEXEC, so the executed peer keeps only these duplicated ends, as fds 1
      // and 0.
      dup2(out[1], 1);
      dup2(in[0], 0);
      std::vector<char*> av;
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      execv(av[0], av.data());
      // A failed execv exits with 127 and prints nothing, so the test sees a missing line rather
      // than a hang.
      _exit(127);
    }
    // The parent closes the child's ends so that a dead peer shows as end of file. Keeping in_
    // open keeps the peer's stdin open, which a serving peer waits on.
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Peer() {
    // SIGKILL and then waitpid, so no peer outlives the test or stays a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  // The next line that starts with the prefix, or "" at the deadline.
  std::string line(const std::string& prefix, int ms) {
    auto deadline = qwtest::Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl;
      // Whole lines already buffered are checked first. Lines without the prefix are dropped, and
      // a partial line waits in buf_ for more reads.
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l.rfind(prefix, 0) == 0) return l;
      }
      pollfd pf{out_, POLLIN, 0};
      // A timeout, an error, or end of file (below) all return "".
      if (poll(&pf, 1, qwtest::msLeft(deadline)) <= 0) return "";
      char b[256];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, size_t(n));
    }
  }
  void killHard() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Clearing pid_ keeps the destructor from killing and reaping the same process twice.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buf_;
};

// True only when a reply arrives within ms and carries exactly the value sent.
bool setOk(uint32_t id, uint8_t option, uint32_t value, uint32_t ms = 3000) {
  if (!put(id, kModule, setInt(option, value))) return false;
  aPacket* reply = awaitSetReply(id, option, ms);
  bool ok = reply && replyValue(reply) == value;
  aPacket_Destroy(&reply);
  return ok;
}

struct Served {
  explicit Served(json faults = json::array()) {
    dir = qwtest::makeTempDir("shareproc");
    qwtest::writeFile(dir + "/config.json", moduleConfig(std::move(faults)).dump());
    sim = std::make_unique<Sim>(std::vector<std::string>{"--config", dir + "/config.json", "--report", dir + "/report.json"}, 600);
  }
  bool serve() {
    direct = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim->port());
    uint32_t iface = 0;
    // aLink_CreateServer fills port, which peers connect to. The direct link is then served and
    // not used on its own.
    client = direct ? aLink_CreateServer(direct, &port, &iface, true) : 0;
    return client != 0;
  }
  ~Served() {
    // The client link goes before the simulator is reset.
    if (client) aLink_Destroy(&client);
    sim.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  json report() {
    // The simulator is stopped before its report is read; only the first module's entry is
    // returned.
    sim->stop();
    return json::parse(qwtest::readFile(dir + "/report.json"))["modules"][0];
  }
  std::string dir;
  std::unique_ptr<Sim> sim;
  uint32_t direct = 0, client = 0;
  uint16_t port = 0;
};

TEST(ShareProcesses, EightClientsUnderLoadGetEveryReplyRight) {
  constexpr int kClients = 8;
  constexpr uint32_t kCount = SHARE_LOAD_COUNT;
  constexpr uint32_t kTotal = kClients * kCount;
  // Some replies never come, some come after the server gave up (2 s), some are late but
  // in time; spread over the run.
  json faults = json::array();
  // The nth numbers are spread over the run. If SHARE_LOAD_COUNT were 100, kTotal is 800: no reply
  // at 160 and 400, 2.6 s delays at 266 and 600, and 300 ms delays at 80, 320, 480 and 720.
  for (uint32_t at : {kTotal / 5, kTotal / 2}) faults.push_back({{"kind", "no_reply"}, {"request", "uei_set"}, {"nth", at}});
  for (uint32_t at : {kTotal / 3, kTotal * 3 / 4})
    faults.push_back({{"kind", "delay"}, {"request", "uei_set"}, {"nth", at}, {"ms", 2600}});
  for (uint32_t at : {kTotal / 10, kTotal * 2 / 5, kTotal * 3 / 5, kTotal * 9 / 10})
    faults.push_back({{"kind", "delay"}, {"request", "uei_set"}, {"nth", at}, {"ms", 300}});
  Served s(faults);
  ASSERT_TRUE(s.serve());

  std::vector<qwtest::ProcessResult> results(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      // Each client uses its own option (c + 1), so any reply can be matched to its sender by the
      // value's top byte.
      results[c] = qwtest::RunProcess({SHARE_PEER, "load", std::to_string(s.port), std::to_string(c + 1),
                                       std::to_string(kCount)},
                                      400000);
    });
  for (auto& t : threads) t.join();
  unsigned ok = 0, timeout = 0, stale = 0, wrong = 0;
  for (int c = 0; c < kClients; ++c) {
    ASSERT_FALSE(results[c].timedOut) << "client " << c;
    ASSERT_EQ(results[c].exitStatus, 0) << "client " << c << ": " << results[c].err;
    // The offset of 6 skips the word "RESULT" so the four counts can be read.
    std::istringstream in(results[c].out.substr(results[c].out.find("RESULT") + 6));
    unsigned o = 0, t = 0, st = 0, w = 0;
    in >> o >> t >> st >> w;
    ok += o;
    timeout += t;
    stale += st;
    wrong += w;
  }
  json m = s.report();
  unsigned fired = 0;
  for (const auto& f : m["faults"]) fired += f["fired"].get<unsigned>();
  // The summed fired counts must equal the eight faults configured; otherwise the expected
  // timeouts below would not hold.
  EXPECT_EQ(fired, faults.size());
  EXPECT_EQ(wrong, 0u) << "replies routed to the wrong client";
  EXPECT_EQ(stale, 0u) << "late replies that reached a client";
  // Exactly the requests whose replies the module dropped or sent too late go unanswered.
  EXPECT_EQ(timeout, 4u);
  EXPECT_EQ(ok, kTotal - 4);
}

TEST(ShareProcesses, ClientsOfAKilledServerGetErrorsInBoundedTime) {
  Served s;
  Peer server({"server", std::to_string(s.sim->port())});
  std::string line = server.line("PORT ", 20000);
  ASSERT_FALSE(line.empty()) << "the serving process did not start";
  // substr(5) skips "PORT " to reach the number the peer printed.
  uint32_t id = aLink_CreateClient(htonl(INADDR_LOOPBACK), uint16_t(std::stoi(line.substr(5))), 0);
  ASSERT_NE(id, 0u);
  // The link has to work through the other process before the kill, or the checks after it prove
  // nothing.
  EXPECT_TRUE(setOk(id, 1, 42));
  server.killHard();
  const uint64_t t0 = aTime_GetMonotonicMS();
  while (aLink_GetStatus(id) == aLinkStatusRunning && aTime_GetMonotonicMS() - t0 < 10000) aTime_MSSleep(10);
  EXPECT_NE(aLink_GetStatus(id), aLinkStatusRunning) << "the client link did not notice";
  // Requests now fail without waiting; tearing the link down does not hang either.
  const uint64_t t1 = aTime_GetMonotonicMS();
  EXPECT_FALSE(setOk(id, 1, 43, 3000));
  // The set was given 3 s, so finishing within 1 s shows it failed without waiting.
  EXPECT_LT(aTime_GetMonotonicMS() - t1, 1000u);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  EXPECT_LT(aTime_GetMonotonicMS() - t1, 5000u);
}

TEST(ShareProcesses, AClientKilledMidByteArraySetLeavesTheOthersGoing) {
  Served s;
  ASSERT_TRUE(s.serve());
  {
    Peer dying({"midset", std::to_string(s.port)});
    ASSERT_FALSE(dying.line("MIDSET", 20000).empty()) << "the peer did not start its set";
    dying.killHard();
  }
  // The served client must still get replies after another client's set was left half sent.
  EXPECT_TRUE(setOk(s.client, 1, 7));
  const std::vector<uint8_t> bytes = pattern(1000, 4);
  ASSERT_TRUE(sendAll(s.client, bytesSetPackets(kBytesOption, bytes)));
  aPacket* reply = awaitSetReply(s.client, kBytesOption, 5000);
  ASSERT_NE(reply, nullptr);
  // Any reply length other than 3 carries the failure message, which blames packets from the
  // killed client.
  EXPECT_EQ(reply->length, 3) << "the module saw the dead client's packets";
  aPacket_Destroy(&reply);
  std::vector<uint8_t> back;
  // Reading the option back confirms the module holds exactly this client's bytes.
  ASSERT_TRUE(getBytes(s.client, kBytesOption, &back));
  EXPECT_TRUE(back == bytes);
}

}  // namespace
