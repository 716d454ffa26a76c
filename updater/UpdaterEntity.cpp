/*
 * Drives a module's upgrade command, where each step is one request and reply on the module's
 * link, matched on cmdUPGRADE and an expected reply op. The steps are separate calls that share
 * the state set by init: the module, whether transfers are checked by sum, whether to wait for a
 * reboot, and whether data goes as one UEI payload. FirmwareTransfer needs the block size that
 * TransferPrepare returns, and it calls FirmwareWrite after each block it sends through
 * _block_transfer. LoaderStart and _reconnect recover a link that drops while the module restarts,
 * and LoaderReboot waits for the link to go down.
 */
#include "UpdaterEntity.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "Log.h"
#include "ModuleWait.h"
#include "SystemClass.h"
#include "aError.h"
#include "aPacket.h"
#include "aTime.h"

namespace QW = Vantorel::Quarkwire;

namespace {
// The serial number the second round of _reconnect asks for on USB.
constexpr uint32_t kDefaultSerialNumber = 0xDEADDEAD;
constexpr int kReconnectAttempts = 5;
constexpr uint32_t kRebootPollMs = 250;
}  // namespace

// useUEIData is reset here, so CheckUEIDataSupport only takes effect when it is called after init.
aErr UpdaterEntity::init(Module* m, uint8_t index, bool validate, bool noWait) {
  module = m;
  validateTransfer = validate;
  noWaitForReboot = noWait;
  useUEIData = false;
  return EntityClass::init(m, cmdUPGRADE, index);
}

// Sends [cmdUPGRADE, op, bytes...] to the module's address and waits for a reply that starts with
// cmdUPGRADE, replyOp. A link error is returned as is, and a reply shorter than minLength becomes
// aErrPacket. Without a module or link it returns aErrResource.
aErr UpdaterEntity::exchange(uint8_t op, const uint8_t* bytes, uint8_t count, uint8_t replyOp, uint32_t timeoutMs,
                             uint8_t minLength, Reply& reply) {
  if (!module || !module->getLink()) return aErrResource;
  uint8_t request[aPACKET_MAX_DATA] = {cmdUPGRADE, op};
  // The count is checked before the memcpy, so the payload plus its two header bytes always fits
  // in the request.
  if (count > aPACKET_MAX_DATA - 2) return aErrParam;
  if (count) std::memcpy(request + 2, bytes, count);
  const uint8_t match[2] = {cmdUPGRADE, replyOp};
  const aErr err = module->getLink()->request(module->getModuleAddress(), request, static_cast<uint8_t>(count + 2),
                                              match, 2, timeoutMs, reply.data, &reply.length);
  if (err != aErrNone) return err;
  return reply.length < minLength ? aErrPacket : aErrNone;
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  Reply r;
  const aErr err = exchange(val_UPGRADE_INIT, nullptr, 0, val_UPGRADE_INIT, kReplyWaitMs, 6, r);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization failed [%d]\n", static_cast<int>(err));
    return err;
  }
  // The load base is read big-endian from reply bytes 2 to 5 and is used only in the log.
  const uint32_t base = static_cast<uint32_t>(r.data[2]) << 24 | static_cast<uint32_t>(r.data[3]) << 16 |
                        static_cast<uint32_t>(r.data[4]) << 8 | r.data[5];
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader load base %u [0x%08X]\n", base, base);
  return aErrNone;
}

// Sends the flags and the image's first four bytes. The reply gives a status in byte 2, where 0
// means accepted, and a big-endian block size in bytes 3 and 4. For example, 0x02 0x00 gives 512.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize) {
  if (!data || length < 4) return aErrParam;
  const uint8_t bytes[5] = {flags, data[0], data[1], data[2], data[3]};
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
           flags, data[0], data[1], data[2], data[3]);
  Reply r;
  const aErr err = exchange(val_UPGRADE_PREPARE, bytes, sizeof bytes, val_UPGRADE_STATUS, kFlashWaitMs, 5, r);
  if (err != aErrNone) return err;
  const uint16_t size = static_cast<uint16_t>(r.data[3] << 8 | r.data[4]);
  // A block size of 0 would never move the transfer forward.
  if (r.data[2] != 0 || size == 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  blockSize = size;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
  return aErrNone;
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t size, uint32_t& packetCount,
                                               uint32_t& sum) {
  // The whole block goes in one UEI request, so packetCount is 1. The bytes are still added to sum
  // for the check that follows in _block_transfer.
  const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, size);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", static_cast<int>(err));
    return err;
  }
  for (uint32_t i = 0; i < size; ++i) sum += data[i];
  packetCount = 1;
  return aErrNone;
}

