// The running account as the bridge sees it. The account runtime implements this interface; the
// bridge starts, supervises and stops it and routes the account methods to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "bridge/rpc.h"

namespace ferrovane::bridge {

// The account as shown to the host ("account" in StateInfo); members in this order.
struct AccountInfo {
  std::string Mid;
  std::string Name;
  std::string UserID;
  std::string StatusMessage;
  std::string Picture;
  std::string Email;

  Json toJson() const;
  bool operator==(const AccountInfo&) const = default;
};

struct MediaFile {
  std::string Mime;
  std::string Path;
};

class Account {
 public:
  virtual ~Account() = default;

  // The service profile with the stored e-mail added.
  virtual base::Result<AccountInfo> Profile(const base::Context& ctx) = 0;
  // Whether the service has ended this session. Called under the bridge's lock: must not block.
  virtual bool isLoggedOut() const = 0;
  // Called after the account's context was cancelled: frees the account's key material (once the
  // push listener has returned) and makes sure that no notification or revision of the listener
  // follows it; its tasks end through their cancelled context.
  virtual void close() = 0;

  // The start-up task's steps once the profile is known.
  virtual void seedRev(const base::Context& ctx) = 0;
  virtual void refreshLoop(const base::Context& ctx) = 0;
  virtual void health(const base::Context& ctx) = 0;
  virtual void listen(const base::Context& ctx) = 0;

  // The account methods. Results are the host's JSON records.
  virtual base::Result<Json> ListChats() = 0;
  virtual base::Result<Json> Messages(const base::Context& ctx, const std::string& chatId,
                                      const std::string& beforeId, int64_t beforeAt,
                                      int64_t limit) = 0;
  virtual base::Result<Json> SendText(const std::string& chatId, const std::string& text,
                                      const std::string& replyTo) = 0;
  virtual base::Result<Json> SendImage(const std::string& chatId, const std::string& path) = 0;
  virtual base::Result<Json> SendFile(const std::string& chatId, const std::string& path,
                                      const std::string& name) = 0;
  virtual base::Error MarkRead(const std::string& chatId, const std::string& messageId) = 0;
  virtual base::Result<MediaFile> FetchMedia(const base::Context& ctx, const std::string& chatId,
                                             const std::string& messageId) = 0;
  // The cached picture's path, empty when there is none.
  virtual base::Result<std::string> Avatar(const base::Context& ctx, const std::string& mid) = 0;
  virtual base::Result<std::string> Sticker(const base::Context& ctx,
                                            const std::string& stickerId) = 0;
  // The contacts found among mids (a JSON list, in no particular order).
  virtual base::Result<Json> lookupContacts(const std::vector<std::string>& mids) = 0;
  // Clears the last refresh time and refreshes the access token now.
  virtual base::Error refreshNow(const std::string& accessToken) = 0;
  // The service's logout call for this session, made through the account's call path.
  virtual base::Error Logout(const base::Context& ctx) = 0;
};

}  // namespace ferrovane::bridge
