// The read side of the account for the host: the chat list with names, pictures, unread counts
// and last messages; contact and chat names with a one-hour cache; a chat's history page by
// page; and marking a chat read. The service calls come through ReadCalls, so that the logic
// here is the same against the gateway and against a test's fake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "bridge/account/wire.h"
#include "bridge/rpc.h"
#include "lineproto/line/message.h"
#include "lineproto/line/records.h"

namespace ferrovane::bridge {

// A contact, or a group or room by its name and picture (no status message). Members in JSON
// order; picture and status message are left out when empty.
struct Contact {
  std::string Mid;
  std::string Name;
  std::string Picture;
  std::string StatusMessage;
  friend bool operator==(const Contact&, const Contact&) = default;
  Json toJson() const;
};

// One chat of the list. Members in JSON order; "unread" is always written, the others are left
// out when empty or 0 (the name is always written, empty when unknown).
struct Chat {
  std::string ID;
  std::string Kind;
  std::string Name;
  std::string Picture;
  int64_t Unread = 0;
  int64_t LastAt = 0;
  std::optional<Message> LastMessage;
  int64_t Members = 0;
  friend bool operator==(const Chat&, const Chat&) = default;
  Json toJson() const;
};

// Member counts of groups, written by name lookups and read by the chat list.
class MemberCounts {
 public:
  void set(const std::string& chatId, int64_t n);
  std::optional<int64_t> get(const std::string& chatId) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> counts_;
};

// The service calls of the read side, each made through the account's call path (one refresh
// and retry on an expired token). The fixed request values live in the implementation.
class ReadCalls {
 public:
  virtual ~ReadCalls() = default;
  virtual base::Result<line::ContactsResponse> getContacts(
      const std::vector<std::string>& mids) = 0;
  // With members, without invitees.
  virtual base::Result<line::GetChatsResponse> getChats(const std::vector<std::string>& ids) = 0;
  // A page of 100 boxes with one last message each, starting at startId (empty: the first).
  virtual base::Result<line::MessageBoxesResponse> getMessageBoxes(const std::string& startId) = 0;
  virtual base::Result<std::vector<line::Message>> recentMessages(const std::string& chatId,
                                                                  int64_t count) = 0;
  virtual base::Result<std::vector<line::Message>> previousMessages(const base::Context& ctx,
                                                                    const std::string& chatId,
                                                                    const std::string& time,
                                                                    const std::string& id,
                                                                    int64_t count) = 0;
  virtual base::Error sendChatChecked(int64_t reqSeq, const std::string& chatId,
                                      const std::string& messageId) = 0;
};

// Contact and chat names, kept for an hour. Entries never leave the map; an older entry counts as
// missing and is replaced when fetched again.
class ContactCache {
 public:
  static constexpr base::Duration kLifetime = std::chrono::hours(1);
  static constexpr size_t kBatch = 100;

  ContactCache(const base::Clock& clock, MemberCounts& counts) : clock_(clock), counts_(counts) {}

  void put(const std::string& mid, const std::string& name, const std::string& picture,
           const std::string& statusMessage);
  // The ids that resolve, from the cache or from the service in batches of 100: users through
  // the contacts call, groups and rooms through the chats call. Never fails: a failing batch is
  // logged and its ids stay unresolved.
  std::map<std::string, Contact> lookup(const std::vector<std::string>& ids, ReadCalls& calls,
                                        const LogFunc& log);

 private:
  struct Entry {
    Contact contact;
    base::MonoTime stored;
  };
  const base::Clock& clock_;
  MemberCounts& counts_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// What the read side needs of its account besides the calls.
struct ReadSide {
  ReadCalls& calls;
  ContactCache& contacts;
  MemberCounts& members;
  // Conversion for the host, opening sealed messages.
  std::function<Wired(const line::Message&)> wire;
  // A request sequence number that is not remembered for echo detection.
  std::function<int64_t()> untrackedReqSeq;
  LogFunc log;

  // At most this many chats, from at most kMaxPages pages (one more when the service repeats
  // each page's start box, so that the same chats come through).
  static constexpr size_t kMaxChats = 1000;
  static constexpr int kMaxPages = 10;

  base::Result<std::vector<Chat>> ListChats();
  // The page before the anchor (beforeId empty: the newest), oldest first, the anchor left out.
  base::Result<std::vector<Message>> Messages(const base::Context& ctx, const std::string& chatId,
                                              const std::string& beforeId, int64_t beforeAt,
                                              int64_t limit);
  base::Error MarkRead(const std::string& chatId, const std::string& messageId);
};

// The count asked of the service for a history page: 1 to 100.
int64_t historyCount(int64_t limit);

Json toJson(const std::vector<Chat>& chats);
Json toJson(const std::vector<Message>& messages);
// In the order of the ids.
Json toJson(const std::map<std::string, Contact>& contacts);

}  // namespace ferrovane::bridge