// Sends size bytes in pieces of at most kMaxDataBytes. The module echoes each piece's length in
// reply byte 2, and a mismatch resends the same piece up to kMaxSends times in a row. With
// validateTransfer, the 32-bit byte sum must match the module's sum and the module's status must
// be 0. For example, the bytes 0x01 and 0xFF sum to 0x100.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t size, uint32_t& packetCount) {
  uint32_t sum = 0;
  aErr err = aErrNone;
  if (useUEIData) {
    err = _block_transfer_uei_helper(data, size, packetCount, sum);
    if (err != aErrNone) return err;
  } else {
    uint32_t remaining = size;
    int sends = 0;
    while (remaining > 0) {
      const uint8_t n = static_cast<uint8_t>(std::min(remaining, kMaxDataBytes));
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", n);
      Reply r;
      err = exchange(val_UPGRADE_DATA, data, n, val_UPGRADE_DATA, kReplyWaitMs, 3, r);
      // In this flow a timeout is reported as aErrPacket, and other link errors are returned
      // unchanged.
      if (err == aErrTimeout) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        return aErrPacket;
      }
      if (err != aErrNone) return err;
      if (r.data[2] != n) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", r.data[2], n);
        // The same bytes go again, a bounded number of times.
        if (++sends >= kMaxSends) return aErrPacket;
        continue;
      }
      // The resend counter restarts after each accepted piece, so the limit applies per piece and
      // not per block.
      sends = 0;
      // Only accepted pieces are added to sum, so a piece that was resent is counted once.
      for (uint8_t i = 0; i < n; ++i) sum += data[i];
      data += n;
      remaining -= n;
      ++packetCount;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", n,
               static_cast<int>(remaining), static_cast<int>(size));
    }
  }
  if (!validateTransfer) return aErrNone;

  Reply r;
  err = exchange(val_UPGRADE_SUM, nullptr, 0, val_UPGRADE_STATUS, kReplyWaitMs, 7, r);
  if (err == aErrTimeout) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  if (err != aErrNone) return err;
  // The module's sum is read big-endian from reply bytes 3 to 6. Reply byte 2 is its status.
  const uint32_t deviceSum = static_cast<uint32_t>(r.data[3]) << 24 | static_cast<uint32_t>(r.data[4]) << 16 |
                             static_cast<uint32_t>(r.data[5]) << 8 | r.data[6];
  if (r.data[2] == 0 && deviceSum == sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", r.data[2], sum,
             deviceSum, static_cast<int>(packetCount));
    return aErrNone;
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", r.data[2], sum, deviceSum);
  return aErrInvalidOption;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
  if (!data || length < 4) return aErrParam;
  uint32_t packets = 0;
  // The first four bytes are not sent as data. The rest goes to _block_transfer as a single block.
  return _block_transfer(data + 4, length - 4, packets);
}

// On a timeout it reconnects, with 500 ms per try, and then waits for the LOAD reply on the new
// connection. Any error other than a timeout is returned as is. A failure after the reconnect is
// reported as aErrTimeout.
aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderStart {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  Reply r;
  aErr err = exchange(val_UPGRADE_LOAD, nullptr, 0, val_UPGRADE_LOAD, kReplyWaitMs, 2, r);
  if (err == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  if (err != aErrTimeout) return err;
  err = _reconnect(500);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", static_cast<int>(err),
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  uint8_t match[2] = {cmdUPGRADE, val_UPGRADE_LOAD};
  uint8_t length = 2;
  uint8_t data[aPACKET_MAX_DATA];
  err = receivePacket(match, &length, data);
  if (err == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
           static_cast<int>(err), aError_GetErrorText(err));
  return aErrTimeout;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
  if (!module) return aErrResource;
  const aErr answer = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", static_cast<int>(answer));
  // Only an aErrNone answer turns UEI data on, and nothing here turns it off again; init does
  // that.
  if (answer == aErrNone) useUEIData = true;
  return answer;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (!module) return aErrResource;
  QW::SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  const aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features),
           static_cast<int>(err));
  if (err != aErrNone) return err;
  // Pooled packets are enabled only when bit 31 of the features is set. Otherwise the call
  // succeeds without changing the link.
  if (!(features & 0x80000000u)) return aErrNone;
  QW::Link* link = module->getLink();
  if (!link) return aErrConnection;
  return link->enablePooledPackets(true);
}

