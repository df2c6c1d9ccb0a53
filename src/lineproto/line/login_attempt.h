// The state every login in progress carries: its own key runner (which holds the login key) and
// a cancellable context that bounds every call of the attempt. The runner is closed whenever the
// context ends, so the login key never outlives the attempt.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "lineproto/gen/runner.h"
#include "lineproto/line/client.h"

namespace ferrovane::line {

class LoginAttempt {
 public:
  // A new attempt whose context derives from parent, with a fresh runner (no keys, next handle
  // 1). random: the runner's random source (OpenSSL's when null).
  static std::shared_ptr<LoginAttempt> New(const base::Context& parent,
                                           std::shared_ptr<ltsm::RandomSource> random = nullptr);
  ~LoginAttempt();
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;

  // Ends the context, then closes the runner. Repeatable, from any thread.
  void Close();

  std::shared_ptr<gen::Runner> Runner;
  base::Context Context;
  std::string QRNonce;  // empty for a password login

 private:
  LoginAttempt() = default;
  base::CancelFunc cancel;
};

// Makes the attempt the client's: its context becomes the default context of the client's calls
// (the same as assigning the field).
void SetLoginAttempt(Client& c, std::shared_ptr<LoginAttempt> attempt);

// Closes the client's attempt, if it has one (the attempt stays attached, refusing all work).
void CloseLoginAttempt(const Client& c);

}  // namespace ferrovane::line
