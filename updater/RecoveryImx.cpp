#include "RecoveryImx.h"

#include <cstring>
#include <vector>

#include "Log.h"
#include "SDPLoader.h"

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, const BirdFile& bird, const char* port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  if (port == nullptr) return aErrNotReady;
  std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  // Starting the chip on an image that put nothing in its memory would run whatever is there.
  if (blocks.empty()) return aErrNotFound;
  SDPLoader loader;
  if (std::strcmp(port, "USB") == 0) {
    loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
  } else {
    loader.setLoader(new Serial_SDPLoader(port));
  }
  if (loader.init() != 0) return aErrNotReady;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const BirdBlock& b = blocks[i];
    if (b.length < 4) return aErrConnection;
    std::vector<unsigned char> code(b.data + 4, b.data + b.length);
    Log::log(DEBUG_Updater, "Writting Block: %zu, size %zu, address: %u\n", i, code.size(), b.address);
    if (loader.writeLoader(code, b.address) != 0) return aErrConnection;
  }
  unsigned int start = kDefaultLoaderStart;
  std::vector<BirdBlock> starts = bird.FindBlocks(BirdFile::BLOCK_LOADER_START);
  if (!starts.empty() && starts[0].length >= 4) start = GetInt(starts[0].data);
  loader.startLoader(start);
  return aErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface&, Updater&, const char*, uint32_t, const std::string&,
                          Fingerprint&, bool) {
  return false;
}

bool _recover_firmware_imx(UpdaterDisplayInterface&, BirdFile&, uint32_t, bool) { return false; }
