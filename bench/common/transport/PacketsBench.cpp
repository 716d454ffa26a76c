// Packet queue throughput against two minimal queues (one storing packets by value, and the
// fair one that, like the packet queue's interface, hands out a heap copy per packet), and
// the CPU an idle socket reader uses.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Loopback.h"
#include "aPacketFifo.h"
#include "aStream.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kPackets = 5000;

// The baselines: a deque of packets under one mutex and condition variable. ByValue stores
// the packets themselves; HeapCopy stores a heap copy made at the put and hands it to the
// taker, who frees it, as aPacketFifo_Put / aPacketFifo_Await do.
struct MinimalQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<aPacket> packets;

  void Put(const aPacket& p) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      packets.push_back(p);
    }
    ready.notify_all();
  }
  bool Await(aPacket* out, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ready.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !packets.empty(); }))
      return false;
    *out = packets.front();
    packets.pop_front();
    return true;
  }
};

struct HeapCopyQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<aPacket*> packets;

  void Put(const aPacket& p) {
    aPacket* copy = aPacket_Copy(&p);
    {
      std::lock_guard<std::mutex> lock(mutex);
      packets.push_back(copy);
    }
    ready.notify_all();
  }
  aPacket* Await(int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ready.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !packets.empty(); }))
      return nullptr;
    aPacket* p = packets.front();
    packets.pop_front();
    return p;
  }
};

// All queues run the same flow control: the producer stays at most 900 packets ahead of
// the consumer, so the packet queue never reaches its 1000-packet cap.
void Throttle(int produced, const std::atomic<int>& consumed) {
  while (produced - consumed.load(std::memory_order_relaxed) > 900) std::this_thread::yield();
}

// One producer puts kPackets packets while this thread takes them: put() queues one packet,
// take() returns false when none came within a second. Returns the seconds taken.
template <class Put, class Take>
double TimeQueue(Put put, Take take) {
  std::atomic<int> consumed{0};
  auto start = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kPackets; i++) {
      Throttle(i, consumed);
      put();
    }
  });
  for (int i = 0; i < kPackets; i++) {
    if (!take()) break;
    consumed.store(i + 1, std::memory_order_relaxed);
  }
  producer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeBaseline(const aPacket* packet) {
  MinimalQueue q;
  aPacket out;
  return TimeQueue([&] { q.Put(*packet); },
                   [&] {
                     bool got = q.Await(&out, 1000);
                     benchmark::DoNotOptimize(out);
                     return got;
                   });
}

double TimeHeapCopyBaseline(const aPacket* packet) {
  HeapCopyQueue q;
  return TimeQueue([&] { q.Put(*packet); },
                   [&] {
                     aPacket* p = q.Await(1000);
                     return aPacket_Destroy(&p) == aErrNone;
                   });
}

double TimeFifo(const aPacket* packet) {
  uint64_t fifo = aPacketFifo_Create();
  double seconds = TimeQueue([&] { aPacketFifo_Put(fifo, packet); },
                             [&] {
                               aPacket* p = aPacketFifo_Await(fifo, 1000);
                               return aPacket_Destroy(&p) == aErrNone;
                             });
  aPacketFifo_Destroy(&fifo);
  return seconds;
}

void BM_PacketFifoPutAwait(benchmark::State& state) {
  const uint8_t data[8] = {0x12, 0x05, 0x41, 1, 2, 3, 4, 5};
  aPacket* packet = aPacket_CreateWithData(0x04, sizeof data, data);
  // The queues run alternately, so all see the same machine load; the median of the
  // per-round ratios keeps one disturbed round from deciding the figure.
  double fifo = 0, baseline = 0, fair = 0;
  std::vector<double> ratios, fairRatios;
  for (auto _ : state) {
    double b = TimeBaseline(packet);
    double h = TimeHeapCopyBaseline(packet);
    double f = TimeFifo(packet);
    baseline += b;
    fair += h;
    fifo += f;
    ratios.push_back(f / b);
    fairRatios.push_back(f / h);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(fairRatios.begin(), fairRatios.end());
  double n = double(state.iterations()) * kPackets;
  state.counters["fifo_pkt_per_s"] = n / fifo;
  state.counters["baseline_pkt_per_s"] = n / baseline;
  state.counters["fair_baseline_pkt_per_s"] = n / fair;
  state.counters["slowdown_median"] = ratios[ratios.size() / 2];
  // Target: at most 1.2 against the queue that makes the same heap copy.
  state.counters["slowdown_vs_fair_median"] = fairRatios[fairRatios.size() / 2];
  aPacket_Destroy(&packet);
}
BENCHMARK(BM_PacketFifoPutAwait)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU share of one core used by a thread that reads an idle socket stream for 5 s, against
// a thread that waits the same time in one blocking poll on an idle socket.
void BM_IdleSocketReader(benchmark::State& state) {
  uint16_t port = 0;
  int listener = loopback::listenOn(&port, 1);
  aStream* stream = nullptr;
  if (aStream_CreateSocket(htonl(INADDR_LOOPBACK), port, &stream) != aErrNone) {
    state.SkipWithError("no loopback connection");
    return;
  }
  int peer = accept(listener, nullptr, nullptr);
  const double kSeconds = 5.0;
  double readerCpu = 0, baselineCpu = 0;
  long reads = 0;
  for (auto _ : state) {
    std::thread reader([&] {
      double start = ThreadCpuSeconds();
      auto end = Clock::now() + std::chrono::duration<double>(kSeconds);
      uint8_t byte;
      while (Clock::now() < end) {
        aStream_Read(stream, &byte, 1);
        reads++;
      }
      readerCpu += ThreadCpuSeconds() - start;
    });
    reader.join();
    std::thread waiter([&] {
      double start = ThreadCpuSeconds();
      pollfd p = {peer, POLLIN, 0};
      poll(&p, 1, int(kSeconds * 1000));
      baselineCpu += ThreadCpuSeconds() - start;
    });
    waiter.join();
  }
  double runs = double(state.iterations());
  state.counters["reader_cpu_percent"] = 100.0 * readerCpu / (kSeconds * runs);
  state.counters["baseline_cpu_percent"] = 100.0 * baselineCpu / (kSeconds * runs);
  state.counters["gets_per_s"] = double(reads) / (kSeconds * runs);
  aStream_Destroy(&stream);
  close(peer);
  close(listener);
}
BENCHMARK(BM_IdleSocketReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
