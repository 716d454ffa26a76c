// Build retrieval without a module: the server's build list, downloads into the store, the
// stored builds, the feature token, and opening the BIRD file an update is to install.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterHistory.h"
#include "Updater_internal.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// Makes the decoded BIRD buffer in Download_Firmware get released with std::free on every return
// path, including each early error return.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Runs the BIRD request on a worker thread while the calling thread animates the spinner;
// the text is read only after the worker has been joined.
bool FetchBirdText(UpdaterDisplayInterface& display, uint32_t serial, const std::string& firmware,
                   const std::string& build, const std::string& url, bool noCal, std::string& text) {
  // The promise is the worker's only way to report back, and it is set on every path because
  // exceptions are caught inside the lambda. Without that, the wait loop below would never see a
  // ready future.
  std::promise<bool> promise;
  std::future<bool> result = promise.get_future();
  // promise and text are captured by reference. This holds only because the worker is joined
  // before this function returns and before the caller reads text.
  std::thread worker([&promise, &text, serial, firmware, build, url, noCal] {
    bool ok = false;
    try {
      ok = UpdateServerRequest::GetBuild(serial, firmware.c_str(), build.c_str(), text, url.c_str(), noCal);
    } catch (const std::exception& e) {
      Log::log(DEBUG_ServerComm, "GetBuild ==> [%s]\n", e.what());
    }
    // Set after the try block, so a request that threw still yields false.
    promise.set_value(ok);
  });
  display.update_spinner(true, "Downloading");
  // The request itself is bounded (connect and stall time-outs), so this wait ends.
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    display.update_spinner(true, "Downloading");
  // Turns the spinner off only once the result is ready, so it runs for the whole request.
  display.update_spinner(false, "Downloading");
  const bool ok = result.get();
  // Joining is required before the std::thread is destroyed, because destroying a joinable thread
  // calls std::terminate. It also ends every write to text before the caller reads it.
  worker.join();
  return ok;
}

// Whether the server answers at all; says so when it does not.
bool ServerAnswers(const Updater& u) {
  if (UpdateServerRequest::ping(u.serverURL.c_str())) return true;
  u.display.message(ERROR, "Server request failed for %s", u.serverURL.c_str());
  ReportServerCause(u.display);
  return false;
}

}  // namespace

// Fetches the module's build list and compares each key, parsed as a decimal number, with build.
// For example, a list {"1234": "2.10.4"} with build 1234 gives true. A key that does not parse
// counts as 0, so it can match only a requested build 0. A failed fetch gives false, and
// listFetched tells that case apart from a build that is not listed.
bool _valid_build(uint32_t serial, uint32_t build, const char* url, bool* listFetched) {
  BuildMap builds;
  const bool fetched = UpdateServerRequest::GetBuildList(serial, builds, url);
  if (listFetched) *listFetched = fetched;
  if (!fetched) return false;
  for (const auto& entry : builds) {
    uint32_t listed = 0;
    if (!_parse_build(entry.first, &listed)) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
      listed = 0;
    }
    if (listed == build) return true;
  }
  return false;
}

