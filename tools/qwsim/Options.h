#pragma once
// qwsim's command line: the usage text, the flags (over an optional configuration file), and
// what the run needs settled before any transport opens (USB defaults, flash image files).

#include <string>

#include "Config.h"

namespace qwsim {

extern const char* kUsage;

// Parses argv into cfg; on failure returns false with a message in `error`.
bool parseCommandLine(int argc, char** argv, Config& cfg, std::string& error);

// What main does with its arguments: with --help or -h prints the usage and returns 0; on a
// bad command line prints the error and the usage and returns 2; otherwise fills cfg and
// returns -1 (run).
int readOptions(int argc, char** argv, Config& cfg);

// Gives modules on USB the gap a LOAD makes on the bus, and tells whether any module (or its
// boot loader) needs the emulated USB bus.
bool settleUsb(Config& cfg);

// A folder of this run under the temporary directory for the flash images nobody asked to
// have elsewhere; it is removed at exit unless an image was written into it.
struct FlashFolder {
  std::string path;
  FlashFolder() = default;
  FlashFolder(const FlashFolder&) = delete;
  FlashFolder& operator=(const FlashFolder&) = delete;
  ~FlashFolder();
};

// Gives every module (those behind routers too) without a flash file one in `folder`,
// making the folder on first need.
bool assignFlashFiles(std::vector<ModuleConfig>& modules, FlashFolder& folder, std::string& error);

// A serial number as the ready line and the report write it: eight upper-case hex digits.
std::string serialText(uint32_t serial);

}  // namespace qwsim
