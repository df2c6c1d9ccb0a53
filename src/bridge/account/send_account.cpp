// The account's sending path: its manager, its call path and its bookkeeping behind a Sender.
#include "bridge/account/account.h"
#include "bridge/account/send.h"
#include "lineproto/gen/runner.h"

namespace ferrovane::bridge {

using BaseError = base::Error;
using base::Result;

// Dereferences manager(), so the caller must check it first. The callbacks hold a bare `this`, so
// the result must not outlive the account; me() and hasKeys() are read once here and do not follow
// later changes.
Sender LineAccount::sender() {
  Sender s{KeyGlue{*manager(),
                   [this](const std::function<BaseError(line::Client&)>& fn) { return call(fn); },
                   registrations.get(), life},
           SealSession{me(), hasKeys()}, &clock(), [this](bool track) { return nextReqSeq(track); },
           [this](const std::string& id) { return firstSeen(id); }};
  return s;
}

Result<Json> LineAccount::SendText(const std::string& chatId, const std::string& text,
                                   const std::string& replyTo) {
  if (!manager()) return gen::kErrRunnerClosed;
  // A failed send returns its error here, before any JSON is built.
  FV_ASSIGN_OR_RETURN(Message sent, sender().SendText(chatId, text, replyTo));
  return sent.toJson();
}

}  // namespace ferrovane::bridge
