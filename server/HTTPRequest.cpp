#include "HTTPRequest.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "HTTPRequest_internal.h"
#include "Log.h"

namespace {

// Test overrides of the bounds; 0 means the default. Read by whichever thread runs GET.
std::atomic<long> sConnectSeconds{0};
std::atomic<long> sWindowSeconds{0};
std::atomic<long> sMinBytesPerSecond{0};

long sOr(const std::atomic<long>& v, long fallback) {
  long x = v.load();
  return x > 0 ? x : fallback;
}

// Adds the TLS library's own default trust locations to the store libcurl has loaded from
// the system bundle. OpenSSL resolves these through SSL_CERT_FILE and SSL_CERT_DIR, which
// is how a test trusts its own CA without the tool reading any variable itself. The
// function is looked up at run time because libcurl, not this library, links OpenSSL; with
// another TLS back end it is absent and the bundle alone is used.
CURLcode sAddDefaultTrust(CURL*, void* sslCtx, void*) {
  using SetPaths = int (*)(void*);
  static const auto setPaths =
      reinterpret_cast<SetPaths>(dlsym(RTLD_DEFAULT, "SSL_CTX_set_default_verify_paths"));
  if (setPaths && sslCtx) setPaths(sslCtx);
  return CURLE_OK;
}

// What the write callback needs: the response and the body's size bound.
struct Sink {
  HTTPResponse* response;
  unsigned long maxBytes;
  bool tooLarge = false;
};

// Appends size * count bytes to the HTTPResponse and accepts them.
unsigned long sReceiveData(void* bytes, unsigned long size, unsigned long count, void* response) {
  unsigned long total = size * count;
  // The chunk is not NUL-terminated: show at most its first 100 characters.
  char head[101];
  size_t shown = std::min<unsigned long>(total, 100);
  std::memcpy(head, bytes, shown);
  head[shown] = '\0';
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n",
           static_cast<int>(size), static_cast<int>(count),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)), head);
  static_cast<HTTPResponse*>(response)->process(static_cast<const char*>(bytes), total);
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(total));
  return total;
}

size_t sWrite(char* bytes, size_t size, size_t count, void* sink) {
  auto* s = static_cast<Sink*>(sink);
  if (count != 0 && size > (s->maxBytes - s->response->get_length()) / count) {
    s->tooLarge = true;
    return 0;  // refusing the chunk ends the transfer
  }
  return sReceiveData(bytes, size, count, s->response);
}

struct CurlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

HTTPResponse::HTTPResponse(std::string req) : request(std::move(req)) {}

void HTTPRequest_SetTimeoutsForTesting(long connectSeconds, long windowSeconds,
                                       long minBytesPerSecond) {
  sConnectSeconds = connectSeconds > 0 ? connectSeconds : 0;
  sWindowSeconds = windowSeconds > 0 ? windowSeconds : 0;
  sMinBytesPerSecond = minBytesPerSecond > 0 ? minBytesPerSecond : 0;
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& params,
                              unsigned long maxBytes) {
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());

  std::string request = url ? url : "";
  if (!params.empty()) {
    request += '?';
    for (const auto& [name, value] : params) {
      request += name;
      request += '=';
      request += value;
      request += '&';
    }
  }
  HTTPResponse response(request);

  if (!curl) throw std::runtime_error("Could not create curl instance");
  CURL* h = curl.get();

  const long connectSeconds = sOr(sConnectSeconds, kConnectSeconds);
  const long windowSeconds = sOr(sWindowSeconds, kSpeedWindowSeconds);
  const long minBytesPerSecond = sOr(sMinBytesPerSecond, kMinBytesPerSecond);
  Sink sink{&response, maxBytes};
  char detail[CURL_ERROR_SIZE] = "";

  CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sWrite);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // The server is reached over HTTP or HTTPS only: no local files, no other schemes, even
  // when a URL from the command line names one.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, request.c_str());
  // Both the host name and the certificate chain are checked: the answer decides which
  // firmware goes into a module.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
  if (rc == CURLE_OK) {
    CURLcode ctxRc = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &sAddDefaultTrust);
    if (ctxRc != CURLE_OK && ctxRc != CURLE_NOT_BUILT_IN && ctxRc != CURLE_UNKNOWN_OPTION)
      rc = ctxRc;
  }
  // The tool runs unattended: a server that never accepts, accepts and then sends nothing,
  // or trickles a few bytes now and then must not hold it for ever, nor may an endless body
  // take all memory. A body announced larger than the bound is refused before it is read.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectSeconds);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, minBytesPerSecond);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, windowSeconds);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  // No signals: the download runs on a worker thread.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  if (rc == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", request.c_str());
    rc = curl_easy_perform(h);
  }
  long status = 0;
  if (rc == CURLE_OK) rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
      text += ": the answer is larger than " + std::to_string(maxBytes) + " bytes";
    else if (rc == CURLE_OPERATION_TIMEDOUT && detail[0])
      text += std::string(": ") + detail;
    throw std::runtime_error(text);
  }

  response.set_status(status);
  return response;
}
