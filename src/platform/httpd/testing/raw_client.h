// A deliberately plain HTTP/1.1 client for tests of the server layer: it
// writes exactly the bytes it is given and parses responses by hand, so
// tests can send partial headers, chunked bodies, "Expect: 100-continue"
// or a lying Content-Length, and see whether the server closed.
#ifndef VESKO_PLATFORM_HTTPD_TESTING_RAW_CLIENT_H_
#define VESKO_PLATFORM_HTTPD_TESTING_RAW_CLIENT_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/httpd/httpd.h"

namespace vesko::platform::httpd::testing {

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class RawConn {
 public:
  // "127.0.0.1:port" or "[::1]:port". A `receive_buffer` above 0 is the
  // socket's receive buffer, set before connecting: a client that reads
  // nothing then stops the server's writes after a few bytes.
  static Result<RawConn> Dial(std::string_view address, int receive_buffer = 0);
  static Result<RawConn> DialUnix(std::string_view path);
  RawConn(RawConn&& other) noexcept;
  RawConn& operator=(RawConn&& other) noexcept;
  ~RawConn();

  Status Send(std::string_view bytes);
  // Reads one response (an interim 100 response counts as one). `head`:
  // the response has no body whatever its header says.
  Result<RawResponse> Read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Exactly `n` bytes (fewer when the peer closes first).
  Result<std::string> ReadBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the peer has closed (a read gives end of file) within
  // `timeout`; data that arrives first makes it false.
  bool PeerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Closes the sending side only.
  void CloseWrite();
  // Closes the connection with a reset instead of an orderly end.
  void Reset();
  // Hands the socket over to the caller, who closes it.
  int Release();

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  Result<std::size_t> fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection: method, target, extra header lines
// ("Name: value"), body (sent with its Content-Length when not empty);
// `timeout` bounds the wait for the answer.
Result<RawResponse> Do(std::string_view address, std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers = {}, std::string_view body = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
Result<RawResponse> DoUnix(std::string_view path, std::string_view method, std::string_view target,
                           const std::vector<std::string>& headers = {}, std::string_view body = {});
// One masked client WebSocket frame: opcode 1 is text, 8 close (the
// payload then starts with the two bytes of the close code).
std::string WebSocketClientFrame(std::string_view payload, int opcode = 1);
// The upgrade request of a WebSocket client for `target`, with extra header
// lines.
std::string WebSocketUpgradeRequest(std::string_view target, const std::vector<std::string>& headers = {});

// Writes `frame` over and over to every socket in `fds` (switched to
// non-blocking) until each has taken `cap` bytes or has taken nothing for
// `quiet`: a peer that never reads, against a server that stops reading
// while its answers wait.
void SendUntilStalled(const std::vector<int>& fds, std::string_view frame, std::size_t cap,
                      std::chrono::milliseconds quiet = std::chrono::seconds(1));

// The request bytes Do sends.
std::string FormatRequest(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                          std::string_view body);

}  // namespace vesko::platform::httpd::testing

#endif  // VESKO_PLATFORM_HTTPD_TESTING_RAW_CLIENT_H_
