// Link streams: sample decoding, the callback queue, and samples from the module simulator
// filtered by stream key, kept as last values and handed to callbacks on the worker while
// registrations come and go.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "ApiTestSupport.h"
#include "EntityClass.h"
#include "Link_internal.h"
#include "LocklessQueue.h"
#include "Loopback.h"
#include "Module.h"
#include "ThreadSwitches.h"

using namespace Vantorel::Quarkwire;
using namespace apitest;

namespace {

// Wraps raw bytes as a packet from module kAddress (6); the length is narrowed to uint8_t, so each
// row below stays far under 256 bytes.
aPacket* sample(std::vector<uint8_t> data) {
  return aPacket_CreateWithData(kAddress, static_cast<uint8_t>(data.size()), data.data());
}

TEST(StreamPackets, KeysAndSampleDecoding) {
  // Traced against the expected key 0x80060A0301: subindex 0x80 lands in bits 32–39, module 6 in
  // bits 24–31, command 10 (0x0A) in bits 16–23, option 3 in bits 8–15 and index 1 in bits 0–7.
  const uint64_t key = Link::createStreamKey(6, 10, 3, 1, 0x80);
  EXPECT_EQ(key, 0x80060A0301ull);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 0x80);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), 6);

  // Two big-endian 32-bit words, 1 then 2, which getTimestampParts must hand back as upper 1 and
  // lower 2 for every decodable row.
  const std::vector<uint8_t> ts = {0, 0, 0, 1, 0, 0, 0, 2};
  auto build = [&](uint8_t kind, std::vector<uint8_t> sub, std::vector<uint8_t> value,
                   uint8_t last) {
    // A sample is command 10, option 3, a byte whose low five bits recorder() reads as the index
    // (0x41 & 0x1F = 1), the kind, an optional subindex, the 8-byte timestamp, the value and a
    // last byte. Only the rows with kinds 5 to 7 pass a subindex byte.
    std::vector<uint8_t> d = {10, 3, 0x41, kind};
    d.insert(d.end(), sub.begin(), sub.end());
    d.insert(d.end(), ts.begin(), ts.end());
    d.insert(d.end(), value.begin(), value.end());
    d.push_back(last);
    return d;
  };
  // Each row pairs a packet with the result getStreamSample must return. For example, "int with
  // subindex" decodes {0,0,1,0} big-endian to 256 with subindex 2. A kind 1 sample with two value
  // bytes is one byte too long and gives aErrPacket. A last byte of 0x81 gives aErrSize.
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    aErr result;
    uint32_t value;
    uint8_t subindex;
  } rows[] = {
      {"byte", build(1, {}, {0x7F}, 0), aErrNone, 0x7F, 0},
      {"short", build(2, {}, {0x12, 0x34}, 0), aErrNone, 0x1234, 0},
      {"int", build(3, {}, {1, 2, 3, 4}, 0), aErrNone, 0x01020304, 0},
      {"byte with subindex", build(5, {9}, {0x55}, 0), aErrNone, 0x55, 9},
      {"short with subindex", build(6, {4}, {0xAB, 0xCD}, 0), aErrNone, 0xABCD, 4},
      {"int with subindex", build(7, {2}, {0, 0, 1, 0}, 0), aErrNone, 256, 2},
      {"byte sample one byte long", build(1, {}, {1, 2}, 0), aErrPacket, 0, 0},
      {"byte-array run", build(1, {}, {1}, 0x81), aErrSize, 0, 0},
      {"unknown kind", build(0, {}, {1}, 0), aErrUnknown, 0, 0},
      {"not a stream packet", {10, 3, 0x01, 1, 0, 0}, aErrPacket, 0, 0},
  };
  for (const Row& row : rows) {
    aPacket* p = sample(row.data);
    ASSERT_NE(p, nullptr) << row.name;
    uint64_t timestamp = 0;
    uint32_t value = 0;
    // Starts at 0xFF, so a 0 read back for kinds 1 to 3 shows that the decoder wrote the subindex
    // and did not just leave it.
    uint8_t subindex = 0xFF;
    EXPECT_EQ(Link::getStreamSample(p, &timestamp, &value, &subindex), row.result) << row.name;
    // isStreamSample must accept exactly the packets that getStreamSample decodes without error.
    EXPECT_EQ(Link::isStreamSample(p), row.result == aErrNone) << row.name;
    if (row.result == aErrNone) {
      EXPECT_EQ(value, row.value) << row.name;
      EXPECT_EQ(subindex, row.subindex) << row.name;
      uint32_t upper = 0, lower = 0;
      Link::getTimestampParts(timestamp, &upper, &lower);
      EXPECT_EQ(upper, 1u) << row.name;
      EXPECT_EQ(lower, 2u) << row.name;
    }
    aPacket_Destroy(&p);
  }
}

