#pragma once
// A bounded single-producer, single-consumer ring. One thread pushes and one thread pops;
// neither ever blocks. The ring has N slots and holds at most N - 1 elements.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Vantorel {

template <typename T, size_t N>
class LocklessQueue_SPSC {
  static_assert(N >= 2 && N <= 65535, "the indices are 16-bit");

 public:
  // Producer side: false when the ring is full (the element is not stored).
  bool push(T element) {
    const uint16_t tail = tail_.load(std::memory_order_relaxed);
    const uint16_t next = _increment(tail);
    if (next == head_.load(std::memory_order_acquire)) return false;
    slots_[next] = std::move(element);
    tail_.store(next, std::memory_order_release);
    return true;
  }

  // Consumer side: false when the ring is empty.
  bool pop(T& element) {
    const uint16_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    const uint16_t next = _increment(head);
    // The slot at head is never written by the producer, so moving the element out before
    // publishing the new head is safe.
    element = std::move(slots_[next]);
    slots_[next] = T();
    head_.store(next, std::memory_order_release);
    return true;
  }

  bool empty() const {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
  }

 private:
  static uint16_t _increment(uint16_t i) { return static_cast<uint16_t>(i + 1 == N ? 0 : i + 1); }

  T slots_[N]{};
  std::atomic<uint16_t> head_{0};
  std::atomic<uint16_t> tail_{0};
};

}  // namespace Vantorel
