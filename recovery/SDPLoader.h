#pragma once
// Host side of the i.MX ROM boot loader's Serial Download Protocol: places a loader image in
// the chip's memory and jumps to it. SDPLoader builds the 16-byte commands (behind a
// one-byte report identifier) and runs the exchanges over a transport: HID_SDPLoader
// (hidapi, hidraw back end) or Serial_SDPLoader (a POSIX serial port at 115200 baud).
//
// Answers: the chip sends its HAB security state (4 bytes) and then a 4-byte answer word
// (little-endian). Over HID they come as report 3 (5 bytes with its identifier) and report
// 4 (65 bytes), 70 bytes in all; over a serial line as 8 plain bytes.
//
// Every wait is bounded: reads end on their time-out or a byte cap, writes give up after
// 2 s without progress, and a short or failed write is a failure. A serial read's time-out
// is stretched by the line time of what is still on its way to the chip and by 400 ms for
// adapters that hold bytes back, so a chip that never answers costs 2.5 s per status check.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // Opens the transport.
  virtual bool init() = 0;
  // Sends one packet (report identifier first). Returns the packet's length when all of it
  // went out, else -1.
  virtual long writeData(const std::vector<unsigned char>& packet) = 0;
  // Appends what the chip sends within timeoutMs; returns the count appended (0 for none),
  // -1 when the transport failed before anything came.
  virtual long readData(std::vector<unsigned char>& out, unsigned int timeoutMs) = 0;
  // ORs the answer word at `index` of a complete answer into value; false when the answer
  // is not complete.
  virtual bool getDataFromBuffer(const std::vector<unsigned char>& answer, unsigned int index,
                                 unsigned int& value) = 0;
  // Waits until everything written has left the host (serial lines); nothing for HID.
  virtual void drain() {}
};

// Threads: one thread at a time per object.
class SDPLoader {
 public:
  enum Command : uint16_t {
    READ_REGISTER = 0x0101,
    WRITE_FILE = 0x0404,
    ERROR_STATUS = 0x0505,
    JUMP_ADDRESS = 0x0B0B,
  };
  static const unsigned int kPacketSize = 17;
  static const unsigned int kDataChunk = 1024;
  static const unsigned int kComplete = 0x88888888;
  static const unsigned int kAck = 0xF0F0F0F0;

  SDPLoader() = default;
  ~SDPLoader() = default;
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes ownership; refuses a null transport or a second one.
  bool setLoader(SDPLoader_Interface* transport);
  // 0 the transport opened, 6 it did not, 1 no transport.
  int init();
  // 0 success, 2 no answer to the status request, 3 the chip reported something during the
  // transfer or a write failed, 4 no completion word at the end.
  int writeLoader(std::vector<unsigned char> image, unsigned int address);
  // Sends the jump packet and reads for 100 ms; the answer is not checked.
  void startLoader(unsigned int address);
  // ORs the chip's 64-bit unique identifier into id: 0 success, 2 no answer to the status
  // request, 7 a register read gave no answer word.
  int getFingerprint(unsigned long& id);

  bool _isConnectionAlive();
  bool _expectAck(const std::vector<unsigned char>& answer);
  bool _expectResponse(const std::vector<unsigned char>& answer);
  bool _expectSuccess(const std::vector<unsigned char>& answer);
  void _printBuffer(const std::vector<unsigned char>& data);

  static std::vector<unsigned char> _createStatusPacket();
  static std::vector<unsigned char> _createWriteFilePacket(unsigned int address, unsigned int count);
  static std::vector<unsigned char> _createJumpPacket(unsigned int address);
  static std::vector<unsigned char> _create4ByteReadRegisterPacket(unsigned int address);
  static void _fillCommand(std::vector<unsigned char>& packet);

 private:
  bool answerWord(const std::vector<unsigned char>& answer, unsigned int& word);
  std::unique_ptr<SDPLoader_Interface> loader;
};

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  HID_SDPLoader(unsigned short vendorId, unsigned short productId);
  ~HID_SDPLoader() override;
  // Opens the one device with the identities; refuses when there is none or more than one
  // (another board's boot loader must not get this board's loader).
  bool init() override;
  long writeData(const std::vector<unsigned char>& packet) override;
  long readData(std::vector<unsigned char>& out, unsigned int timeoutMs) override;
  bool getDataFromBuffer(const std::vector<unsigned char>& answer, unsigned int index,
                         unsigned int& value) override;

  hid_device_* device = nullptr;
  unsigned short vendorId;
  unsigned short productId;

 private:
  bool initialised_ = false;
};

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  explicit Serial_SDPLoader(const char* path);
  ~Serial_SDPLoader() override;
  // Opens the port (it must be a terminal) at 115200 baud, 8 data bits, raw.
  bool init() override;
  // Sends the packet without its report identifier.
  long writeData(const std::vector<unsigned char>& packet) override;
  long readData(std::vector<unsigned char>& out, unsigned int timeoutMs) override;
  bool getDataFromBuffer(const std::vector<unsigned char>& answer, unsigned int index,
                         unsigned int& value) override;
  void drain() override;

 private:
  struct PrivateSerial_SDPLoader;
  std::unique_ptr<PrivateSerial_SDPLoader> priv_;
};