TEST(StreamQueue, HoldsOneLessThanItsSlotsInOrder) {
  // 500 slots take 499 pushes; the 500th push is refused while the 499 are still queued.
  auto* queue = new Vantorel::LocklessQueue_SPSC<int, 500>();
  for (int i = 0; i < 499; ++i) ASSERT_TRUE(queue->push(i));
  EXPECT_FALSE(queue->push(499));
  int v = -1;
  for (int i = 0; i < 499; ++i) {
    ASSERT_TRUE(queue->pop(v));
    EXPECT_EQ(v, i);
  }
  EXPECT_FALSE(queue->pop(v));
  // Across the wrap.
  for (int round = 0; round < 3; ++round) {
    // The indices start this loop at 499. Three rounds of 300 therefore carry them past slot 500,
    // so pushes and pops both go round the ring.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(queue->push(i));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(queue->pop(v) && v == i);
  }
  delete queue;
}

// Two int streams of entity 10 option 3 (indices 0 and 1) and one of option 1 (index 0).
json streamingModule() {
  // Index 0 of option 3 counts up from 1000, index 1 from 5000, and option 1 stays at 3 (step 0),
  // all every 5 ms. The tests below check values against these.
  json m = moduleConfig();
  m["entities"][0]["options"]["3"] = {{"type", "int"}, {"value", 1}, {"writable", true}};
  m["entities"].push_back(
      {{"command", kTestEntity},
       {"index", 1},
       {"options", {{"3", {{"type", "int"}, {"value", 2}, {"writable", true}}}}}});
  m["streams"] = json::array({{{"command", kTestEntity},
                               {"option", 3},
                               {"index", 0},
                               {"kind", 3},
                               {"value", 1000},
                               {"step", 1},
                               {"period_ms", 5}},
                              {{"command", kTestEntity},
                               {"option", 3},
                               {"index", 1},
                               {"kind", 3},
                               {"value", 5000},
                               {"step", 1},
                               {"period_ms", 5}},
                              {{"command", kTestEntity},
                               {"option", 1},
                               {"index", 0},
                               {"kind", 1},
                               {"value", 3},
                               {"step", 0},
                               {"period_ms", 5}}});
  return m;
}

// The worker thread writes this and the test thread reads it. The sets are read and written only
// under the mutex; count is atomic, so loops poll it without the lock.
struct Seen {
  std::mutex mutex;
  std::set<uint64_t> keys;
  std::set<std::thread::id> threads;
  std::atomic<int> count{0};
};

Link::streamCallback recorder() {
  return [](const aPacket* p, void* user) -> uint8_t {
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(seen->mutex);
    // The key is rebuilt with subindex 0, so it tells indices 0 and 1 of option 3 apart but
    // nothing finer.
    seen->keys.insert(
        Link::createStreamKey(p->address, p->data[0], p->data[1], p->data[2] & 0x1F, 0));
    seen->threads.insert(std::this_thread::get_id());
    ++seen->count;
    return 0;
  };
}

// Polls every 2 ms until the deadline, then checks once more, so a condition that turns true at
// the very end still passes.
template <typename F>
bool eventually(F condition, int ms = 5000) {
  auto end = qwtest::Clock::now() + std::chrono::milliseconds(ms);
  while (qwtest::Clock::now() < end) {
    if (condition()) return true;
    usleep(2000);
  }
  return condition();
}

class LinkStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = qwtest::makeTempDir("apistreams");
    sim.reset(new qwtest::Sim({"--config", writeConfig()}));
  }
  void TearDown() override {
    // The simulator is shut down before the directory holding its config is removed.
    sim.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  std::string writeConfig() {
    qwtest::writeFile(dir + "/config.json",
                      json{{"modules", json::array({streamingModule()})}}.dump());
    return dir + "/config.json";
  }
  void connect(Module& module) {
    // Sharing off: the Module's Link talks to the simulator over TCP with no server between them.
    ASSERT_EQ(module.setConfig(direct()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(sim->port())), aErrNone);
  }

  std::string dir;
  std::unique_ptr<qwtest::Sim> sim;
};

