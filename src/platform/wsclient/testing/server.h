// A small WebSocket server on 127.0.0.1 for tests of code that talks to a
// WebSocket peer. Each connection is served on a thread of its own by the
// test's handler, which reads and writes messages one at a time.
#ifndef VESKO_PLATFORM_WSCLIENT_TESTING_SERVER_H_
#define VESKO_PLATFORM_WSCLIENT_TESTING_SERVER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesko::platform::wsclient::testing {

// One accepted connection, as the handler sees it.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // The request target of the opening handshake ("/session").
  virtual const std::string& target() const = 0;
  // The next message, or nothing when the connection has ended.
  virtual std::optional<std::string> Read() = 0;
  // Sends one text message; false when the connection has ended.
  virtual bool Write(std::string_view text) = 0;
  // A normal close handshake.
  virtual void Close() = 0;
  // Drops the TCP connection without a close frame.
  virtual void Abort() = 0;
};

class Server {
 public:
  using Handler = std::function<void(ServerConn&)>;
  // Looks at each request before the upgrade, given its method, target and
  // whether it asks for an upgrade: a whole raw HTTP response to send
  // instead (the connection then closes), or nothing to go on as usual (an
  // upgrade is accepted, any other request dropped). For peers that serve
  // plain HTTP on the same port, or that decline an upgrade.
  using PlainHandler =
      std::function<std::optional<std::string>(const std::string& method, const std::string& target, bool upgrade)>;
  explicit Server(Handler handler, PlainHandler plain = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:<port>" + path
  std::string URL(std::string_view path = "/") const;
  // Stops accepting, ends the open connections and waits for their handlers.
  void Stop();

 private:
  void AcceptLoop();

  Handler handler_;
  PlainHandler plain_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
  bool stopped_ = false;
};

}  // namespace vesko::platform::wsclient::testing

#endif  // VESKO_PLATFORM_WSCLIENT_TESTING_SERVER_H_
