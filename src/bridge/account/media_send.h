// Sending images and files for the host. The chat's media flow decides the road: encrypted media
// are encrypted here, uploaded under a SID (the store assigns the object id) and named by a
// message whose sealed payload carries the key; plain media go out as a message first and are
// uploaded under its id afterwards. A file type the service refuses is sent once more as a zip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/account/send.h"
#include "lineproto/line/obs.h"

namespace ferrovane::bridge {

inline constexpr int64_t kMaxImageBytes = 26214400;  // 25 MiB
inline constexpr int64_t kMaxFileBytes = 52428800;   // 50 MiB
inline constexpr int32_t kContentImage = 1;
inline constexpr int32_t kContentFile = 14;

// The whole file when it exists, is not empty and is at most limit bytes: "BAD_PARAMS" with
// "file: %v" when it cannot be looked up, "file size %d" when it is empty or too large. The
// buffer has room for the encryption's 32 trailing bytes, so that it can be encrypted in place.
base::Result<std::string> readUpload(const std::string& path, int64_t limit);

// The extension an image is announced with: the path's own, lower-cased, "jpeg" and none as "jpg".
std::string imageExtension(std::string_view path);

// A name fit to show and store: trimmed, without control characters, slashes and backslashes,
// at most 200 bytes with a short extension kept; "." and ".." become empty.
std::string cleanFileName(std::string_view name);

// A zip archive holding the bytes as one deflated entry of that name, without a modification time.
base::Result<std::string> wrapInZip(const std::string& name, std::string_view bytes);

// Whether a media message goes the encrypted road: never without keys; otherwise unless the
// chat's flow names another value than 2 for the content type (a failed flow call counts as 2).
bool encryptedFlow(bool hasKeys, const base::Result<line::MediaMessageFlowResponse>& flow,
                   int32_t contentType);

// Sends the bytes as an image (content type 1, with its extension) or a file (14) into the chat;
// the host's record of the sent message. The bytes may be encrypted in place on the way.
base::Result<Message> sendMedia(const Sender& s, std::string_view chatId, int32_t contentType,
                                const std::string& name, std::string bytes,
                                std::string_view extension);

base::Result<Message> SendImage(const Sender& s, std::string_view chatId, const std::string& path);
base::Result<Message> SendFile(const Sender& s, std::string_view chatId, const std::string& path,
                               std::string_view displayName);

}  // namespace ferrovane::bridge