// With its stream filter on and no sample coming, a Link's threads (the engine link's and
// the callback worker) sleep.
TEST(StreamWorker, SleepsWhileNoSampleComes) {
#ifdef QW_SANITIZED
  GTEST_SKIP() << "the sanitizers run threads of their own";
#endif
  Link link("idle");
  uint16_t port = 0;
  // A bare loopback listener takes the module's place; nothing is ever written to the accepted
  // socket, so no sample can arrive.
  int listener = loopback::listenOn(&port, 1);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(link.setConfig(direct()), aErrNone);
  ASSERT_EQ(link.setLinkSpecifier(tcpSpec(port)), aErrNone);
  ASSERT_EQ(link.connect(), aErrNone);
  int module = accept(listener, nullptr, nullptr);
  // Turns the stream filter on through the internals, with no registration needed.
  ASSERT_EQ(LinkInternal::installStreamFilter(LinkInternal::of(link), true), aErrNone);
  // Once the start's force-route packet has gone out.
  const long wakeUps = threadswitches::whileIdle(1000);
  // A worker that looked for callbacks every millisecond would wake about 1000 times.
  EXPECT_LE(wakeUps, 10) << wakeUps << " wake-ups in 1 s";
  link.disconnect();
  close(module);
  close(listener);
}

TEST_F(LinkStreams, SamplesByKeyLastValuesAndCallbacksOnTheWorker) {
  Module module(kAddress, false, 0);
  connect(module);
  Link* link = module.getLink();
  // Address 7 is not the connected module (6), so the registration is refused with aErrParam.
  EXPECT_EQ(link->registerStreamCallback(7, kTestEntity, 3, 0xFF, true, nullptr, nullptr),
            aErrParam);

  // Every index of option 3, with a callback.
  Seen seen;
  // Index 0xFF registers every index of option 3; both simulated indices should then reach the
  // callback.
  ASSERT_EQ(link->registerStreamCallback(kAddress, kTestEntity, 3, 0xFF, true, recorder(), &seen),
            aErrNone);
  uint8_t state = 0;
  EXPECT_EQ(link->isLinkStreaming(kAddress, &state), aErrNone);
  EXPECT_EQ(state, 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.keys.size() == 2;
  })) << "callbacks for both indices";
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.threads.size(), 1u);
    // All callbacks ran on one thread, and it is not the test thread.
    EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u) << "callbacks ran on the caller";
  }

  // Last values: fresh once, then stale with the same value.
  uint32_t value = 0, again = 0;
  ASSERT_TRUE(eventually(
      [&] { return link->getStreamValue(kAddress, kTestEntity, 3, 1, 0, &value) == aErrNone; }));
  // Index 1 starts at 5000 and only steps up. Index 9 never streams, so there is no entry for it.
  EXPECT_GE(value, 5000u);
  EXPECT_EQ(link->getStreamValue(kAddress, kTestEntity, 3, 9, 0, &value), aErrNotFound);

  // The table holds the wildcard registration and one concrete entry per observed index;
  // the status lists the concrete ones only.
  Link::StreamStatusEntry status[4];
  size_t count = 0;
  // All-0xFF filters list every concrete entry, in key order (index 0, then index 1). With room
  // for only one entry, the call returns aErrSize and still reports count 1.
  ASSERT_EQ(link->getStreamStatus(kAddress, kTestEntity, 0xFF, 0xFF, 0xFF, status, 4, &count),
            aErrNone);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(status[0].key, Link::createStreamKey(kAddress, kTestEntity, 3, 0, 0));
  EXPECT_EQ(status[1].key, Link::createStreamKey(kAddress, kTestEntity, 3, 1, 0));
  EXPECT_EQ(link->getStreamStatus(kAddress, kTestEntity, 0xFF, 0xFF, 0xFF, status, 1, &count),
            aErrSize);
  EXPECT_EQ(count, 1u);
  // With the wildcard included, three keys are counted: the 0xFF registration plus the two
  // concrete indices.
  EXPECT_EQ(link->filterActiveStreamKeys(kAddress, 0xFF, 0xFF, 0xFF, 0xFF, true).size(), 3u);

  // An entity getter is answered from the stream table without traffic.
  EntityClass entity;
  entity.init(&module, kTestEntity, 1);
  ASSERT_TRUE(eventually([&] { return entity.getUEI32(3, &value) == aErrNone; }));
  EXPECT_EQ(entity.getUEI32(3, &again), aErrStreamStale);
  EXPECT_EQ(again, value);

  // Disabling removes the entries and stops the callbacks.
  ASSERT_EQ(link->registerStreamCallback(kAddress, kTestEntity, 3, 0xFF, false, nullptr, nullptr),
            aErrNone);
  EXPECT_EQ(link->getStreamValue(kAddress, kTestEntity, 3, 1, 0, &value), aErrNotFound);
  EXPECT_EQ(link->isLinkStreaming(kAddress, &state), aErrNone);
  EXPECT_EQ(state, 0);
  // With its stream entries gone, the getter asks the module and gets aErrNone instead of a
  // stream-table result.
  EXPECT_EQ(entity.getUEI32(3, &value), aErrNone) << "a plain get once the stream is off";
}