// Sends the image after its first four bytes in chunks of blockSize, calling FirmwareWrite after
// each chunk. The loop stops at the first error from either call. Progress counts the four skipped
// bytes as done: with length 1004 and blockSize 500, the first chunk shows 504/1004 and the end
// shows 1004/1004.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
  if (!data || length < 4 || blockSize == 0) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: FirmwareTransfer [%02X %02X %02X %02X] %d bytes\n", data[0], data[1],
           data[2], data[3], static_cast<int>(length - 4));
  uint32_t remaining = length - 4;
  const uint8_t* code = data + 4;
  uint32_t packets = 0;
  aErr err = aErrNone;
  display.display_progress(true);
  while (remaining > 0 && err == aErrNone) {
    const uint32_t chunk = std::min<uint32_t>(remaining, blockSize);
    err = _block_transfer(code, chunk, packets);
    if (err != aErrNone) break;
    code += chunk;
    remaining -= chunk;
    ++packets;
    display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(chunk),
             static_cast<int>(remaining), static_cast<int>(length));
    err = FirmwareWrite(chunk);
  }
  // Reached on every path once the bar was shown, so the progress bar is always hidden again.
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  if (err != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Failed to transfer firmware\n");
  return err;
}

aErr UpdaterEntity::FirmwareWrite(uint32_t size) {
  // The size goes big-endian in two bytes. A chunk never exceeds blockSize, a 16-bit value, so two
  // bytes hold it.
  const uint8_t bytes[2] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
           static_cast<int>(size));
  Reply r;
  const aErr err = exchange(val_UPGRADE_WRITE, bytes, sizeof bytes, val_UPGRADE_STATUS, kFlashWaitMs, 3, r);
  // A short reply is returned as aErrPacket. A timeout or a nonzero status from the module becomes
  // aErrInvalidOption.
  if (err == aErrPacket) return err;
  if (err != aErrNone && err != aErrTimeout) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", static_cast<int>(err),
             aError_GetErrorText(err));
    return err;
  }
  if (err == aErrTimeout || r.data[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  const uint8_t op = val_UPGRADE_REBOOT;
  // The reboot request expects no reply. Only the result of sending it is returned, whatever
  // happens while waiting.
  const aErr err = sendPacket(cmdUPGRADE, 1, &op);
  if (err != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  // The link is looked at every kModulePollMs; a pass (spinner frame and log lines) comes
  // at once and then every kRebootPollMs while the link stays up. Without waiting for the
  // reboot, the call leaves after one pass's time.
  const uint64_t start = aTime_GetMSTicks();
  uint64_t passes = 0;
  while (module && module->isConnected()) {
    const uint64_t now = aTime_GetMSTicks();
    // After kRebootWaitMs it prints the warning and stops waiting, but the return value is still
    // the send result.
    if (now - start >= kRebootWaitMs) {
      display.message(UpdaterDisplayInterface::LEVEL_INFO,
                      "Warning: the module has not restarted after %u seconds; the new firmware is written and "
                      "checked",
                      static_cast<unsigned>(kRebootWaitMs / 1000));
      break;
    }
    if (noWaitForReboot && now - start >= kRebootPollMs) break;
    if (now - start >= passes * kRebootPollMs) {
      ++passes;
      display.update_spinner(true, "Verifying Update");
      Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
      Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    }
    aTime_MSSleep(kModulePollMs);
  }
  display.update_spinner(false, "Verifying Update");
  return err;
}

aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  if (!module) return aErrResource;
  // Disconnects first, so that each round starts from a closed link.
  module->disconnect();
  aErr err = aErrConnection;
  // Each of the numbered attempts stands for delayMs of looks; the lines keep their numbers.
  const auto attempts = [&](const char* line, const std::function<aErr()>& connect) {
    ModuleWait wait;
    wait.tries = kReconnectAttempts;
    wait.periodMs = delayMs;
    wait.onTry = [line](int n) { Log::log(DEBUG_Network, line, n, kReconnectAttempts); };
    wait.onTryFailed = [delayMs](int) {
      Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
    };
    // err keeps the result of the most recent connect call, which is what _reconnect returns when
    // both rounds fail.
    return WaitForModule(wait, [&] { return (err = connect()) == aErrNone; });
  };
  // The second round runs only if the first one fails, because || stops at the first success. Each
  // round makes kReconnectAttempts tries, delayMs apart.
  if (attempts("NETWORK: Attempting to reconnect. Attempt: %d of %d\n", [this] { return module->reconnect(); }) ||
      attempts("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
               [this] { return module->connect(USB, kDefaultSerialNumber); })) {
    Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
    return aErrNone;
  }
  return err;
}