// The steps run in order: parse the build text, check the serial, ping the server, open the store,
// find or add the module, ask the server for its latest build and firmware name, resolve build 0
// to that latest build, validate, fetch, decode, check the image, write it, and update the
// history. Nothing reaches the module's folder or history unless every earlier step succeeded.
uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& buildText, bool override, bool noCal) {
  uint32_t build = 0;
  // Empty text skips parsing and leaves build 0. The text "0" parses to 0 and is treated the same,
  // while text such as "12a" is refused.
  if (!buildText.empty() && !_parse_build(buildText, &build)) {
    display.message(ERROR, "Build number '%s' must be an number", buildText.c_str());
    return 0;
  }
  if (serial == 0) {
    display.message(ERROR, "Serial Number must be non-zero");
    return 0;
  }
  // The server is pinged before the store is opened, so an unreachable server leaves the store
  // untouched.
  if (!ServerAnswers(*this)) return 0;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storageDirectory, "Download_Firmware");
  if (!store) return 0;

  UpdaterStoreItem device;
  if (!store->FindDevice(serial, &device)) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      device = store->AddDevice(serial);
    } catch (const std::exception&) {
      display.message(ERROR, "Could not create directory for storing BIRD file");
      return 0;
    }
  }

  std::string latest, firmware;
  // QueryBuild yields both the latest build text and the firmware name. The firmware name is
  // needed later in the BIRD request, even when a build was given explicitly.
  if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, serverURL.c_str())) {
    display.message(ERROR, "No build information for device");
    ReportServerCause(display);
    return 0;
  }
  // Trailing characters are trimmed first. For example, a latest text of "5678\n" becomes "5678",
  // which then parses to 5678.
  latest = TrimRight(latest);
  firmware = TrimRight(firmware);
  if (build == 0) {
    // build is tested again just below whether or not parsing succeeded, so an unparseable latest
    // text ends in the same error as a latest build of 0.
    if (!_parse_build(latest, &build)) Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
    // Without a latest build there is nothing to ask the server for.
    if (build == 0) {
      display.message(ERROR, "No build information for device");
      return 0;
    }
  }

  display.message(INFO, "Retrieving build %u", build);
  if (override) {
    display.message(INFO, "Override specified, skipping validation of build %u", build);
  } else {
    display.message(INFO, "Validating build %u with server", build);
    bool listFetched = false;
    // listFetched separates a list that could not be fetched from a list that lacks the build, so
    // each case gets its own message.
    if (!_valid_build(serial, build, serverURL.c_str(), &listFetched)) {
      if (listFetched)
        display.message(ERROR, "No valid build %u", build);
      else
        display.message(ERROR, "Failed to retrieve builds for %08X", serial);
      ReportServerCause(display);
      return 0;
    }
    display.message(INFO, "Build %u is valid", build);
  }

  // The same decimal text serves as the requested build and as the stored file name. For example,
  // build 5678 is requested as "5678" and saved as "5678.bird".
  const std::string buildName = std::to_string(build);
  std::string birdText;
  if (!FetchBirdText(display, serial, firmware, buildName, serverURL, noCal, birdText)) {
    display.message(ERROR, "Download failed");
    ReportServerCause(display);
    return 0;
  }
  // Trimming comes before the empty check, so an answer made only of trailing whitespace counts as
  // empty.
  birdText = TrimRight(birdText);
  if (birdText.empty()) {
    display.message(ERROR, "Failed to retrieve a valid BIRD file");
    return 0;
  }

  unsigned long size = 0;
  // A null result means the text could not be decoded, and size then holds the decoded length.
  std::unique_ptr<char, FreeDeleter> bytes(base64_decode(birdText.data(), birdText.size(), &size));
  if (!bytes) {
    display.message(ERROR, "Failed to decode the BIRD file of build %u", build);
    return 0;
  }
  // Only an image that loads is stored: a cut answer must never replace a good copy.
  const auto* image = reinterpret_cast<const unsigned char*>(bytes.get());
  BirdFile check;
  // The checks run from cheapest to dearest, and short-circuiting makes the 4-byte signature
  // compare run only when at least 6 bytes exist. A full LoadFromMemory then has to succeed before
  // anything is written.
  if (size < 6 || std::memcmp(image, BirdFile::BIRD_FILE_SIGNATURE, 4) != 0 || !check.LoadFromMemory(image, size)) {
    display.message(ERROR, "Failed to retrieve a valid BIRD file");
    return 0;
  }

  const std::string fileName = buildName + ".bird";
  const aErr err = device.WriteFile(fileName.c_str(), image, size);
  if (err != aErrNone) {
    display.message(ERROR, "Failed to write file with %d", static_cast<int>(err));
    return 0;
  }
  // LATEST_DOWNLOAD holds "<build>.bird", a value that starts with the build number, which is how
  // _latest_download reads it back.
  device.attributes.Add("LATEST_DOWNLOAD", fileName);
  device.attributes.Add("LAST_DOWNLOAD_DATE", NowText());
  // The history is saved only after the file write succeeded, so it never points at a build that
  // failed to store.
  SaveHistory(device, display);
  return build;
}

