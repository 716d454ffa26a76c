#include "aServerCapture.h"

#include <cstring>

#include "aLink.h"
#include "aServerWire.h"
#include "aServer_internal.h"
#include "aTime.h"
#include "aUEI.h"

bool aServerCapture_Answers(const aPacket& request, const aPacket& reply) {
  if (request.address == aLinkPresenceAddress) return reply.length == 0;
  if (reply.address != request.address) return false;
  if (request.length == 0) return true;
  if (reply.length == 0 || reply.data[0] != request.data[0]) return false;
  if (!aServerWire_IsUEI(request)) return true;
  return reply.length >= 3 && (reply.data[1] & 0x3F) == (request.data[1] & 0x3F) &&
         (reply.data[2] & 0x1F) == (request.data[2] & 0x1F);
}

void aServerCapture::expect(uint32_t number, const aPacket& request) {
  std::lock_guard<std::mutex> lock(replyMutex_);
  awaiting_ = true;
  awaitNumber_ = number;
  awaitRequest_ = request;
  awaitReplies_.clear();
}

bool aServerCapture::withdraw(uint32_t number) {
  std::lock_guard<std::mutex> lock(replyMutex_);
  if (!awaiting_ || awaitNumber_ != number) return false;
  awaiting_ = false;
  awaitReplies_.clear();
  return true;
}

void aServerCapture::forget() {
  std::lock_guard<std::mutex> lock(replyMutex_);
  awaiting_ = false;
  awaitReplies_.clear();
}

// A late reply to an earlier, abandoned request does not answer the one in progress and is
// left to the link (which the broker drains), instead of reaching the wrong client.
// Heartbeats are the link's own business.
aServerCapture::Reply aServerCapture::takeReply(const aPacket& p, uint32_t* number, std::string* replies) {
  if (aServerWire_IsHeartbeat(p)) return Reply::notOne;
  std::lock_guard<std::mutex> lock(replyMutex_);
  if (!awaiting_ || !aServerCapture_Answers(awaitRequest_, p)) return Reply::notOne;
  awaitReplies_ += aServerWire_Frame(&p);
  if (aServerWire_Continues(p)) return Reply::more;
  awaiting_ = false;
  *number = awaitNumber_;
  replies->swap(awaitReplies_);
  awaitReplies_.clear();
  return Reply::complete;
}

bool aServerCapture::bufferStream(const aPacket& p, uint64_t now, bool* due) {
  std::lock_guard<std::mutex> lock(streamMutex_);
  const bool sample = aUEI_isStreamPacket(&p);
  if (sample) {
    const size_t n = 2u + p.length;
    if (streamFill_ + n <= kStreamBufferSize) {
      if (streamFill_ == 0) streamSince_ = now;
      stream_[streamFill_] = p.address;
      stream_[streamFill_ + 1] = p.length;
      memcpy(stream_ + streamFill_ + 2, p.data, p.length);
      streamFill_ += n;
    }
  }
  *due = streamFill_ > 0 && (aServerWire_IsHeartbeat(p) || streamFill_ > kStreamFlushFill);
  return sample;
}

std::string aServerCapture::takeStream(bool force, uint64_t now) {
  std::lock_guard<std::mutex> lock(streamMutex_);
  if (streamFill_ == 0) return std::string();
  if (!force && now - streamSince_ < kStreamMaxAgeMS) return std::string();
  std::string batch(reinterpret_cast<const char*>(stream_), streamFill_);
  streamFill_ = 0;
  return batch;
}

// Runs for every packet the direct link receives, one at a time under the link's filter
// lock, which also hands the pair's end safely from thread to thread: stream samples are
// buffered for the subscribers, and the packets that answer the request in progress go to
// the broker, which alone sends to clients. Sends never wait: a note the pair cannot take is
// lost, and the request it concerned runs into its deadline.
bool aServer_PacketFilter(const aPacket* p, void* ref) {
  aServer* s = static_cast<aServer*>(ref);
  bool due = false;
  const bool sample = s->capture.bufferStream(*p, aTime_GetMonotonicMS(), &due);
  if (due) aServer_SendParts(s->toBroker, {aServer_NoteHeader(aSERVER_NOTE_STREAM, 0)});
  if (sample) return true;
  uint32_t number = 0;
  std::string replies;
  const aServerCapture::Reply r = s->capture.takeReply(*p, &number, &replies);
  if (r == aServerCapture::Reply::complete &&
      !aServer_SendParts(s->toBroker, {aServer_NoteHeader(aSERVER_NOTE_REPLIES, number), replies}))
    SERVER_TRACE("Failed to hand a reply to the broker: %d\n", zmq_errno());
  return r != aServerCapture::Reply::notOne;
}
