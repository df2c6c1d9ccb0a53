/*
 * Turns the service's box, contact and message records into the host's chat list and history
 * pages, and encodes them as JSON. Listing gathers the message boxes page by page, resolves their
 * names through the contact cache in batches, converts each last message and sorts by latest
 * activity. A history page takes a shorter path: one service call, conversion, removal of the
 * anchor, then sorting. The cache and the member counts each have their own mutex, and a name
 * lookup fills both, so the listing reads the counts only after it.
 */
#include "bridge/account/chats.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "lineproto/line/decimal_text.h"

namespace ferrovane::bridge {

using base::Result;

namespace {

int64_t ParseOrZero(std::string_view s) {
  return line::text::ParseDecimalOrZero(s);
}

// Consecutive slices of at most n ids.
template <class Fn>
void InBatches(const std::vector<std::string>& ids, size_t n, Fn&& fn) {
  // With 250 ids and n = 100 the slices are [0,100), [100,200) and [200,250); the min keeps the
  // last one inside the vector. No ids means no call to fn. n must not be 0, or i would never
  // advance.
  for (size_t i = 0; i < ids.size(); i += n) {
    std::vector<std::string> batch(
        ids.begin() + static_cast<std::ptrdiff_t>(i),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + n)));
    fn(batch);
  }
}

}  // namespace

Json Contact::toJson() const {
  Json j = Json::object();
  j["mid"] = Mid;
  j["name"] = Name;
  if (!Picture.empty()) j["picture"] = Picture;
  if (!StatusMessage.empty()) j["statusMessage"] = StatusMessage;
  return j;
}

Json Chat::toJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["kind"] = Kind;
  j["name"] = Name;
  if (!Picture.empty()) j["picture"] = Picture;
  j["unread"] = Unread;
  if (LastAt != 0) j["lastAt"] = LastAt;
  if (LastMessage) j["lastMessage"] = LastMessage->toJson();
  if (Members != 0) j["members"] = Members;
  return j;
}

Json toJson(const std::vector<Chat>& chats) {
  Json j = Json::array();
  for (const Chat& c : chats) j.push_back(c.toJson());
  return j;
}

Json toJson(const std::vector<Message>& messages) {
  Json j = Json::array();
  for (const Message& m : messages) j.push_back(m.toJson());
  return j;
}

Json toJson(const std::map<std::string, Contact>& contacts) {
  Json j = Json::array();
  for (const auto& [id, c] : contacts) j.push_back(c.toJson());
  return j;
}

void MemberCounts::set(const std::string& chatId, int64_t n) {
  std::lock_guard lock(mu_);
  counts_[chatId] = n;
}

// An empty optional means no count was ever recorded for the chat, which differs from a recorded
// 0.
std::optional<int64_t> MemberCounts::get(const std::string& chatId) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(chatId);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

// Putting a known id replaces the whole entry and its time, so its hour starts again.
void ContactCache::put(const std::string& mid, const std::string& name, const std::string& picture,
                       const std::string& statusMessage) {
  base::MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  entries_[mid] = Entry{Contact{mid, name, picture, statusMessage}, now};
}

std::map<std::string, Contact> ContactCache::lookup(const std::vector<std::string>& ids,
                                                    ReadCalls& calls, const LogFunc& log) {
  std::map<std::string, Contact> out;
  std::vector<std::string> users, chats;
  {
    base::MonoTime now = clock_.Monotonic();
    std::lock_guard lock(mu_);
    for (const std::string& id : ids) {
      if (id.empty()) continue;
      auto it = entries_.find(id);
      // An entry exactly an hour old is already stale. It is not used as a fallback either: if
      // fetching it again fails, the id is absent from the result.
      if (it != entries_.end() && now - it->second.stored < kLifetime) {
        out[id] = it->second.contact;
        continue;
      }
      // Every id that is not a group or a room goes to the contacts call, including one of an
      // unrecognised kind.
      std::string_view kind = chatKind(id);
      (kind == "group" || kind == "room" ? chats : users).push_back(id);
    }
  }
  // The service calls run without the lock: two lookups may fetch the same id, the later put
  // wins.
  InBatches(users, kBatch, [&](const std::vector<std::string>& batch) {
    Result<line::ContactsResponse> r = calls.getContacts(batch);
    if (!r.ok()) {
      // The return leaves only this batch's lambda, so later batches still run.
      if (log) log("getContactsV2: " + r.error().Text());
      return;
    }
    for (const auto& [mid, w] : r->Contacts) {
      const line::Contact& c = w.Contact;
      put(mid, c.EffectiveDisplayName(), c.PicturePath, c.StatusMessage);
      out[mid] = Contact{mid, c.EffectiveDisplayName(), c.PicturePath, c.StatusMessage};
    }
  });
  InBatches(chats, kBatch, [&](const std::vector<std::string>& batch) {
    Result<line::GetChatsResponse> r = calls.getChats(batch);
    if (!r.ok()) {
      if (log) log("getChats: " + r.error().Text());
      return;
    }
    for (const line::Chat& c : r->Chats) {
      put(c.ChatMid, c.ChatName, c.PicturePath, "");
      out[c.ChatMid] = Contact{c.ChatMid, c.ChatName, c.PicturePath, ""};
      // Counts are refreshed only when a chat is really fetched; a name served from the cache
      // leaves the earlier count in place.
      if (c.Extra.GroupExtra) {
        counts_.set(c.ChatMid, static_cast<int64_t>(c.Extra.GroupExtra->MemberMids.size()));
      }
    }
  });
  return out;
}