TEST_F(LinkStreams, OnlyOneLinkInterceptsSamplesOfASharedEngineLink) {
  // Two Modules with identical specs; by the test's name, they share one engine link.
  Module first(kAddress, false, 0), second(kAddress, false, 0);
  connect(first);
  connect(second);
  ASSERT_EQ(first.getLink()->enableStream(kAddress, kTestEntity, 1, 0, true), aErrNone);
  // The first Link already intercepts samples on the shared engine link, so the second is refused
  // with aErrBusy even for another option.
  EXPECT_EQ(second.getLink()->enableStream(kAddress, kTestEntity, 3, 0, true), aErrBusy);
  uint32_t value = 0;
  ASSERT_TRUE(eventually([&] {
    return first.getLink()->getStreamValue(kAddress, kTestEntity, 1, 0, 0, &value) == aErrNone;
  }));
  // Option 1 streams a constant 3 (step 0), so any sample gives exactly 3.
  EXPECT_EQ(value, 3u);
  // Once the first lets go, the second may take over.
  ASSERT_EQ(first.disconnect(), aErrNone);
  EXPECT_EQ(second.getLink()->enableStream(kAddress, kTestEntity, 3, 0, true), aErrNone);
  ASSERT_TRUE(eventually([&] {
    return second.getLink()->getStreamValue(kAddress, kTestEntity, 3, 0, 0, &value) == aErrNone;
  }));
}

TEST_F(LinkStreams, AFullCallbackQueueDropsSamplesButNeverStallsTheReader) {
  Module module(kAddress, false, 0);
  connect(module);
  Link* link = module.getLink();
  // The first callback blocks the worker until released; every call records its value.
  struct Blocked {
    // Set only after the backlog is measured; the 20-second wait_for keeps a broken run from
    // hanging the worker forever.
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    std::mutex mutex;
    std::vector<uint32_t> values;
  } blocked;
  auto callback = [](const aPacket* p, void* user) -> uint8_t {
    auto* b = static_cast<Blocked*>(user);
    uint32_t v = 0;
    Link::getStreamSample(p, nullptr, &v, nullptr);
    bool first;
    {
      std::lock_guard<std::mutex> lock(b->mutex);
      first = b->values.empty();
      b->values.push_back(v);
    }
    if (first) b->released.wait_for(std::chrono::seconds(20));
    return 0;
  };
  ASSERT_EQ(link->registerStreamCallback(kAddress, kTestEntity, 3, 0, true, callback, &blocked),
            aErrNone);
  uint32_t first = 0;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(blocked.mutex);
    if (blocked.values.empty()) return false;
    first = blocked.values[0];
    return true;
  }));
  // 520 more samples arrive while the worker is stuck: 499 wait, the rest are dropped, and
  // the table keeps every value.
  uint32_t value = 0;
  // The reader keeps updating the table while the worker is stuck, so reaching first + 520 shows
  // 520 newer samples arrived. At 5 ms each, that is about 2.6 s, well inside 20 s.
  ASSERT_TRUE(eventually(
      [&] {
        link->getStreamValue(kAddress, kTestEntity, 3, 0, 0, &value);
        return value >= first + 520;
      },
      20000));
  uint8_t address = 0;
  // A request is answered while the worker is blocked, which shows the reader is not waiting on
  // the callback.
  EXPECT_EQ(link->getModuleAddress(&address), aErrNone) << "the reader waited on the callback";
  blocked.release.set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(blocked.mutex);
    // A value past the window reached the callback, so the queued backlog has been delivered.
    return blocked.values.back() > first + 520;
  }));
  std::lock_guard<std::mutex> lock(blocked.mutex);
  size_t inRange = 0;
  // Counts delivered values in first+1 … first+520; the blocked first value is excluded. 499 of
  // the 520 may arrive and the other 21 must be dropped.
  for (uint32_t v : blocked.values) inRange += v > first && v <= first + 520;
  EXPECT_EQ(inRange, 499u);
}

