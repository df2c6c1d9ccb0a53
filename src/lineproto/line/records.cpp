/*
 * Copies numbered fields of generic reply structs into typed records. The three response readers
 * at the end take the reply's success struct, return an empty response when it is null, and hand
 * each item to the matching record decoder. Items that are not structs are skipped, so a result
 * can be shorter than the list it came from. The field numbers are the contract with the service,
 * and changing one silently yields zero values instead of an error.
 */
#include "lineproto/line/records.h"

#include "lineproto/line/decimal_text.h"

namespace ferrovane::line {

namespace {

// Keeps the keys of a map and ignores its values.
FlexibleMidMap MidSet(const thrift::EntryList& entries) {
  FlexibleMidMap out;
  for (const thrift::MapEntry& e : entries) out.insert(thrift::AsString(e.Key));
  return out;
}

}  // namespace

Profile decodeProfile(const thrift::Struct& s) {
  Profile p;
  p.Mid = s.Str(1);
  p.UserID = s.Str(3);
  p.RegionCode = s.Str(12);
  p.DisplayName = s.Str(20);
  p.StatusMessage = s.Str(24);
  p.AllowSearchByUserID = s.Bool(31);
  p.AllowSearchByEmail = s.Bool(32);
  p.PicturePath = s.Str(33);
  p.StatusMessageContentMetadata = s.StringMap(36);
  p.NFTProfile = s.Bool(38);
  p.ProfileID = s.Str(40);
  p.ProfileType = s.I32(41);
  p.CreatedTimeMillis = text::DecimalOrEmpty(s.I64(42));
  return p;
}

Contact decodeContact(const thrift::Struct& s) {
  Contact c;
  c.Mid = s.Str(1);
  c.DisplayName = s.Str(22);
  // Kept apart from the contact's own name; EffectiveDisplayName chooses between them.
  c.DisplayNameOverridden = s.Str(27);
  c.StatusMessage = s.Str(26);
  c.PicturePath = s.Str(37);
  return c;
}

Chat decodeChat(const thrift::Struct& s) {
  Chat c;
  c.Type = s.I32(1);
  c.ChatMid = s.Str(2);
  c.CreatedTime = text::Decimal(s.I64(3));
  c.NotificationDisabled = s.Bool(4);
  c.FavoriteTimestamp = text::Decimal(s.I64(5));
  c.ChatName = s.Str(6);
  c.PicturePath = s.Str(7);
  // Both levels must be structs for GroupExtra to be set. Otherwise it stays empty, which callers
  // can tell apart from a group whose fields are all zero.
  if (const thrift::Struct* extra = s.Nested(8)) {
    if (const thrift::Struct* g = extra->Nested(1)) {
      GroupExtra ge;
      ge.CreatorMid = g->Str(1);
      ge.PreventedByTicket = g->Bool(2);
      ge.InvitationTicket = g->Str(3);
      ge.MemberMids = MidSet(g->Map(4));
      ge.InviteeMids = MidSet(g->Map(5));
      ge.AddFriendDisabled = g->Bool(6);
      ge.TicketDisabled = g->Bool(7);
      ge.AutoName = g->Bool(8);
      c.Extra.GroupExtra = std::move(ge);
    }
    // Tests presence alone, whatever the field's type, since PeerExtra has no members to fill.
    if (extra->Has(2)) c.Extra.PeerExtra = PeerExtra{};
  }
  return c;
}

MessageBox decodeMessageBox(const thrift::Struct& s) {
  MessageBox b;
  b.ID = s.Str(1);
  b.MidType = s.I32(2);
  // Without this struct the optional stays unset rather than holding a pair of zeros.
  if (const thrift::Struct* last = s.Nested(4)) {
    b.LastDeliveredMessageID =
        MessageIDWrapper{text::Decimal(last->I64(1)), text::Decimal(last->I64(2))};
  }
  // Zero means no message has been seen and becomes an empty string, whereas the unread count
  // below is written as a number.
  b.LastSeenMessageID = text::DecimalOrEmpty(s.I64(5));
  b.UnreadCount = text::Decimal(s.I64(6));
  b.LastMessages = decodeMessageList(s.List(7));
  return b;
}

std::vector<Message> decodeMessageList(const thrift::ValueList& items) {
  std::vector<Message> out;
  // An upper bound, as skipped items leave the list shorter.
  out.reserve(items.size());
  for (const thrift::Value& item : items) {
    if (const thrift::Struct* m = thrift::AsStruct(item)) out.push_back(decodeMessage(*m));
  }
  return out;
}

ContactsResponse decodeContactsResponse(const thrift::Struct* result) {
  ContactsResponse r;
  if (!result) return r;
  for (const thrift::MapEntry& e : result->Map(1)) {
    const thrift::Struct* entry = thrift::AsStruct(e.Value);
    // The contact sits one level down, in field 3 of the map's value. Entries without it are
    // dropped, so a mid that was asked for may be absent from the result.
    const thrift::Struct* contact = entry ? entry->Nested(3) : nullptr;
    if (!contact) continue;
    // Filed under the reply's key, not the contact's own Mid; if a key repeats, the later entry
    // wins.
    r.Contacts.insert_or_assign(thrift::AsString(e.Key), ContactWrapper{decodeContact(*contact)});
  }
  return r;
}

GetChatsResponse decodeGetChatsResponse(const thrift::Struct* result) {
  GetChatsResponse r;
  if (!result) return r;
  for (const thrift::Value& item : result->List(1)) {
    if (const thrift::Struct* c = thrift::AsStruct(item)) r.Chats.push_back(decodeChat(*c));
  }
  return r;
}

MessageBoxesResponse decodeMessageBoxesResponse(const thrift::Struct* result) {
  MessageBoxesResponse r;
  if (!result) return r;
  // Read apart from the items, so an empty page can still report that more follow.
  r.HasNext = result->Bool(2);
  for (const thrift::Value& item : result->List(1)) {
    if (const thrift::Struct* b = thrift::AsStruct(item))
      r.MessageBoxes.push_back(decodeMessageBox(*b));
  }
  return r;
}

}  // namespace ferrovane::line
