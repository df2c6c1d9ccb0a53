/*
 * Starts and stops the helpers that network tests talk to, as child processes or a thread of this
 * process, and builds their addresses. Certificates come first: the node server gets the key and
 * certificate that TestCerts writes, and NewTestEngine by default trusts the CA from the same
 * folder, so both ends agree. These two are built on first use and shared by the whole process,
 * while proxies and raw servers belong to the caller. Commands to the node server are one JSON
 * line each way over the pipes of a Child. A proxy takes its port from FreePort and is handed out
 * once WaitForPort can connect.
 */
#include "test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace ferrovane::nettest {

namespace {

// Folders made by this process, removed when it exits.
std::vector<std::string>& TempDirs() {
  // Allocated with new and never deleted, so the list still exists when RemoveTempDirs runs at
  // exit, whatever the order in which statics are destroyed.
  static auto* dirs = new std::vector<std::string>();
  return *dirs;
}

void RemoveTempDirs() {
  // With an error code, a folder that cannot be removed does not throw out of the exit handler,
  // and the loop goes on with the next one.
  std::error_code ec;
  for (const std::string& d : TempDirs()) std::filesystem::remove_all(d, ec);
}

std::string MakeTempDir() {
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  char tmpl[] = "/tmp/ferrovane-net-XXXXXX";
  char* d = mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp failed");
  // The list is empty only before the first folder, so the handler is registered once.
  if (TempDirs().empty()) std::atexit(RemoveTempDirs);
  TempDirs().push_back(d);
  return d;
}

void Run(const std::string& cmd) {
  // The result is the shell's wait status, so a non-zero exit, a signal and a shell that could not
  // start all throw.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

const Certs& TestCerts() {
  // Runs on first use. If a command throws, the static stays unset and the next call starts over
  // in a new folder.
  static const Certs certs = [] {
    Certs c;
    c.dir = MakeTempDir();
    c.ca = c.dir + "/ca.pem";
    c.key = c.dir + "/server.key";
    c.cert = c.dir + "/server.pem";
    std::string d = c.dir;
    {
      // The enclosing block closes the stream, so the text is on disk before openssl reads it in
      // the third command.
      std::ofstream ext(d + "/ext.cnf");
      ext << "subjectAltName=DNS:localhost,DNS:" << kProxyOnlyHost << ",IP:127.0.0.1\n"
          << "extendedKeyUsage=serverAuth\n";
    }
    std::string q = " >/dev/null 2>&1";
    // The third command needs the CA from this one and the request from the second. -nodes leaves
    // the keys without a passphrase, so nothing stops to ask for one.
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
        "/ca.key -out " + c.ca +
        " -subj /CN=ferrovane-test-ca -days 2 -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign" +
        q);
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + c.key +
        " -out " + d + "/server.csr -subj /CN=localhost" + q);
    Run("openssl x509 -req -in " + d + "/server.csr -CA " + c.ca + " -CAkey " + d +
        "/ca.key -CAcreateserial -out " + c.cert + " -days 2 -extfile " + d + "/ext.cnf" + q);
    return c;
  }();
  return certs;
}

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv,
                                    const std::string& hosts_file) {
  std::vector<std::string> args;
  if (!hosts_file.empty()) {
    // After -c, sh takes the hosts file as $0 and the real command as "$@". Both unshare and the
    // final exec replace the process image and keep the pid, so pid_ ends up naming the real
    // program.
    args = {"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
            hosts_file};
  }
  args.insert(args.end(), argv.begin(), argv.end());
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the started program. If it inherited the write
  // end of its own input, it would not see end of file when the parent closes that pipe.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = fork();
  if (pid == 0) {
    // Lets the kernel kill the child if the parent dies without running destructors. The signal is
    // tied to the thread that forked, not to the process as a whole.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The copies made by dup2 are not close-on-exec, so these two survive execvp while the
    // original pipe ends are closed.
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execvp(cargs[0], cargs.data());
    // Reached only when execvp fails. _exit skips the exit handlers, which in this forked copy
    // would delete the parent's temporary folders.
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept the write end of the output pipe, ReadLine
  // would wait for its full limit after the child has exited.
  close(in[0]);
  close(out[1]);
  auto c = std::unique_ptr<Child>(new Child());
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  return c;
}

Child::~Child() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits 100 times 10 ms, about a second, for the child to act on SIGTERM. After that comes
    // SIGKILL with a blocking wait, so that no zombie is left.
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

bool Child::WriteLine(const std::string& line) {
  std::string s = line + "\n";
  size_t off = 0;
  while (off < s.size()) {
    // A pipe can accept part of the data, so the loop resumes at off. On false, the start of the
    // line may already have been sent.
    ssize_t n = write(in_, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Bytes after the newline stay in pending_ for the next call: "a\nb" returns a and keeps b. A
// blank line yields the same empty string as a timeout or the end of output.
std::string Child::ReadLine(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on each round, so output that trickles in without a newline cannot stretch the
    // wait past the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

TestServer& TestServer::Get() {
  static TestServer* server = [] {
    auto* s = new TestServer();
    const Certs& c = TestCerts();
    s->child_ = Child::Start(
        {"node", std::string(FERROVANE_SOURCE_DIR) + "/tests/unit/net/h2server.js", c.key, c.cert});
    if (!s->child_) throw std::runtime_error("cannot start node");
    // The first line the server prints is JSON holding its port, so reading it also waits for the
    // start.
    std::string first = s->child_->ReadLine(std::chrono::seconds(20));
    if (first.empty()) throw std::runtime_error("node test server did not start");
    s->port_ = nlohmann::json::parse(first).at("port").get<int>();
    return s;
  }();
  return *server;
}

std::string TestServer::URL(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

nlohmann::json TestServer::Cmd(const nlohmann::json& cmd) {
  // Held over both the write and the read, so that concurrent callers do not pick up each other's
  // answers.
  std::lock_guard lock(mu_);
  child_->WriteLine(cmd.dump());
  std::string line = child_->ReadLine();
  if (line.empty()) throw std::runtime_error("test server did not answer " + cmd.dump());
  return nlohmann::json::parse(line);
}

void TestServer::Reply(const std::string& path, int status, const std::string& body,
                       const nlohmann::json& headers, int delay_ms) {
  // The body goes as Base64 because dump throws on strings that are not valid UTF-8, and a body
  // may be any bytes.
  Cmd({{"cmd", "reply"},
       {"path", path},
       {"status", status},
       {"body", Base64(body)},
       {"headers", headers},
       {"delayMs", delay_ms}});
}

nlohmann::json TestServer::Log() {
  return Cmd({{"cmd", "log"}}).at("requests");
}

int TestServer::Connections() {
  return Cmd({{"cmd", "stats"}}).at("connections").get<int>();
}

RawHTTPServer::RawHTTPServer(std::string response) : response_(std::move(response)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, so the kernel picks one and getsockname reads it back. The
  // thread starts after this, since Serve uses both the socket and the wake pipe.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("raw server: cannot listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawHTTPServer::~RawHTTPServer() {
  (void)!write(wake_[1], "x", 1);
  // Serve never reads the byte written above, so the pipe stays readable and ends the inner wait
  // as well as the outer one. Joining comes before closing because the thread still uses these
  // descriptors.
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string RawHTTPServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawHTTPServer::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The request head, then the canned answer whatever it was.
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd r[2] = {{c, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A client that stays silent for 10 seconds or closes early leaves the loop with an
      // incomplete head and is still sent the answer.
      if (poll(r, 2, 10000) <= 0 || r[1].revents) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < response_.size()) {
      // MSG_NOSIGNAL makes a send to a closed connection return an error, where SIGPIPE would by
      // default end the whole test process.
      ssize_t n = send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_WR);
    close(c);
  }
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel has chosen the port by now. The socket must be closed before returning, or the
  // server started next could not bind the same port.
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt takes a new socket, because a socket's state after a failed connect is not
    // portable to reuse.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<Proxy> StartSocks5(const std::string& user, const std::string& password,
                                   const std::string& hosts_file) {
  auto p = std::make_unique<Proxy>();
  p->port = FreePort();
  p->child = Child::Start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p->port), "-u", user, "-P", password},
      hosts_file);
  // A program that is not installed fails inside the child, after Start has succeeded, so it shows
  // up here once the wait runs out. Dropping p then also stops a child that never opened its port.
  if (!p->child || !WaitForPort(p->port)) return nullptr;
  return p;
}

std::unique_ptr<Proxy> StartHTTPProxy(const std::string& user, const std::string& password) {
  auto p = std::make_unique<Proxy>();
  p->port = FreePort();
  p->dir = MakeTempDir();
  std::string conf = p->dir + "/tinyproxy.conf";
  {
    std::ofstream f(conf);
    f << "Port " << p->port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 50\n"
      << "Allow 127.0.0.1\nBasicAuth " << user << " " << password << "\n"
      << "DisableViaHeader Yes\nLogLevel Critical\nLogFile \"" << p->dir << "/log\"\n";
  }
  // -d keeps tinyproxy in the foreground, so the pid held by Child is the proxy itself.
  p->child = Child::Start({"tinyproxy", "-d", "-c", conf});
  if (!p->child || !WaitForPort(p->port)) return nullptr;
  return p;
}

bool CanOverrideHosts() {
  // Tries the real operation, since the outcome depends on kernel settings and privileges, and
  // keeps the answer for the process.
  static const bool ok = std::system("unshare --mount true >/dev/null 2>&1") == 0;
  return ok;
}

double ProcessCPUSeconds() {
  // RUSAGE_SELF covers all threads of this process but not its children, so work done by node or a
  // proxy does not count.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<net::Engine> NewTestEngine(net::EngineOptions opt) {
  if (opt.ca_file.empty()) opt.ca_file = TestCerts().ca;
  auto e = net::Engine::New(std::move(opt));
  if (!e.ok()) throw std::runtime_error("engine: " + e.error().Text());
  return *e;
}

std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 4 * 2 + 1 = 9. The returned count leaves out the NUL, so the result is
  // cut to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string FromBase64(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as zero bytes. "QQ==" decodes to 3 bytes, pad becomes 2, and
  // the single byte "A" remains.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace ferrovane::nettest
