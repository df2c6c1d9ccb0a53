// "avatar.get" and "sticker.get" of the account: the picture caches with the account's own ways
// of finding a picture path.
#include "bridge/account/account.h"
#include "bridge/account/pictures.h"

namespace ferrovane::bridge {

using base::Result;

Result<std::string> LineAccount::Avatar(const base::Context& ctx, const std::string& mid) {
  return pictures->Avatar(ctx, mid, [&]() -> Result<std::string> {
    if (mid == me()) {
      FV_ASSIGN_OR_RETURN(AccountInfo p, Profile(ctx));
      return p.Picture;
    }
    // Contacts, groups and rooms come from the name cache; an id it cannot resolve has none.
    FV_ASSIGN_OR_RETURN(Json found, lookupContacts({mid}));
    for (const Json& c : found) {
      if (c.is_object() && c.value("mid", "") == mid) return c.value("picture", "");
    }
    return std::string();
  });
}

Result<std::string> LineAccount::Sticker(const base::Context& ctx, const std::string& stickerId) {
  return pictures->Sticker(ctx, stickerId);
}

}  // namespace ferrovane::bridge
