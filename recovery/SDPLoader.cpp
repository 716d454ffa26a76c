/*
 * Builds the i.MX Serial Download Protocol's command packets and runs the loader exchanges over
 * the transport handed to setLoader. writeLoader and getFingerprint first check, with status
 * requests, that the chip answers, then send their own commands. writeLoader streams the image as
 * report-2 packets and ends on the completion word. Answers are judged only through the
 * transport's getDataFromBuffer, so HID and serial framing stay inside the transports.
 */
#include "SDPLoader.h"

#include <algorithm>
#include <string>

#include "Log.h"

namespace {

void putBE16(std::vector<unsigned char>& p, unsigned int v) {
  p.push_back(static_cast<unsigned char>(v >> 8));
  p.push_back(static_cast<unsigned char>(v));
}

void putBE32(std::vector<unsigned char>& p, unsigned int v) {
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<unsigned char>(v >> shift));
}

// Lays out report identifier 1, big-endian type, address, format byte and count: 12 bytes, which
// _fillCommand pads with zeros to 17. A status request, for example, starts 01 05 05 00 00 00 00
// 00.
std::vector<unsigned char> command(uint16_t type, unsigned int address, unsigned char format, unsigned int count) {
  std::vector<unsigned char> p{1};
  putBE16(p, type);
  putBE32(p, address);
  p.push_back(format);
  putBE32(p, count);
  SDPLoader::_fillCommand(p);
  return p;
}

}  // namespace

void SDPLoader::_fillCommand(std::vector<unsigned char>& packet) {
  // Only grows the packet, so a packet already kPacketSize or longer goes out as it is.
  if (packet.size() < kPacketSize) packet.resize(kPacketSize, 0);
}

std::vector<unsigned char> SDPLoader::_createStatusPacket() { return command(ERROR_STATUS, 0, 0, 0); }

std::vector<unsigned char> SDPLoader::_createWriteFilePacket(unsigned int address, unsigned int count) {
  return command(WRITE_FILE, address, 0x20, count);
}

std::vector<unsigned char> SDPLoader::_createJumpPacket(unsigned int address) {
  return command(JUMP_ADDRESS, address, 0, 0);
}

std::vector<unsigned char> SDPLoader::_create4ByteReadRegisterPacket(unsigned int address) {
  return command(READ_REGISTER, address, 0x20, 4);
}

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
  // Ownership passes only on success, so on false the caller still owns the transport and must
  // delete it.
  if (transport == nullptr || loader) return false;
  loader.reset(transport);
  return true;
}

int SDPLoader::init() {
  if (!loader) return 1;
  return loader->init() ? 0 : 6;
}

