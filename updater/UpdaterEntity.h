#pragma once
// The host side of the in-band upgrade conversation with a running module (its upgrade
// entity, command 95): the loader phase (INIT, PREPARE, DATA, SUM, LOAD) and the firmware
// phase (PREPARE, DATA or UEI-bytes sets, SUM, WRITE, REBOOT). One entity serves one phase.
//
// Every request first drops queued replies it could be confused with (a late reply to an
// earlier request), and every reply must be as long as its fields; a short one is
// aErrPacket. Waits are bounded: 1000 ms per reply, 10 s for PREPARE and WRITE, which make
// the module erase or program flash.

#include <cstdint>

#include "EntityClass.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aErr.h"
#include "aUEI.h"

class UpdaterEntity : public Vantorel::Quarkwire::EntityClass {
 public:
  using Module = Vantorel::Quarkwire::Module;

  // Operation codes: the second data byte of every request.
  enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
  };
  // The most code bytes one DATA packet carries (28 data bytes less the command and operation).
  static constexpr uint32_t kMaxDataBytes = 26;
  // Sends of one DATA piece whose acknowledged count is wrong before the transfer gives up.
  static constexpr int kMaxSends = 5;
  static constexpr uint32_t kReplyWaitMs = 1000;
  static constexpr uint32_t kFlashWaitMs = 10000;
  // How long LoaderReboot waits for the module to leave.
  static constexpr uint32_t kRebootWaitMs = 30000;

  UpdaterEntity() = default;
  ~UpdaterEntity() override = default;

  // Binds the entity to the connected module; clears useUEIData.
  aErr init(Module* module, uint8_t index, bool validateTransfer, bool noWaitForReboot);

  // INIT: the module is ready for an upgrade; logs its load base.
  aErr LoaderInit();
  // PREPARE for a block (data begins with its big-endian load address). blockSize is set
  // only on success; a module announcing block size 0 is refused (aErrInvalidOption).
  aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize);
  // Sends a whole loader block after its address word, confirmed by one sum.
  aErr LoaderTransfer(const uint8_t* data, uint32_t length);
  // LOAD: starts the loader. aErrTimeout when the module never confirmed, even after
  // reconnecting (a module that restarts at once may not answer).
  aErr LoaderStart();
  // Whether the module takes block data as UEI byte-array sets; 0 sets useUEIData.
  aErr CheckUEIDataSupport();
  // Switches the link to pooled writes when the module advertises them (feature bit 31).
  aErr CheckPooledPacketsSupport();
  // Sends a firmware block after its address word in chunks of blockSize, each confirmed
  // by a sum and written, drawing the progress bar.
  aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
  // WRITE of the `size` bytes just transferred.
  aErr FirmwareWrite(uint32_t size);
  // REBOOT, then waits (at most kRebootWaitMs, one pass with noWaitForReboot) for the link
  // to drop. The result is that of sending the request.
  aErr LoaderReboot(UpdaterDisplayInterface& display);

  aErr _reconnect(uint32_t delayMs);
  aErr _block_transfer(const uint8_t* data, uint32_t size, uint32_t& packetCount);
  aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t size, uint32_t& packetCount, uint32_t& sum);

  Module* module = nullptr;
  bool validateTransfer = true;
  bool noWaitForReboot = false;
  bool useUEIData = false;

 private:
  struct Reply {
    uint8_t length = 0;
    uint8_t data[28] = {};
  };
  // Sends [95, op, bytes...] and waits up to timeoutMs for the first reply starting
  // [95, replyOp], after dropping queued ones. aErrTimeout when none came; aErrPacket when
  // it is shorter than minLength.
  aErr exchange(uint8_t op, const uint8_t* bytes, uint8_t count, uint8_t replyOp, uint32_t timeoutMs,
                uint8_t minLength, Reply& reply);
};
