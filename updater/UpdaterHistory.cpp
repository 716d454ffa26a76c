/*
 * Keeps each module's history as a JSON-lines file in a folder named by its serial, under the
 * store directory. AppendHistory reads the whole file, adds one compact line and hands the full
 * text to ReplaceFileWhole; ReadHistory splits the same file into lines and parses each one.
 */
#include "UpdaterHistory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "FileReplace.h"
#include "aDirectory.h"

const char* const kHistoryFileName = "history.jsonl";

namespace {

std::string SerialFolder(const std::string& storageDirectory, uint32_t serial) {
  char name[16];
  // Eight upper-case hex digits with zero padding, so serial 0x1A2B gives folder "00001A2B"; 16
  // bytes hold that and the terminator.
  std::snprintf(name, sizeof name, "%08X", serial);
  return storageDirectory + "/" + name;
}

// A missing or unreadable file reads as an empty string, so the first append starts a new file and
// ReadHistory returns nothing.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string HistoryPath(const std::string& storageDirectory, uint32_t serial) {
  return SerialFolder(storageDirectory, serial) + "/" + kHistoryFileName;
}

std::string HistoryTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool AppendHistory(UpdaterDisplayInterface& display, const std::string& storageDirectory, uint32_t serial,
                   nlohmann::json record) {
  if (!record.contains("time")) record["time"] = HistoryTimeNow();
  const std::string folder = SerialFolder(storageDirectory, serial);
  const std::string path = HistoryPath(storageDirectory, serial);
  int sysError = 0;
  aErr err = aDirectory_Ensure(folder.c_str(), 0755);
  if (err == aErrNone) {
    std::string text = ReadWhole(path);
    if (!text.empty() && text.back() != '\n') text += '\n';  // a line cut by hand stays apart
    // Text from modules and servers may be anything: invalid UTF-8 is replaced, not refused.
    text += record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    err = ReplaceFileWhole(path, text.data(), text.size(), &sysError);
  }
  if (err == aErrNone) return true;
  // sysError stays 0 only when the folder could not be made, because ReplaceFileWhole was never
  // reached, so that case gets the fixed text.
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to save the history in %s: %s", path.c_str(),
                  sysError ? std::strerror(sysError) : "the folder cannot be made");
  return false;
}

std::vector<nlohmann::json> ReadHistory(const std::string& storageDirectory, uint32_t serial) {
  std::vector<nlohmann::json> records;
  std::istringstream in(ReadWhole(HistoryPath(storageDirectory, serial)));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a malformed or blank line yields a discarded value, which is not an
    // object and is skipped.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}
