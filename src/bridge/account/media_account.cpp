// "media.get" of the account: the media cache over the account's history calls, its opening of
// sealed messages and object-storage downloads, each through the account's call path.
#include "bridge/account/account.h"
#include "bridge/account/media.h"
#include "lineproto/line/obs.h"
#include "lineproto/line/talk.h"

namespace ferrovane::bridge {

using base::Result;

namespace {

// fn's result through the account's call path (token renewal, the logged-out hand-over).
template <class R, class Fn>
Result<R> through(LineAccount& a, Fn&& fn) {
  std::optional<Result<R>> out;
  base::Error err = a.call([&](line::Client& c) -> base::Error {
    out.emplace(fn(c));
    return out->ok() ? base::Error{} : out->error();
  });
  if (err) return err;
  return std::move(*out);
}

}  // namespace

Result<MediaFile> LineAccount::FetchMedia(const base::Context& ctx, const std::string& chatId,
                                          const std::string& messageId) {
  using Page = std::vector<line::Message>;
  MediaCalls calls;
  calls.history.recent = [this](const std::string& chat, int64_t count) {
    return through<Page>(
        *this, [&](line::Client& c) { return line::GetRecentMessagesV2(c, chat, count); });
  };
  calls.history.previous = [this](const base::Context& c2, const std::string& chat,
                                  const std::string& time, const std::string& id, int64_t count) {
    return through<Page>(*this, [&](line::Client& c) {
      return line::GetPreviousMessagesV2WithRequest(c, c2, chat, time, id, count);
    });
  };
  calls.decrypt = [this](const line::Message& m) { return decrypt(m); };
  calls.download = [this](const base::Context& actx, const MediaObject& o,
                          const std::function<base::Error(std::string_view)>& sink) {
    bool started = false;
    return call([&](line::Client& c) -> base::Error {
      // A second run after a token renewal must not append to what the first one wrote.
      if (started) return base::Error::New("media download restarted after its body began");
      return line::DownloadOBSWithSIDOptionsTo(c, actx, o.sid, o.oid, o.talkMetaId, o.variant,
                                               o.pop, [&](std::string_view piece) {
                                                 started = true;
                                                 return sink(piece);
                                               });
    });
  };
  return media->Fetch(ctx, chatId, messageId, calls);
}

}  // namespace ferrovane::bridge
