/*
 * Holds the Updater's constructor, its note of the image about to be installed, and helpers the
 * update flows share. These helpers create the store without letting an exception escape, read
 * build numbers from text, give the current time as text, and put history and failure causes on
 * the display.
 */
#include "Updater.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>

#include <sys/stat.h>

#include <cerrno>

#include "Log.h"
#include "UpdateServerRequest.h"
#include "aText.h"
#include "Updater_internal.h"

namespace {
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
}

Updater::Updater(std::string url, std::string storage, UpdaterDisplayInterface& d)
    : serverURL(std::move(url)), storageDirectory(std::move(storage)), display(d) {}

void Updater::NoteImage(uint32_t serial, const BirdFile& image) {
  lastSerial = serial;
  lastImage.version = image.GetVersion();
  lastImage.build = image.GetBuild();
  // Cleared first, so an identity read for an earlier serial never carries over when
  // readRunningBefore is off or the read fills nothing.
  runningBefore = FirmwareIdentity();
  if (readRunningBefore) _read_module_firmware(display, serial, runningBefore);
  if (runningBefore.known() && runningBefore.build == lastImage.build)
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%08X already runs %s; installing it again", serial,
                    FirmwareText(runningBefore).c_str());
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storageDirectory, const char* callerName) {
  try {
    // The store's constructor may throw. Its exception becomes one error line naming the caller,
    // and a null pointer is returned for the caller to test.
    return std::make_unique<UpdaterStore>(storageDirectory.c_str());
  } catch (const std::exception& e) {
    display.message(ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", callerName, e.what());
    return nullptr;
  }
}

bool _parse_build(const std::string& text, uint32_t* build) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked in 64 bits after each digit. "4294967295" passes, while "4294967296" is refused
    // before the value can grow further.
    if (value > std::numeric_limits<uint32_t>::max()) return false;
  }
  *build = static_cast<uint32_t>(value);
  return true;
}

uint32_t _latest_download(const UpdaterStoreItem& device) {
  const std::string name = device.attributes.GetString("LATEST_DOWNLOAD", "");
  // Only the leading digits count: "1234_x" gives 1234. A name that is empty or starts with a
  // non-digit yields an empty string, which _parse_build refuses, so 0 is returned.
  size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
  uint32_t build = 0;
  if (!_parse_build(name.substr(0, digits), &build)) return 0;
  return build;
}

std::string TrimRight(std::string text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.pop_back();
  return text;
}

std::string NowText() {
  const std::time_t now = std::time(nullptr);
  char buf[64];
  // The 64-byte buffer is more than ctime_r's 26 bytes need. Its text ends in a newline, which
  // TrimRight strips.
  if (!ctime_r(&now, buf)) return std::string();
  return TrimRight(buf);
}

void ReportServerCause(UpdaterDisplayInterface& display) {
  const std::string why = UpdateServerRequest::LastFailure();
  if (!why.empty()) display.message(ERROR, "  cause: %s", aText_Printable(why).c_str());
}

void ReportBirdFileCause(UpdaterDisplayInterface& display, const std::string& path, const char* loadError) {
  struct stat st;
  // A failed stat reports errno's reason. A file that exists but did not load is reported as
  // damaged.
  if (stat(path.c_str(), &st) != 0)
    display.message(ERROR, "  cause: %s: %s", aText_Printable(path).c_str(), std::strerror(errno));
  else
    display.message(ERROR, "  cause: %s is damaged: %s", aText_Printable(path).c_str(),
                    aText_Printable(loadError ? loadError : "it does not load").c_str());
}

void SaveHistory(UpdaterStoreItem& device, UpdaterDisplayInterface& display) {
  device.attributes.Save();
  // A modified flag still set after Save is taken as a failed save.
  if (device.attributes.modified)
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to save the history in %s/%s/%s",
                    device.directory.c_str(), device.name.c_str(), KeyValueStore::DEFAULT_FILENAME);
}
