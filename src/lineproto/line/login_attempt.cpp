#include "lineproto/line/login_attempt.h"

namespace ferrovane::line {

std::shared_ptr<LoginAttempt> LoginAttempt::New(const base::Context& parent,
                                                std::shared_ptr<ltsm::RandomSource> random) {
  std::shared_ptr<LoginAttempt> a(new LoginAttempt());
  a->Runner = std::make_shared<gen::Runner>(std::move(random));
  auto [ctx, cancel] = base::WithCancel(parent);
  a->Context = ctx;
  a->cancel = std::move(cancel);
  // Holds the runner only, so the attempt itself may go away first. Runs at once when the
  // parent has already ended.
  a->Context.OnDone([runner = a->Runner] { runner->Close(); });
  return a;
}

LoginAttempt::~LoginAttempt() {
  Close();
}

void LoginAttempt::Close() {
  if (cancel) cancel();
  if (Runner) Runner->Close();
}

void SetLoginAttempt(Client& c, std::shared_ptr<LoginAttempt> attempt) {
  c.LoginAttempt = std::move(attempt);
}

void CloseLoginAttempt(const Client& c) {
  if (c.LoginAttempt) c.LoginAttempt->Close();
}

}  // namespace ferrovane::line
