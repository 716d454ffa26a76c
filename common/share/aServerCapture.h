#pragma once
// What the direct link's reader keeps for the sharing server, inside the link's packet
// filter: the stream samples waiting for the subscribers, and the packets that answer the
// request in progress. The broker says which request that is and takes the stream batches.
// No sockets: the filter (aServer_PacketFilter) tells the broker through its end of an
// in-process pair. Internal to the sharing library.
//
// Safe between the reader (take*, bufferStream) and the broker (the rest). Its two locks
// are each taken alone, after the link's filter lock, and never across anything that waits.

#include <cstdint>
#include <mutex>
#include <string>

#include "aPacket.h"

class aServerCapture {
 public:
  static constexpr size_t kStreamBufferSize = 4096;
  static constexpr size_t kStreamFlushFill = 4065;  // a batch is due once more than this waits
  static constexpr uint64_t kStreamMaxAgeMS = 100;  // ...or once its oldest sample is this old

  // Broker: the packets that answer `request` (number `number`) are collected from now on.
  void expect(uint32_t number, const aPacket& request);
  // Broker: no more looking for request `number`'s replies. False when they were already
  // complete and handed over (they are on their way to the broker).
  bool withdraw(uint32_t number);
  // Broker: no more looking for any reply.
  void forget();
  // Broker: the buffered samples as one batch when one is forced or the oldest sample is
  // old enough; empty otherwise.
  std::string takeStream(bool force, uint64_t now);

  enum class Reply { notOne, more, complete };
  // Reader: a packet from the module. `complete` gives the request's number and all its
  // reply frames (a byte-array get answers with a run); `more` means the packet was taken
  // and more are to come; `notOne` leaves the packet to the link.
  Reply takeReply(const aPacket& p, uint32_t* number, std::string* replies);
  // Reader: takes a stream sample into the buffer (true), a full buffer dropping it. *due
  // says the broker should take the batch now: at the module's heartbeat, or when the buffer
  // is nearly full.
  bool bufferStream(const aPacket& p, uint64_t now, bool* due);

 private:
  std::mutex replyMutex_;  // guards the four fields below
  bool awaiting_ = false;
  uint32_t awaitNumber_ = 0;
  aPacket awaitRequest_{};
  std::string awaitReplies_;

  std::mutex streamMutex_;  // guards the stream buffer
  uint8_t stream_[kStreamBufferSize];
  size_t streamFill_ = 0;
  uint64_t streamSince_ = 0;  // when the oldest buffered sample arrived
};

// Whether a packet from the module can be the reply to `request`: a typed message answers
// with the same command, option code and index, any other command with the same command
// byte, the presence request with an empty packet.
bool aServerCapture_Answers(const aPacket& request, const aPacket& reply);