// Two threads asking on one TCP link while samples stream in: whichever thread reads the
// link for the others, every reply reaches its own caller (none waits out a time-out) and
// the samples keep reaching their callback while the askers wait.
TEST_F(LinkStreams, RequestsFromTwoThreadsWhileSamplesFlow) {
  Module module(kAddress, false, 0);
  connect(module);
  Seen seen;
  ASSERT_EQ(module.getLink()->registerStreamCallback(kAddress, kTestEntity, 3, 0xFF, true,
                                                     recorder(), &seen),
            aErrNone);
  ASSERT_TRUE(eventually([&] { return seen.count > 0; }));
  const int before = seen.count;
  constexpr int kWanted = 20;  // samples that must arrive while the askers are busy
  // Each asker makes at least 200 requests, and goes on until the samples have come.
  auto ask = [&](uint8_t option, uint32_t expected) {
    EntityClass entity;
    entity.init(&module, kTestEntity, 0);
    int failures = 0, requests = 0;
    // At least 200 and at most 3000 requests per asker, continuing past 200 until kWanted new
    // samples have been counted.
    for (; requests < 3000 && (requests < 200 || seen.count < before + kWanted); ++requests) {
      uint32_t value = 0;
      aErr err = aErrNone;
      // Option 2 is the short option (300) in moduleConfig, so it is read as 16 bits. Option 6 is
      // the read-only int 5.
      if (option == 2) {
        uint16_t v16 = 0;
        err = entity.getUEI16(option, &v16);
        value = v16;
      } else {
        err = entity.getUEI32(option, &value);
      }
      // A reply carrying the other thread's value counts as a failure, the same as an error.
      failures += err != aErrNone || value != expected;
    }
    return std::make_pair(failures, requests);
  };
  auto shorts = std::async(std::launch::async, ask, uint8_t(2), 300u);
  auto ints = std::async(std::launch::async, ask, uint8_t(6), 5u);
  const auto a = shorts.get(), b = ints.get();
  EXPECT_EQ(a.first, 0) << "of " << a.second << " short gets";
  EXPECT_EQ(b.first, 0) << "of " << b.second << " int gets";
  EXPECT_GE(seen.count, before + kWanted) << "samples while " << a.second + b.second
                                          << " requests were answered";
}

TEST_F(LinkStreams, QuickRegistrationChangesAndDestructionWhileSamplesFlow) {
  Seen seen;
  // Each round builds and destroys a Module while samples are flowing. The ten toggles also
  // exercise registration churn before the last registration stays on.
  for (int round = 0; round < 3; ++round) {
    Module module(kAddress, false, 0);
    connect(module);
    EntityClass entity;
    entity.init(&module, kTestEntity, 0);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(entity.registerOptionCallback(3, true, recorder(), &seen), aErrNone);
      ASSERT_EQ(entity.registerOptionCallback(1, true, recorder(), &seen), aErrNone);
      ASSERT_EQ(entity.registerOptionCallback(3, false, nullptr, nullptr), aErrNone);
      ASSERT_EQ(entity.registerOptionCallback(1, false, nullptr, nullptr), aErrNone);
    }
    // Turns streaming on for the entity, then keeps option 3 registered, so samples are still
    // arriving when the Module goes out of scope.
    ASSERT_EQ(entity.setStreamEnabled(1), aErrNone);
    ASSERT_EQ(entity.registerOptionCallback(3, true, recorder(), &seen), aErrNone);
    const int before = seen.count;
    ASSERT_TRUE(eventually([&] { return seen.count > before + 5; }));
    // The Module (and its Link) goes while samples still arrive.
  }
  // Nothing runs a callback any more.
  const int settled = seen.count;
  // 50 ms is ten sample periods; an unchanged count shows no callback ran after the Modules were
  // destroyed.
  usleep(50000);
  EXPECT_EQ(seen.count, settled);
}

}  // namespace