void SDPLoader::_printBuffer(const std::vector<unsigned char>& data) {
  if ((Log::package_bitmask & DEBUG_iMXSerial) == 0) return;
  std::string text;
  char b[4];
  for (unsigned char c : data) {
    std::snprintf(b, sizeof b, "%X ", c);
    text += b;
  }
  Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::answerWord(const std::vector<unsigned char>& answer, unsigned int& word) {
  word = 0;
  // The word is zeroed first because getDataFromBuffer ORs into it; without a transport this is
  // false.
  return loader && loader->getDataFromBuffer(answer, 0, word);
}

bool SDPLoader::_expectAck(const std::vector<unsigned char>& answer) {
  unsigned int w = 0;
  return answerWord(answer, w) && w == kAck;
}

bool SDPLoader::_expectResponse(const std::vector<unsigned char>& answer) {
  unsigned int w = 0;
  // Any complete answer counts, whatever its word, so this only shows that the chip is listening.
  return answerWord(answer, w);
}

bool SDPLoader::_expectSuccess(const std::vector<unsigned char>& answer) {
  unsigned int w = 0;
  return answerWord(answer, w) && w == kComplete;
}

bool SDPLoader::_isConnectionAlive() {
  if (!loader) return false;
  std::vector<unsigned char> packet = _createStatusPacket();
  // Up to five status requests, each with a 100 ms read; success needs the whole packet written
  // and a complete answer.
  for (int attempt = 0; attempt < 5; ++attempt) {
    long written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %ld\n", written);
    _printBuffer(packet);
    std::vector<unsigned char> answer;
    long got = loader->readData(answer, 100);
    Log::log(DEBUG_iMXSerial, "Read Data: %ld\n", got);
    _printBuffer(answer);
    if (written == static_cast<long>(packet.size()) && _expectResponse(answer)) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int SDPLoader::writeLoader(std::vector<unsigned char> image, unsigned int address) {
  if (!_isConnectionAlive()) return 2;
  std::vector<unsigned char> packet = _createWriteFilePacket(address, static_cast<unsigned int>(image.size()));
  long written = loader->writeData(packet);
  Log::log(DEBUG_iMXSerial, "Write Res: %ld\n", written);
  _printBuffer(packet);
  if (written != static_cast<long>(packet.size())) {
    Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
    return 3;
  }
  // Progress counts image bytes consumed, not packet bytes, so the report identifier of
  // each data packet never makes the loop end early or run past the image.
  size_t consumed = 0;
  int total = 0;
  for (int round = 0; consumed < image.size(); ++round) {
    std::vector<unsigned char> answer;
    // A zero-time read before each chunk: any byte already sent by the chip means it reported
    // something mid-transfer, and a failed read (-1) also aborts.
    long got = loader->readData(answer, 0);
    if (got != 0) {
      Log::log(DEBUG_iMXSerial, "Read Data: %ld\n", got);
      _printBuffer(answer);
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return 3;
    }
    // A 2500-byte image goes out as chunks of 1024, 1024 and 452 bytes, in packets of 1025, 1025
    // and 453 with the identifier.
    size_t chunk = std::min<size_t>(kDataChunk, image.size() - consumed);
    std::vector<unsigned char> data(chunk + 1);
    data[0] = 2;
    std::copy(image.data() + consumed, image.data() + consumed + chunk, data.data() + 1);
    written = loader->writeData(data);
    if (written != static_cast<long>(data.size())) {
      Log::log(DEBUG_iMXSerial, "Write Res: %ld , Total: %d, Loop: %d, tell: %zu, size: %zu\n", written, total,
               round, consumed, data.size());
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return 3;
    }
    consumed += chunk;
    total += static_cast<int>(chunk);
    Log::log(DEBUG_iMXSerial, "Write Res: %ld , Total: %d, Loop: %d, tell: %zu, size: %zu\n", written, total, round,
             consumed, data.size());
  }
  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  // The final status is read only once every byte has left the host.
  loader->drain();
  std::vector<unsigned char> answer;
  loader->readData(answer, 100);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(answer);
  // The read's count is not checked; an empty or partial answer fails here and gives 4.
  if (_expectSuccess(answer)) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return 0;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return 4;
}

void SDPLoader::startLoader(unsigned int address) {
  if (!loader) return;
  std::vector<unsigned char> packet = _createJumpPacket(address);
  long written = loader->writeData(packet);
  Log::log(DEBUG_iMXSerial, "Write Res: %ld\n", written);
  _printBuffer(packet);
  std::vector<unsigned char> answer;
  // The reply is read and dropped, so it does not stay queued for a later exchange.
  loader->readData(answer, 100);
}

int SDPLoader::getFingerprint(unsigned long& id) {
  if (!_isConnectionAlive()) return 2;
  // The first register's word fills the low 32 bits of id, the second the high 32; id is not
  // cleared, so a caller wanting only the chip's value passes 0.
  const unsigned int registers[2] = {0x401F4410, 0x401F4420};
  for (int i = 0; i < 2; ++i) {
    std::vector<unsigned char> packet = _create4ByteReadRegisterPacket(registers[i]);
    long written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %ld\n", written);
    std::vector<unsigned char> answer;
    long got = loader->readData(answer, 100);
    Log::log(DEBUG_iMXSerial, "Read Data: %ld\n", got);
    unsigned int word = 0;
    if (!answerWord(answer, word)) return 7;
    id |= static_cast<unsigned long>(word) << (32 * i);
  }
  return 0;
}
