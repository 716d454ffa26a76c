#pragma once
// The update server's queries: one GET each on the server URL, whose answer is a text body
// of lines, the first beginning with "ok". Every query returns true on success; failures
// are logged under DEBUG_ServerComm and leave the outputs as documented per operation.

#include <map>
#include <string>
#include <utility>
#include <vector>

// Threads: one thread at a time per object.
class UpdateServerRequest {
 public:
  // The update server used when none is named: by the operations when given a null URL
  // (over HTTP) and by the command line's default, --http and --https.
  static constexpr const char* kDefaultHost = "updates.vantorel.com";
  static std::string DefaultURL(bool https = false);

  // A BIRD file is never larger than this (the firmware reader refuses larger ones); the
  // build answer carries one in Base64 after its "ok" line, so it is bounded accordingly.
  // Every other answer is a few short lines (HTTPRequest::kMaxAnswerBytes).
  static constexpr unsigned long kMaxBirdFileBytes = 65ul * 1024ul * 1024ul;
  static constexpr unsigned long kMaxBuildAnswerBytes = (kMaxBirdFileBytes + 2) / 3 * 4 + 4096;

  // op=hi, rv=2: the server is there and answers "ok".
  static bool ping(const char* url);
  // Why the last request of this process that failed did: libcurl's text (a refused
  // connection, a time-out, a stalled transfer), the HTTP status, or an answer that is not
  // "ok". Empty when none has failed. Safe to call from any thread.
  static std::string LastFailure();
  // op=qu: the current build number (line 2) and its firmware field (line 3), each
  // assigned only when its line is present.
  static bool QueryBuild(unsigned int serial, std::string& build, std::string& firmware,
                         const char* url);
  // op=bird: the build's BIRD file as Base64 text. text is cleared after an "ok" answer.
  static bool GetBuild(unsigned int serial, const char* fw, const char* bld, std::string& text,
                       const char* url, bool noCal);
  // op=builds: build number -> version text. builds is cleared before the request.
  static bool GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds,
                           const char* url);
  // op=fix: the serial number (hex, line 2) and build (line 3) a chip fingerprint of four
  // words belongs to, each stored only when its line is present.
  static bool GetRecoveryInfo(unsigned int* fingerprint, unsigned int* serial,
                              unsigned int* build, const char* url);
  // op=ent_jwt: the module's feature token, header.payload.signature.
  static bool GetDeviceJWT(unsigned int serial, std::string& jwt, const char* url);

  // (build, version) pairs, newest version first; components compare on their low 8 bits.
  // Entries whose version is not three numbers follow all others, in build-key order.
  static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
      const std::map<std::string, std::string>& builds);
  // The three "."-separated parts of a version text, or an empty vector.
  static std::vector<std::string> SplitQuarkwireVersion(std::string version);
};
