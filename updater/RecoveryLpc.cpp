#include "RecoveryLpc.h"

#include <vector>

#include "LpcProgrammer.h"
#include "Log.h"
#include "NXPSerialClass.h"
#include "aError.h"

namespace {

// How long the resumption waits for each line the chip still sends.
const unsigned int kResumeDrainMs = 300;

// A boot loader stays synchronised until the chip is reset: after an earlier probe (in this
// run, as with -N before a recovery, or in an earlier one) it takes the "?" of a new
// synchronisation as the start of a command. Ends that line and lets the chip's answer to it
// (the echo and the code of an unknown command) pass. True when the chip said anything: it
// is then asked for its identifier as it is (with echo on, as every probe leaves it).
bool ResumeSynchronised(NXPSerialClass& isp) {
  Log::log(DEBUG_APP, "\tNo synchronisation; trying a boot loader that is synchronised already\n");
  if (isp.Send("\r\n", false) != aErrNone) return false;
  char line[64];
  unsigned long n = 0;
  int lines = 0;
  while (lines < 3 && isp.GetLine(line, sizeof line, &n, kResumeDrainMs) == aErrNone && n > 0) ++lines;
  return lines > 0;
}

}  // namespace

bool _get_fingerprint_lpc(const char* port, unsigned int baud, Fingerprint& fingerprint) {
  NXPSerialClass isp;
  aErr err = isp.Connect(port, baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %u ==> Could not open serial port\n", err);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  if ((err = isp.Sync()) != aErrNone && !ResumeSynchronised(isp)) {
    Log::log(DEBUG_APP, "ERROR %u ==> Could not communicate with device over serial port\n", err);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (isp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  for (int i = 0; i < 4; ++i) fingerprint.id[i] = isp.deviceID[i];
  return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, const char* port, unsigned int baud,
                           const Fingerprint&) {
  // The pieces to write: every firmware block up to the 8-byte block that ends the image.
  std::vector<LpcPiece> pieces;
  std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  for (const BirdBlock& b : blocks) {
    if (b.length == 8) break;
    if (b.length <= 4) continue;
    pieces.push_back({b.address, std::vector<unsigned char>(b.data + 4, b.data + b.length)});
  }
  std::string why;
  if (!LpcProgrammer::Check(pieces, &why)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Recovery image refused: %s", why.c_str());
    return false;
  }

  NXPSerialClass isp;
  aErr err = isp.Connect(port, kLpcProbeBaud);
  if (err == aErrNone && baud != kLpcProbeBaud) err = isp.ChangeBaudRate(port, baud);
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to transfer firmware: no boot loader at %u baud on %s [%u, %s]",
                    baud, port, err, aError_GetErrorText(err));
    return false;
  }
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.path.c_str());
  const int count = static_cast<int>(blocks.size()) - 1;
  size_t total = 0;
  LpcProgrammer::Result r = LpcProgrammer::Program(isp, pieces, [&](size_t piece, size_t done, size_t size) {
    if (done == 0) {
      Log::log(DEBUG_Updater, piece == 0 ? "\n\tUnlock Memory:\n\n\tPrepare ALL memory for update:\n"
                                           "\n\tErase all memory before update:\n"
                                         : "");
      display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring firmware block %d of %d, %d bytes",
                      static_cast<int>(piece) + 1, count, static_cast<int>(size));
      display.display_progress(true);
    }
    display.update_progress(size ? static_cast<double>(done) / static_cast<double>(size) : 1.0, nullptr);
    if (done == size) {
      display.display_progress(false);
      total += size;
    }
  });
  if (r.err != aErrNone) {
    const char* what = "set up the transfer";
    switch (r.step) {
      case LpcProgrammer::Step::unlock: Log::log(DEBUG_Network, "Could not unlock\n"); what = "unlock the flash"; break;
      case LpcProgrammer::Step::prepare: Log::log(DEBUG_Network, "Could not prepare\n"); what = "prepare the flash"; break;
      case LpcProgrammer::Step::erase: Log::log(DEBUG_Network, "Could not erase\n"); what = "erase the flash"; break;
      case LpcProgrammer::Step::write:
        Log::log(DEBUG_Network, "\t Write to RAM failed\n");
        what = "write to the chip's RAM";
        break;
      case LpcProgrammer::Step::preparePiece:
        Log::log(DEBUG_Network, "\t Prepare failed\n");
        what = "prepare a flash sector";
        break;
      case LpcProgrammer::Step::copy:
        Log::log(DEBUG_Network, "\t Transfer to flash failed\n");
        what = "copy to flash";
        break;
      default: Log::log(DEBUG_Network, "Could not set up the transfer [%s]\n", aError_GetErrorText(r.err)); break;
    }
    display.display_progress(false);
    // The console gets one line saying which step failed; the log has the boot loader's detail.
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to transfer firmware: could not %s [%u, %s]", what,
                    r.err, aError_GetErrorText(r.err));
    return false;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes",
                  static_cast<int>(pieces.size()), static_cast<int>(total));
  err = isp.SetEcho(true);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Recovery Error transfering data to device ==> [%u, %s]", err,
                    aError_GetErrorText(err));
    return false;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Rebooting Device");
  err = isp.ExecuteFrom(0);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Recovery Error starting the device ==> [%u, %s]", err,
                    aError_GetErrorText(err));
    return false;
  }
  return true;
}
