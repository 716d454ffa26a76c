#pragma once
// One-shot HTTP/HTTPS GET over libcurl's easy interface, and the response it returns.
// GET may be called from several threads at once; a response belongs to its caller.

#include <map>
#include <string>

class HTTPResponse {
 public:
  explicit HTTPResponse(std::string request);

  const std::string& get_request() const { return request; }
  long get_status() const { return status; }
  // The body's characters, NUL-terminated; callers may split it in place.
  char* get_response() { return &response[0]; }
  // The body's length in bytes (it may hold NUL bytes that end get_response() early).
  unsigned long get_length() const { return response.size(); }
  void set_status(long s) { status = s; }
  void process(const char* bytes, unsigned long count) { response.append(bytes, count); }

 private:
  std::string request;  // the full URL as sent, query string included
  long status = 0;      // HTTP status, 0 until the answer is read
  std::string response; // the body, in arrival order
};

class HTTPRequest {
 public:
  // Largest answer body GET accepts unless told otherwise: the server's answers are a few
  // short lines.
  static constexpr unsigned long kMaxAnswerBytes = 1024ul * 1024ul;
  // Slowest transfer GET keeps: fewer bytes per second than this, on average over a window
  // of kSpeedWindowSeconds, abandon it.
  static constexpr long kMinBytesPerSecond = 1024;
  static constexpr long kSpeedWindowSeconds = 60;
  static constexpr long kConnectSeconds = 30;

  // Sends URL, then (when params is not empty) "?" and "name=value&" for every parameter in
  // name order, with nothing escaped. Only http:// and https:// URLs are fetched; the peer's
  // certificate and host name are verified. A connection must be made within
  // kConnectSeconds; a transfer slower than kMinBytesPerSecond over kSpeedWindowSeconds, or
  // whose body grows past maxBytes, is abandoned. Any transport failure throws
  // std::runtime_error with libcurl's text (with the reason added for the two bounds above);
  // HTTP error statuses come back as ordinary responses.
  static HTTPResponse GET(const char* url, std::map<std::string, std::string>& params,
                          unsigned long maxBytes = kMaxAnswerBytes);
};
