// Sending images and files on the account's sending path.
#include "bridge/account/account.h"
#include "bridge/account/media_send.h"
#include "lineproto/gen/runner.h"

namespace ferrovane::bridge {

using base::Result;

// A missing manager is answered with the runner's closed error before the path is looked at.
Result<Json> LineAccount::SendImage(const std::string& chatId, const std::string& path) {
  if (!manager()) return gen::kErrRunnerClosed;
  // The qualifier is needed: inside this method the bare name finds the member itself, not the
  // free function that does the work.
  FV_ASSIGN_OR_RETURN(Message sent, bridge::SendImage(sender(), chatId, path));
  return sent.toJson();
}

Result<Json> LineAccount::SendFile(const std::string& chatId, const std::string& path,
                                   const std::string& name) {
  if (!manager()) return gen::kErrRunnerClosed;
  FV_ASSIGN_OR_RETURN(Message sent, bridge::SendFile(sender(), chatId, path, name));
  return sent.toJson();
}

}  // namespace ferrovane::bridge
