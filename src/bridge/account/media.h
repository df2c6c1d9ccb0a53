// The media of messages for the host: found in the chat's history, downloaded from object
// storage (a few attempts), checked and decrypted when it was sent encrypted, and kept in
// <data>/media as "<message id><extension>". A stored file is answered from the folder from then
// on. Every file is put in place by a rename, and the lookup never takes a temporary, so a
// reader sees a whole file or none, also after a process died mid-write.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "bridge/account.h"
#include "bridge/account/wire.h"
#include "lineproto/line/message.h"

namespace ferrovane::bridge {

// Messages per history page, and pages looked at: the 600 most recent messages of a chat.
inline constexpr int64_t kFindPageSize = 100;
inline constexpr int kFindPages = 6;
// Download attempts of one fetch, and the time limit of each.
inline constexpr int kMediaAttempts = 3;
inline constexpr base::Duration kMediaAttemptLimit = std::chrono::seconds(120);

// The extension a message's media is stored with, judged from the message and the first bytes
// of its content (at least base::kSniffLen of them when there are that many); with its dot.
std::string extFor(const line::Message& m, std::string_view head);
// The media type of a stored file, from its extension.
std::string mimeOf(std::string_view path);

// The history pages findMessage reads.
struct HistoryCalls {
  std::function<base::Result<std::vector<line::Message>>(const std::string& chatId, int64_t count)>
      recent;
  std::function<base::Result<std::vector<line::Message>>(
      const base::Context& ctx, const std::string& chatId, const std::string& time,
      const std::string& id, int64_t count)>
      previous;
};

// The message among the chat's 600 most recent; "NOT_FOUND" "message" when it is not there.
base::Result<line::Message> findMessage(const base::Context& ctx, const std::string& chatId,
                                        const std::string& messageId, const HistoryCalls& calls);

// One object to download: the store's SID and object id, the message named in "x-talk-meta"
// (empty: none), the variant (empty: none) and the "p" value.
struct MediaObject {
  std::string sid, oid, talkMetaId, variant, pop;
  friend bool operator==(const MediaObject&, const MediaObject&) = default;
};

// Where a message's object lives, and the key material it is encrypted with (empty: plain).
struct MediaSource {
  MediaObject object;
  std::string keyMaterial;
};
MediaSource mediaSourceOf(const line::Message& m, const nlohmann::json* payload);

// What fetching needs from the account.
struct MediaCalls {
  HistoryCalls history;
  // Opens a sealed message (for its "keyMaterial").
  std::function<Decrypted(const line::Message&)> decrypt;
  // One download attempt, bounded by ctx, handing the object's bytes to sink as they arrive.
  std::function<base::Error(const base::Context& ctx, const MediaObject& o,
                            const std::function<base::Error(std::string_view)>& sink)>
      download;
};

class MediaCache {
 public:
  // dir: the media folder, made (0700) when the first file is stored.
  MediaCache(std::string dir, base::Clock& clock);

  // The stored file of a message: "BAD_PARAMS" "messageId" for an id that cannot be a file
  // name of the folder; the errors of finding, downloading and decrypting otherwise, with
  // "DECRYPT_FAILED" "file HMAC mismatch" for an object that fails its check.
  base::Result<MediaFile> Fetch(const base::Context& ctx, const std::string& chatId,
                                const std::string& messageId, const MediaCalls& calls);

  // The stored file of a message id, if there is one ("" when none).
  std::string lookup(const std::string& messageId) const;

 private:
  void sweepOnce();

  std::string dir_;
  base::Clock& clock_;
  std::once_flag swept_;
};

}  // namespace ferrovane::bridge
