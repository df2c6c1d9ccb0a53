// The Bridge ties the host channel to the account: the stage and link the host sees, the account
// facts, the running account with the cancellation of its tasks, and the login in progress.
// Every change the host must know about goes out as a "state" notification.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/wipe.h"
#include "bridge/account.h"
#include "bridge/options.h"
#include "bridge/rpc.h"
#include "bridge/store.h"
#include "bridge/tasks.h"
#include "bridge/transport.h"

namespace ferrovane::net {
class Engine;
}  // namespace ferrovane::net

namespace ferrovane::bridge {

// One step of a login ("login" notification; "login" in StateInfo while logging in).
struct LoginInfo {
  std::string Method;
  std::string Phase;
  std::string URL;
  int64_t ExpiresAt = 0;
  std::string Pin;
  std::string Error;
  std::string Message;

  Json toJson() const;
  bool operator==(const LoginInfo&) const = default;
};

struct StateInfo {
  std::string Stage;
  std::string Detail;
  std::string Link;
  std::optional<AccountInfo> Account;
  bool E2EE = false;
  int64_t TokenExpiresAt = 0;
  bool HasCertificate = false;
  std::string Email;
  std::string LoginMethod;
  std::optional<LoginInfo> Login;
  bool Unsaved = false;  // memory holds changes that state.json does not (a save failed)
  std::string Version;

  Json toJson() const;
};

class Bridge;

// Creates the account from the stored session (the account runtime's newAccount).
using AccountFactory = std::function<base::Result<std::shared_ptr<Account>>(Bridge&)>;
// A login run to its end, the session written: success, or the failure.
using LoginFunc = std::function<base::Error(const base::Context&)>;

// The login protocols "login.qr" and "login.password" run.
struct LoginProtocols {
  std::function<base::Error(Bridge&, const base::Context&)> qr;
  // e-mail (trimmed), password (the function may wipe it once used), whether the e-mail equals
  // the stored one (ignoring case)
  std::function<base::Error(Bridge&, const base::Context&, const std::string&, base::SecretText&,
                            bool)>
      password;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  struct Deps {
    Options opt;
    std::shared_ptr<writer> out;
    std::shared_ptr<Store> st;
    TransportConfig tr;
    std::shared_ptr<base::Logger> logger;
    base::Context ctx;  // the root context
    AccountFactory newAccount;
    LoginProtocols logins;
    std::shared_ptr<net::Engine> http;  // the shared transport built from tr; none in unit tests
  };
  static std::shared_ptr<Bridge> Create(Deps deps);

  // The method table: the handler of every request.
  HandlerResult handle(const std::string& method, std::string_view params);

  StateInfo stateInfo();
  void pushState();
  void setLink(const std::string& link);
  void startAccount();
  void stopAccount();
  void onLoggedOut();
  base::Result<std::shared_ptr<Account>> current();
  void clearCaches();
  base::Error logout(bool remote);

  base::Error startLogin(const std::string& method, LoginFunc fn,
                         const std::string& pendingEmail = {});
  void setLogin(const LoginInfo& info);
  void cancelLogin();

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    logger->Logf(format, std::forward<Args>(args)...);
  }
  // A failure the bridge lives with (warn) or one that loses something (error).
  template <class... Args>
  void warnf(fmt::format_string<Args...> format, Args&&... args) {
    logger->Logf(base::LogLevel::kWarn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void errorf(fmt::format_string<Args...> format, Args&&... args) {
    logger->Logf(base::LogLevel::kError, format, std::forward<Args>(args)...);
  }

  const Options& options() const { return opt; }
  Store& store() { return *st; }
  writer& output() { return *out; }
  const TransportConfig& transport() const { return tr; }
  const std::shared_ptr<Store>& storeRef() const { return st; }
  const std::shared_ptr<base::Logger>& log() const { return logger; }
  const std::shared_ptr<net::Engine>& http() const { return http_; }
  const base::Context& rootContext() const { return ctx; }
  base::Clock& clock() const { return ctx.clock(); }
  // Tasks started by the bridge (requests, login, account start-up); shut-down waits for them.
  TaskGroup& tasks() { return tasks_; }
  std::string pendingEmailForLogin();

 private:
  explicit Bridge(Deps deps);
  void startupTask(std::shared_ptr<Account> a, base::Context actx);
  void loginTask(std::string method, LoginFunc fn, base::Context lctx, base::CancelFunc cancel,
                 uint64_t seq);
  // setLogin for the login numbered seq: the record changes only while that login is the last.
  void setLoginOf(uint64_t seq, const LoginInfo& info);
  HandlerResult handleAccount(const std::string& method, std::string_view params);

  Options opt;
  std::shared_ptr<writer> out;
  std::shared_ptr<Store> st;
  TransportConfig tr;
  std::shared_ptr<base::Logger> logger;
  base::Context ctx;
  AccountFactory newAccount;
  LoginProtocols logins;
  std::shared_ptr<net::Engine> http_;
  TaskGroup tasks_;

  std::mutex mu;  // guards every field below
  std::string stage = "loggedOut";
  std::string detail;
  std::string link = "offline";
  std::optional<AccountInfo> account;
  std::shared_ptr<Account> acct;
  base::CancelFunc acctCancel;
  std::optional<LoginInfo> login;
  base::CancelFunc loginCancel;
  std::string pendingEmail;
  uint64_t loginSeq = 0;  // numbers the accepted logins; the last one owns `login` and the stage
};

// The machine code of a failed login, and its message for the host (at most 200 bytes).
std::string loginErrorCode(const base::Context& ctx, const base::Error& err);
std::string loginMessage(const base::Error& err);

}  // namespace ferrovane::bridge
