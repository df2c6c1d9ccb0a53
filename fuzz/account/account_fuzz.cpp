// A logged-in account whose gateway is a loopback HTTP server in this process that answers each
// call with the next reply of the input: the opening of pushed messages with the key fetches it
// makes, the key-reply decoders, the token refresh, the history reply and the declared service
// exceptions of each path. Every notification must be valid JSON, and a refresh may change the
// stored tokens only when it succeeded.
//
// Input: byte 0 chooses the action; then replies, each a status selector byte (0: 200, else
// 500), a 2-byte big-endian length and the body, up to a reply with selector 0xFF; the rest is
// the action's argument. Calls beyond the given replies get status 500.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "../rpc/json_oracle.h"
#include "../support/fixed_keys.h"
#include "bridge/account/account.h"
#include "lineproto/line/e2ee_keys.h"
#include "lineproto/line/talk.h"
#include "net/engine.h"

using namespace ferrovane;

namespace {

struct Reply {
  int status = 200;
  std::string body;
};

// One thread per connection, keep-alive, Content-Length bodies only (what the engine sends).
class Gateway {
 public:
  Gateway() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len))
      std::abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread([this, fd] { serve(fd); }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }
  void set(std::deque<Reply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
  }

 private:
  void serve(int fd) {
    std::string in;
    char buf[16 << 10];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return (void)close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      size_t body = 0;
      std::string head = in.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (size_t at = head.find("content-length:"); at != std::string::npos)
        body = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      while (in.size() < end + 4 + body) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return (void)close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, end + 4 + body);
      Reply r{500, ""};
      {
        std::lock_guard lock(mu_);
        if (!replies_.empty()) {
          r = std::move(replies_.front());
          replies_.pop_front();
        }
      }
      std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                        " X\r\nContent-Type: application/x-thrift\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
      for (size_t off = 0; off < out.size();) {
        ssize_t n = write(fd, out.data() + off, out.size() - off);
        if (n <= 0) return (void)close(fd);
        off += static_cast<size_t>(n);
      }
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::deque<Reply> replies_;
};

struct Fixture {
  Gateway gateway;
  std::shared_ptr<net::Engine> http;
  std::shared_ptr<bridge::Store> st;
  bridge::State logged_in;

  Fixture() {
    auto engine = net::Engine::New({});
    std::string dir = (std::filesystem::temp_directory_path() / "fuzz_account_data").string();
    auto store = bridge::openStore(dir);
    if (!engine.ok() || !store.ok()) std::abort();
    http = *engine;
    st = *store;
    logged_in.Mid = fuzzing::kOwnMid;
    logged_in.AccessToken = "access";
    logged_in.RefreshToken = "refresh";
    logged_in.ExportedKeyMap = {
        {std::to_string(fuzzing::kOwnKeyID), fuzzing::MakeFixedKey(fuzzing::kOwnKeyID).exported}};
  }

  std::shared_ptr<bridge::LineAccount> account() {
    st->Modify([&](bridge::State& s) { s = logged_in; });
    bridge::AccountHost h;
    h.st = st;
    h.logger = std::make_shared<base::Logger>([](std::string_view) {}, base::SystemClock());
    h.http = http;
    h.bases.Gateway = "http://127.0.0.1:" + std::to_string(gateway.port());
    h.sendLine = [](std::string line) {
      if (!fuzz::AcceptJson(line)) std::abort();
    };
    h.notify = [](const std::string&, const bridge::Json&) {};
    auto a = bridge::LineAccount::newAccount(std::move(h));
    if (!a.ok()) std::abort();
    return *a;
  }
};

void Converted(bridge::LineAccount& a, const line::Message& m) {
  std::string out;
  a.wire(m).msg.appendJSON(out);
  if (!fuzz::AcceptJson(out)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t action = data[0];
  std::deque<Reply> replies;
  while (in.size() >= 3 && static_cast<uint8_t>(in[0]) != 0xFF && replies.size() < 8) {
    size_t len =
        (static_cast<size_t>(static_cast<uint8_t>(in[1])) << 8) | static_cast<uint8_t>(in[2]);
    len = std::min(len, in.size() - 3);
    replies.push_back({in[0] == 0 ? 200 : 500, std::string(in.substr(3, len))});
    in.remove_prefix(3 + len);
  }
  if (!in.empty() && static_cast<uint8_t>(in[0]) == 0xFF) in.remove_prefix(1);
  fx.gateway.set(std::move(replies));
  std::shared_ptr<bridge::LineAccount> a = fx.account();

  switch (action % 5) {
    case 0: {  // a pushed operation, opened with whatever keys it needs
      auto op = line::OperationFromJSON(in);
      if (op.ok()) a->onOperation(*op);
      break;
    }
    case 1: {  // the token refresh
      base::Error err = a->refreshNow("access");
      bridge::State s = fx.st->Get();
      if (err && (s.AccessToken != "access" || s.RefreshToken != "refresh")) std::abort();
      if (!err && s.AccessToken == "access") std::abort();
      break;
    }
    case 2: {  // a page of history, each message converted
      auto page = line::GetPreviousMessagesV2WithRequest(
          a->cl(), base::Context(), fuzzing::kPeerMid, "1700000000000", std::string(in), 50);
      if (page.ok()) {
        for (const line::Message& m : *page) Converted(*a, m);
      }
      break;
    }
    case 3: {  // the other key replies
      (void)line::NegotiateE2EEPublicKey(a->cl(), fuzzing::kPeerMid);
      (void)line::GetLastE2EEPublicKeys(a->cl(), fuzzing::kGroupMid);
      break;
    }
    default: {  // a declared exception on each kind of path
      static const char* const kPaths[] = {"/S4",
                                           "/CH4",
                                           "/TSHOP4",
                                           "/acct/lgn/sq/v1",
                                           "/acct/lp/lgn/sq/v1",
                                           "/EXT/auth/tokenrefresh/v1"};
      const char* path = kPaths[(in.empty() ? 0 : static_cast<uint8_t>(in[0])) % 6];
      (void)a->call([&](line::Client& c) {
        return c
            .callThrift(base::Context(), path, line::kProtocolCompact, "x", {}, {},
                        base::Duration::zero())
            .error();
      });
    }
  }
  a->close();
  return 0;
}
