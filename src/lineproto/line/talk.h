// The typed Talk service calls ("/S4") the account runtime uses: the own profile, sending a
// message, read marks, contacts, chats, the operation revision, the chat list and history.
// Calls without a context argument run under the client's request context (the login attempt's
// context during a login, otherwise one that never ends). Transport, HTTP and exception errors
// are returned unchanged, so that the predicates can classify them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "lineproto/line/client.h"
#include "lineproto/line/message.h"
#include "lineproto/line/records.h"

namespace ferrovane::line {

base::Result<Profile> GetProfileContext(const Client& c, const base::Context& ctx);

// The message as the service stored it.
base::Result<Message> SendMessage(const Client& c, int64_t req_seq, const Message& m);

base::Error SendChatChecked(const Client& c, int64_t req_seq, std::string_view chat_id,
                            std::string_view message_id);

// Contacts keyed by the mid the reply filed them under.
base::Result<ContactsResponse> GetContactsV2(const Client& c, const std::vector<std::string>& mids);

base::Result<GetChatsResponse> GetChats(const Client& c, const std::vector<std::string>& chat_mids,
                                        bool with_members, bool with_invitees);
base::Result<GetChatsResponse> GetChatsContext(const Client& c, const base::Context& ctx,
                                               const std::vector<std::string>& chat_mids,
                                               bool with_members, bool with_invitees);

base::Result<int64_t> GetLastOpRevision(const Client& c);
base::Result<int64_t> GetLastOpRevisionContext(const Client& c, const base::Context& ctx);

// Request fields: 1 start chat id (only when not empty), 3, 7 and 5 flags, 4 and 6 numbers.
base::Result<MessageBoxesResponse> GetMessageBoxes(const Client& c, std::string_view start_chat_id,
                                                   bool flag3, bool flag7, int64_t number4,
                                                   bool flag5, int64_t number6);

// Newest first, as the service returns them.
base::Result<std::vector<Message>> GetRecentMessagesV2(const Client& c, std::string_view chat_id,
                                                       int64_t count);

// Messages before (and at) the given one. delivered_time must be a plain base-10 number,
// message_id may carry white space around it; a text that does not parse sends 0.
base::Result<std::vector<Message>> GetPreviousMessagesV2WithRequest(
    const Client& c, const base::Context& ctx, std::string_view chat_id,
    std::string_view delivered_time, std::string_view message_id, int64_t count);

}  // namespace ferrovane::line
