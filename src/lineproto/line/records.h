// The records of the Talk service calls: the own profile, contacts, chats and message boxes, with
// their decoders from the generic reply structs. Missing fields and fields of unexpected types read
// as zero values; decoders never fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lineproto/line/message.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::line {

// The account's own profile ("getProfile").
struct Profile {
  std::string Mid;                                                  // 1
  std::string UserID;                                               // 3
  std::string RegionCode;                                           // 12
  std::string DisplayName;                                          // 20
  std::string StatusMessage;                                        // 24
  bool AllowSearchByUserID = false;                                 // 31
  bool AllowSearchByEmail = false;                                  // 32
  std::string PicturePath;                                          // 33
  std::map<std::string, std::string> StatusMessageContentMetadata;  // 36
  bool NFTProfile = false;                                          // 38
  std::string ProfileID;                                            // 40
  int32_t ProfileType = 0;                                          // 41
  std::string CreatedTimeMillis;                                    // 42, empty when 0
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Contact {
  std::string Mid;                    // 1
  std::string DisplayName;            // 22
  std::string DisplayNameOverridden;  // 27
  std::string StatusMessage;          // 26
  std::string PicturePath;            // 37

  // The name the user gave the contact, else the contact's own.
  const std::string& EffectiveDisplayName() const {
    return DisplayNameOverridden.empty() ? DisplayName : DisplayNameOverridden;
  }
  friend bool operator==(const Contact&, const Contact&) = default;
};

struct ContactWrapper {
  line::Contact Contact;
  friend bool operator==(const ContactWrapper&, const ContactWrapper&) = default;
};

struct ContactsResponse {
  std::map<std::string, ContactWrapper> Contacts;  // by the mid the reply filed it under
};

// A set of mids.
using FlexibleMidMap = std::set<std::string>;

struct GroupExtra {
  std::string CreatorMid;          // 1
  bool PreventedByTicket = false;  // 2
  std::string InvitationTicket;    // 3
  FlexibleMidMap MemberMids;       // 4: the map's keys
  FlexibleMidMap InviteeMids;      // 5
  bool AddFriendDisabled = false;  // 6
  bool TicketDisabled = false;     // 7
  bool AutoName = false;           // 8
  FlexibleMidMap PreventedMids;    // not filled
  friend bool operator==(const GroupExtra&, const GroupExtra&) = default;
};

struct PeerExtra {
  friend bool operator==(const PeerExtra&, const PeerExtra&) = default;
};

struct ChatExtra {
  std::optional<line::GroupExtra> GroupExtra;  // extra field 1 when it is a struct
  std::optional<line::PeerExtra> PeerExtra;    // present when extra field 2 is there at all
  friend bool operator==(const ChatExtra&, const ChatExtra&) = default;
};

struct Chat {
  int32_t Type = 0;                   // 1
  std::string ChatMid;                // 2
  std::string CreatedTime;            // 3, decimal
  bool NotificationDisabled = false;  // 4
  std::string FavoriteTimestamp;      // 5, decimal
  std::string ChatName;               // 6
  std::string PicturePath;            // 7
  ChatExtra Extra;                    // 8
  friend bool operator==(const Chat&, const Chat&) = default;
};

struct GetChatsResponse {
  std::vector<Chat> Chats;
};

struct MessageIDWrapper {
  std::string DeliveredTime;  // 1, decimal
  std::string MessageID;      // 2, decimal
  friend bool operator==(const MessageIDWrapper&, const MessageIDWrapper&) = default;
};

// One chat's summary in the chat list.
struct MessageBox {
  std::string ID;                                          // 1, the chat id
  int32_t MidType = 0;                                     // 2
  std::optional<MessageIDWrapper> LastDeliveredMessageID;  // 4
  std::string LastSeenMessageID;                           // 5, empty when 0
  std::string UnreadCount;                                 // 6, decimal
  std::vector<Message> LastMessages;                       // 7
  friend bool operator==(const MessageBox&, const MessageBox&) = default;
};

struct MessageBoxesResponse {
  std::vector<MessageBox> MessageBoxes;
  bool HasNext = false;
};

Profile decodeProfile(const thrift::Struct& s);
Contact decodeContact(const thrift::Struct& s);
Chat decodeChat(const thrift::Struct& s);
MessageBox decodeMessageBox(const thrift::Struct& s);
// Struct items decoded in order; other items skipped.
std::vector<Message> decodeMessageList(const thrift::ValueList& items);

// The reply readers of the list and map calls (the success struct, field 0 of the reply).
ContactsResponse decodeContactsResponse(const thrift::Struct* result);
GetChatsResponse decodeGetChatsResponse(const thrift::Struct* result);
MessageBoxesResponse decodeMessageBoxesResponse(const thrift::Struct* result);

}  // namespace ferrovane::line