Result<std::vector<Chat>> ReadSide::ListChats() {
  std::vector<line::MessageBox> boxes;
  std::set<std::string, std::less<>> listed;
  std::string start;
  int maxPages = kMaxPages;
  for (int page = 0; page < maxPages && boxes.size() < kMaxChats; ++page) {
    // An error on any page fails the whole listing, and the boxes gathered so far are dropped.
    FV_ASSIGN_OR_RETURN(line::MessageBoxesResponse r, calls.getMessageBoxes(start));
    if (r.MessageBoxes.empty()) break;
    // A service that starts each page at its start box (rather than after it) gives one chat
    // fewer per page; one more page makes up for it.
    if (!start.empty() && r.MessageBoxes.front().ID == start) maxPages = kMaxPages + 1;
    // Copied before the loop below moves the boxes, and their ids with them, out of the page.
    std::string next = r.MessageBoxes.back().ID;
    size_t added = 0;
    for (line::MessageBox& b : r.MessageBoxes) {
      if (boxes.size() >= kMaxChats) break;
      // A box without an id cannot be addressed; one seen on an earlier page is listed once.
      if (b.ID.empty() || !listed.insert(b.ID).second) continue;
      boxes.push_back(std::move(b));
      ++added;
    }
    // Nothing new: the service would only repeat itself.
    if (!r.HasNext || added == 0 || next.empty()) break;
    start = std::move(next);
  }

  std::vector<std::string> ids;
  ids.reserve(boxes.size());
  for (const line::MessageBox& b : boxes) ids.push_back(b.ID);
  // Must run before the loop below: fetching group names is also what records the member counts
  // read there.
  std::map<std::string, Contact> names = contacts.lookup(ids, calls, log);

  std::vector<Chat> out;
  out.reserve(boxes.size());
  for (const line::MessageBox& b : boxes) {
    Chat c;
    c.ID = b.ID;
    c.Kind = std::string(chatKind(b.ID));
    c.Unread = ParseOrZero(b.UnreadCount);
    if (auto it = names.find(b.ID); it != names.end()) {
      c.Name = it->second.Name;
      c.Picture = it->second.Picture;
    }
    if (std::optional<int64_t> n = members.get(b.ID)) c.Members = *n;
    if (b.LastDeliveredMessageID) c.LastAt = ParseOrZero(b.LastDeliveredMessageID->DeliveredTime);
    if (!b.LastMessages.empty()) {
      Message m = wire(b.LastMessages.back()).msg;
      m.ChatID = b.ID;
      // The later of the delivered time and the message's own time counts: 1000 and 1500 give
      // 1500. With neither, LastAt stays 0 and is left out of the JSON.
      c.LastAt = std::max(c.LastAt, m.At);
      c.LastMessage = std::move(m);
    }
    out.push_back(std::move(c));
  }
  // Newest first; chats with equal times keep the order in which the service listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Chat& a, const Chat& b) { return a.LastAt > b.LastAt; });
  return out;
}

// Clamps rather than rejects: 250 becomes 100, 50 stays 50, and 0 or a negative limit becomes 1.
int64_t historyCount(int64_t limit) {
  if (limit > 100) return 100;
  if (limit < 2) return 1;
  return limit;
}

Result<std::vector<Message>> ReadSide::Messages(const base::Context& ctx, const std::string& chatId,
                                                const std::string& beforeId, int64_t beforeAt,
                                                int64_t limit) {
  int64_t count = historyCount(limit);
  std::vector<line::Message> got;
  // beforeAt matters only together with beforeId; without an id the newest messages are fetched
  // and the time is ignored.
  if (!beforeId.empty()) {
    FV_ASSIGN_OR_RETURN(
        got, calls.previousMessages(ctx, chatId, line::text::Decimal(beforeAt), beforeId, count));
  } else {
    FV_ASSIGN_OR_RETURN(got, calls.recentMessages(chatId, count));
  }
  // The service may or may not include the anchor in the page; the host never gets it back.
  std::string_view anchor = base::TrimSpace(beforeId);
  std::vector<Message> out;
  out.reserve(got.size());
  for (const line::Message& m : got) {
    // The page can therefore be one shorter than asked: 50 messages including the anchor come back
    // as 49.
    if (!anchor.empty() && m.ID == anchor) continue;
    Message w = wire(m).msg;
    w.ChatID = chatId;
    out.push_back(std::move(w));
  }
  // Oldest first by time, whatever order the service used; equal times keep the service's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Message& a, const Message& b) { return a.At < b.At; });
  return out;
}

base::Error ReadSide::MarkRead(const std::string& chatId, const std::string& messageId) {
  return calls.sendChatChecked(untrackedReqSeq(), chatId, messageId);
}

}  // namespace ferrovane::bridge