BuildMap Updater::Get_BuildList(uint32_t serial, bool* ok) {
  BuildMap builds;
  // ok is cleared first so that every early return reports failure.
  if (ok) *ok = false;
  if (!ServerAnswers(*this)) return builds;
  if (!UpdateServerRequest::GetBuildList(serial, builds, serverURL.c_str())) {
    display.message(ERROR, "Failed to retrieve builds for %08X", serial);
    ReportServerCause(display);
    // Clears whatever a failed request may have put into the map, so a failure always returns an
    // empty map.
    builds.clear();
    return builds;
  }
  if (ok) *ok = true;
  return builds;
}

std::string Updater::Get_JWT(uint32_t serial) {
  std::string token;
  if (!ServerAnswers(*this)) return token;
  if (!UpdateServerRequest::GetDeviceJWT(serial, token, serverURL.c_str())) {
    display.message(ERROR, "Failed to retrieve jwt for %08X", serial);
    ReportServerCause(display);
    // Cleared so that a failed request always yields an empty token, which is the failure sign
    // callers get.
    token.clear();
  }
  return token;
}

BuildMap Updater::Get_BuildListLocal(uint32_t serial) {
  BuildMap builds;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storageDirectory, "Get_BuildListLocal");
  if (!store) return builds;
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serial, items);
  for (const UpdaterStoreItem& item : items) {
    if (item.name == kHistoryFileName) continue;  // the module's history is no build
    // A name without ".bird" gives npos, and substr then keeps the whole name as the key. For
    // example, "1234.bird" becomes the key "1234", while "notes" stays "notes".
    const size_t bird = item.name.find(".bird");
    const std::string key = item.name.substr(0, bird);
    const std::string path = item.directory + "/" + item.name;
    std::string version;
    // The header check comes before the full load, so only files that pass it are opened as a
    // BirdFile.
    if (item.IsValid() && BirdFile::VerifyFile(path.c_str())) {
      // A file with a good header can still fail to load; it is listed without a version.
      try {
        version = BirdFile(path.c_str()).GetVersion();
        if (!version.empty()) Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
      } catch (const std::exception& e) {
        Log::log(DEBUG_Updater, "Could NOT load birdfile: %s (%s)\n", path.c_str(), e.what());
        version.clear();
      }
    } else {
      Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
    }
    // emplace keeps the first entry for a key. If "1234.bird" and "1234.bird.bak" both map to
    // "1234", the one that appears earlier in items wins.
    builds.emplace(key, version);
  }
  return builds;
}

BirdFile Updater::load_bird(const char* action, const std::string& path, uint32_t serial, uint32_t build,
                            bool downloadAllowed) {
  // The store is opened even when an explicit path is given, so a store that cannot be opened
  // yields an empty BirdFile in that case too.
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storageDirectory, "load_bird");
  if (!store) return BirdFile();
  if (!path.empty()) {
    display.message(INFO, "%s from Birdfile: %s", action, path.c_str());
    return BirdFile(path.c_str());
  }

  // The store item is added if missing, so the module has a folder to read from and to download
  // into.
  UpdaterStoreItem device = store->AddDevice(serial);
  // Build 0 is no stored build: there is no file to read, only one to download.
  if (build != 0) {
    display.message(INFO, "%s firmware with build: %u", action, build);
    try {
      // Only std::runtime_error is caught here, meaning a missing or unreadable stored build falls
      // through to the download path. Any other exception propagates to the caller.
      return device.ReadBirdFile((std::to_string(build) + ".bird").c_str());
    } catch (const std::runtime_error& e) {
      Log::log(DEBUG_Updater, "load_bird: %s\n", e.what());
    }
  }
  if (!downloadAllowed) throw std::runtime_error("Error reading birdfile");

  display.message(INFO, "Downloading firmware build %u", build);
  // Build 0 is passed as empty text, which makes Download_Firmware fetch the server's latest
  // build.
  const uint32_t got = Download_Firmware(serial, build ? std::to_string(build) : std::string(), false, false);
  if (got == 0) throw std::runtime_error("Error reading birdfile");
  // Reads the build that was actually stored, which for build 0 is whatever the latest one turned
  // out to be. A read failure here propagates to the caller.
  return store->AddDevice(serial).ReadBirdFile((std::to_string(got) + ".bird").c_str());
}
