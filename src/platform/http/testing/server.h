// A small HTTP/1.1 server on 127.0.0.1 for tests of code that makes outgoing
// requests. Each connection gets one request and one response (the response
// always closes the connection); every request is recorded.
#ifndef VESKO_PLATFORM_HTTP_TESTING_SERVER_H_
#define VESKO_PLATFORM_HTTP_TESTING_SERVER_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesko::platform::http::testing {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  // First value of the field (any letter case), or empty.
  std::string Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Send the body in chunks without a Content-Length.
  bool chunked = false;
  // When not empty, sent as it is instead of the fields above.
  std::string raw;
};

// A response with a Content-Type and a body.
ServerResponse Reply(int status, std::string_view content_type, std::string body);
// A redirect to `location`.
ServerResponse Redirect(int status, std::string_view location);

class Server {
 public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string URL(std::string_view path = "/") const;
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  std::vector<ServerRequest> Requests() const;
  // The targets of the recorded requests, in order.
  std::vector<std::string> Targets() const;
  // Stops accepting and waits for the open connections to end.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<ServerRequest> requests_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
  bool stopped_ = false;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

}  // namespace vesko::platform::http::testing

#endif  // VESKO_PLATFORM_HTTP_TESTING_SERVER_H_
