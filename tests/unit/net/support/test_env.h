// Test environment for the HTTP engine and the gateway transport: a throw-away CA, the node:http2
// test server on loopback, and real proxy servers (microsocks, tinyproxy) started on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "net/engine.h"

namespace ferrovane::nettest {

// A throw-away CA and a server certificate for localhost, 127.0.0.1 and kProxyOnlyHost.
struct Certs {
  std::string dir;
  std::string ca;  // PEM of the CA, the trust anchor to pass
  std::string key;
  std::string cert;
};
const Certs& TestCerts();

// A host name that only the SOCKS proxy started with a private hosts file can resolve.
inline constexpr const char* kProxyOnlyHost = "gateway.ferrovane-test.invalid";

// A child process with pipes on its standard input and output. Killed (by its pid) when dropped.
class Child {
 public:
  // argv[0] is looked up on PATH. With hosts_file, the child runs in a mount namespace of its
  // own where that file replaces /etc/hosts.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::string& hosts_file = "");
  ~Child();
  bool WriteLine(const std::string& line);
  // One line of output without its newline; empty on end or after `limit`.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// The node:http2 test server (tests/unit/net/h2server.js), started once per test process.
class TestServer {
 public:
  static TestServer& Get();
  int port() const { return port_; }
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const;
  // Sends one command and returns its answer.
  nlohmann::json Cmd(const nlohmann::json& cmd);
  // Queues one reply for the next request on path.
  void Reply(const std::string& path, int status, const std::string& body,
             const nlohmann::json& headers = nlohmann::json::object(), int delay_ms = 0);
  // The requests seen since the last call.
  nlohmann::json Log();
  int Connections();

 private:
  std::mutex mu_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A plain-TCP HTTP/1.1 server on loopback that answers every request with the same raw bytes and
// then closes the connection: for responses that no well-behaved server sends.
class RawHTTPServer {
 public:
  explicit RawHTTPServer(std::string response);
  ~RawHTTPServer();
  RawHTTPServer(const RawHTTPServer&) = delete;
  RawHTTPServer& operator=(const RawHTTPServer&) = delete;
  std::string URL(const std::string& path) const;

 private:
  void Serve();
  std::string response_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written to on destruction
  int port_ = 0;
  std::thread thread_;
};

int FreePort();
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A proxy server process on loopback.
struct Proxy {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string dir;
};
// microsocks with user-name/password authentication; with hosts_file it resolves names from it.
std::unique_ptr<Proxy> StartSocks5(const std::string& user, const std::string& password,
                                   const std::string& hosts_file = "");
// tinyproxy with basic authorisation.
std::unique_ptr<Proxy> StartHTTPProxy(const std::string& user, const std::string& password);
// Whether the machine lets a child run with a private /etc/hosts (mount namespaces).
bool CanOverrideHosts();

// Sanitizer builds run many times slower; CPU limits of the timing tests scale by this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr double kSanitizerSlowdown = 10;
#else
inline constexpr double kSanitizerSlowdown = 1;
#endif

// CPU time (user + system) of this process so far.
double ProcessCPUSeconds();

// An engine trusting the test CA.
std::shared_ptr<net::Engine> NewTestEngine(net::EngineOptions opt = {});

std::string Base64(const std::string& bytes);
std::string FromBase64(const std::string& text);

}  // namespace ferrovane::nettest
