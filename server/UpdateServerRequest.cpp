/*
 * Sends the update server's queries and parses their answers. Each query builds a name-to-value
 * map, sGet sends it through HTTPRequest::GET (to the default HTTP URL when none is given) and
 * turns a thrown error into an empty result, and the matching UpdateServerAnswer function checks
 * status and "ok" line through sAccept before splitting the rest of the body in place with
 * strtok_r. Every failure noted here goes into one mutex-guarded text that LastFailure returns.
 * SplitQuarkwireVersion and SortBuildsByVersion order build lists by their version text.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "HTTPRequest.h"
#include "Log.h"
#include "UpdateServerAnswer.h"
#include "aVersion.h"

namespace {

// Why the last failed request failed. A download runs on a worker thread while the caller
// waits, so the text is guarded.
std::mutex sFailureLock;
// Only sNoteFailure writes it, and only on a failure, so a later success leaves the old text in
// place.
std::string sFailure;  // guarded by sFailureLock

void sNoteFailure(std::string why) {
  std::lock_guard<std::mutex> lock(sFailureLock);
  sFailure = std::move(why);
}

// Performs the GET, logging a transport failure under the operation's name.
std::optional<HTTPResponse> sGet(const char* name, const char* url,
                                 std::map<std::string, std::string>& params,
                                 unsigned long maxBytes = HTTPRequest::kMaxAnswerBytes) {
  try {
    if (url) return HTTPRequest::GET(url, params, maxBytes);
    return HTTPRequest::GET(UpdateServerRequest::DefaultURL().c_str(), params, maxBytes);
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    sNoteFailure(e.what());
    return std::nullopt;
  }
}

// Eight upper-case hex digits, zero-padded: 0x1A2B becomes "00001A2B"; nine bytes hold those and
// the NUL.
std::string sSerialText(unsigned int serial) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", serial);
  return buf;
}

// Checks the status and the "ok" line; on success leaves the strtok_r state positioned
// after the first line of the body, which is split in place, and points first at it.
bool sAccept(const char* name, HTTPResponse& r, char** save, char** first = nullptr) {
  if (r.get_status() != 200) {
    if (std::strcmp(name, "ping") == 0)
      Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(r.get_status()),
               r.get_response());
    else
      Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(r.get_status()),
               r.get_response());
    sNoteFailure("the server answered with HTTP status " + std::to_string(r.get_status()));
    return false;
  }
  // The body is cut in place; an empty body, or one of newlines only, gives a null line and fails.
  // Only two characters are compared, so "ok\r" and "okay" pass too.
  char* line = strtok_r(r.get_response(), "\n", save);
  // first is set even when the check then fails, possibly to null.
  if (first) *first = line;
  if (!line || std::strncmp(line, "ok", 2) != 0) {
    Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
             r.get_request().c_str());
    sNoteFailure("the server's answer does not begin with \"ok\"");
    return false;
  }
  return true;
}

}  // namespace

// ---- answers -------------------------------------------------------------------------

namespace UpdateServerAnswer {

bool ping(HTTPResponse& r) {
  char* save = nullptr;
  return sAccept("ping", r, &save);
}

bool QueryBuild(HTTPResponse& r, std::string& build, std::string& firmware) {
  char* save = nullptr;
  if (!sAccept("QueryBuild", r, &save)) return false;
  // This line is split on "\n" alone, so a trailing "\r" stays in build; the firmware line stops
  // at "\r" or "\n".
  if (char* line = strtok_r(nullptr, "\n", &save)) build = line;
  if (char* line = strtok_r(nullptr, "\r\n", &save)) firmware = line;
  return true;
}

bool GetBuild(HTTPResponse& r, std::string& text) {
  char* save = nullptr;
  if (!sAccept("GetBuild", r, &save)) return false;
  // Cleared only after an "ok" answer, so a failed request leaves text as it was.
  text.clear();
  if (char* line = strtok_r(nullptr, "\n", &save)) text = line;
  return true;
}

bool GetBuildList(HTTPResponse& r, std::map<std::string, std::string>& builds) {
  char* save = nullptr;
  if (!sAccept("GetBuildList", r, &save)) return false;
  while (char* line = strtok_r(nullptr, "\n", &save)) {
    // strtok_r already skips empty lines; this also drops ones of one or two characters.
    if (std::strlen(line) < 3) continue;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line);
    char* fieldSave = nullptr;
    // "123;1.2.3\r" gives build "123" and version "1.2.3"; a line with no ';' gets an empty
    // version.
    char* build = strtok_r(line, ";\r\n", &fieldSave);
    if (!build) continue;
    char* version = strtok_r(nullptr, ";\r\n", &fieldSave);
    if (!version) version = const_cast<char*>("");
    builds.emplace(build, version);  // a repeated build keeps its first version
    Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build, version);
  }
  return true;
}

bool GetRecoveryInfo(HTTPResponse& r, unsigned int* serial, unsigned int* build) {
  char *save = nullptr, *first = nullptr;
  if (!sAccept("GetRecoveryInfo", r, &save, &first)) return false;
  char* second = strtok_r(nullptr, "\n", &save);
  char* third = strtok_r(nullptr, "\n", &save);
  // The serial is read as hex; the build with base 0, so "0x10" is 16 and a leading 0 means octal.
  // Text that is no number stores 0.
  if (second && serial) *serial = static_cast<unsigned int>(std::strtoul(second, nullptr, 16));
  if (third && build) *build = static_cast<unsigned int>(std::strtoul(third, nullptr, 0));
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", first,
           second ? second : "", third ? third : "");
  return true;
}

bool GetDeviceJWT(HTTPResponse& r, std::string& jwt) {
  char* save = nullptr;
  if (!sAccept("GetDeviceJWT", r, &save)) return false;
  char* line = strtok_r(nullptr, "\n", &save);
  // Rejected answers return false without touching jwt.
  if (!line || std::strlen(line) <= 2) return false;
  Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line);
  char* partSave = nullptr;
  char* header = strtok_r(line, ".", &partSave);
  char* payload = header ? strtok_r(nullptr, ".", &partSave) : nullptr;
  // The signature runs to the end of the line, taking any further dots: "hh.pp.ss.x" gives
  // signature "ss.x". Runs of dots count as one, since strtok_r skips empty tokens.
  char* signature = payload ? strtok_r(nullptr, "\r\n", &partSave) : nullptr;
  if (!signature || std::strlen(header) < 2 || std::strlen(payload) < 2 ||
      std::strlen(signature) < 2)
    return false;
  jwt = std::string(header) + "." + payload + "." + signature;
  return true;
}

}  // namespace UpdateServerAnswer

// ---- queries -------------------------------------------------------------------------

std::string UpdateServerRequest::DefaultURL(bool https) {
  return std::string(https ? "https://" : "http://") + kDefaultHost + "/cgi/u";
}

std::string UpdateServerRequest::LastFailure() {
  std::lock_guard<std::mutex> lock(sFailureLock);
  return sFailure;
}

bool UpdateServerRequest::ping(const char* url) {
  // The map is ordered by name, so the URL ends "?op=hi&rv=2&".
  std::map<std::string, std::string> params{{"op", "hi"}, {"rv", "2"}};
  auto r = sGet("ping", url, params);
  return r && UpdateServerAnswer::ping(*r);
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build,
                                     std::string& firmware, const char* url) {
  std::map<std::string, std::string> params{{"op", "qu"}, {"sn", sSerialText(serial)}};
  auto r = sGet("QueryBuild", url, params);
  return r && UpdateServerAnswer::QueryBuild(*r, build, firmware);
}

bool UpdateServerRequest::GetBuild(unsigned int serial, const char* fw, const char* bld,
                                   std::string& text, const char* url, bool noCal) {
  // Names go out as bld, fw, no_cal, op, sn; a null fw or bld is sent with an empty value. The
  // build answer gets the larger bound.
  std::map<std::string, std::string> params{{"bld", bld ? bld : ""},
                                            {"fw", fw ? fw : ""},
                                            {"no_cal", noCal ? "true" : "false"},
                                            {"op", "bird"},
                                            {"sn", sSerialText(serial)}};
  auto r = sGet("GetBuild", url, params, kMaxBuildAnswerBytes);
  return r && UpdateServerAnswer::GetBuild(*r, text);
}

bool UpdateServerRequest::GetBuildList(unsigned int serial,
                                       std::map<std::string, std::string>& builds,
                                       const char* url) {
  // Cleared first, so any failure leaves builds empty.
  builds.clear();
  std::map<std::string, std::string> params{{"op", "builds"}, {"sn", sSerialText(serial)}};
  auto r = sGet("GetBuildList", url, params);
  return r && UpdateServerAnswer::GetBuildList(*r, builds);
}

bool UpdateServerRequest::GetRecoveryInfo(unsigned int* fingerprint, unsigned int* serial,
                                          unsigned int* build, const char* url) {
  // No request is sent and no failure text is noted.
  if (!fingerprint) return false;
  char fp[64];
  // GET escapes nothing, so the spaces between the words are written as "%20" here ("%%" in the
  // format gives one "%"); the 41 characters fit the buffer.
  std::snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
                fingerprint[2], fingerprint[3]);
  std::map<std::string, std::string> params{{"brief", "true"}, {"fp", fp}, {"op", "fix"}};
  auto r = sGet("GetRecoveryInfo", url, params);
  return r && UpdateServerAnswer::GetRecoveryInfo(*r, serial, build);
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& jwt, const char* url) {
  std::map<std::string, std::string> params{
      {"json", "false"}, {"op", "ent_jwt"}, {"sn", sSerialText(serial)}};
  auto r = sGet("GetDeviceJWT", url, params);
  return r && UpdateServerAnswer::GetDeviceJWT(*r, jwt);
}

// ---- versions ------------------------------------------------------------------------

std::vector<std::string> UpdateServerRequest::SplitQuarkwireVersion(std::string version) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    // A missing dot makes the length npos, taking the rest of the text: "1.2.3" gives "1", "2",
    // "3", and "1..3" gives an empty middle part.
    parts.push_back(version.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    if (parts.size() > 3) return {};
    start = dot + 1;
  }
  if (parts.size() != 3) return {};
  return parts;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
  // Each version is converted once. One that is not three decimal numbers gets no key and
  // is placed after every valid one, in key order, which keeps the ordering strict and the
  // result the same whatever order the sort visits the entries in.
  struct Entry {
    std::pair<std::string, std::string> pair;
    bool valid = false;
    uint8_t v[3] = {0, 0, 0};
  };
  std::vector<Entry> entries;
  entries.reserve(builds.size());
  for (const auto& kv : builds) {
    Entry e;
    e.pair = kv;
    auto parts = SplitQuarkwireVersion(kv.second);
    if (parts.size() == 3) {
      try {
        // stoi throws on a part with no leading digits or out of int range, and then valid stays
        // false; "1abc" reads as 1. The cast keeps the low 8 bits, so "300" becomes 44 and "-1"
        // becomes 255.
        for (int i = 0; i < 3; ++i) e.v[i] = static_cast<uint8_t>(std::stoi(parts[i]));
        e.valid = true;
      } catch (const std::exception& ex) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 ex.what());
      }
    }
    entries.push_back(std::move(e));
  }
  // Newest first; equal versions and invalid ones keep the map's key order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& l, const Entry& r) {
    // Valid entries always come before invalid ones.
    if (l.valid != r.valid) return l.valid;
    // Two invalid entries are never ordered, so stable_sort keeps their key order.
    if (!l.valid) return false;
    // r's version is passed first and l's second; l goes ahead exactly when that call returns
    // false.
    return !aVersion_IsAtLeastCompare(r.v[0], r.v[1], r.v[2], l.v[0], l.v[1], l.v[2]);
  });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.pair));
  return out;
}
