// The token calls of a device session: exchanging the refresh token for a new access token, and
// ending the session on the service's side.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "lineproto/line/client.h"
#include "lineproto/line/login_records.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::line {

inline constexpr char kRefreshPath[] = "/EXT/auth/tokenrefresh/v1";

// Runs under the client's request context. On success the client's AccessToken becomes the new
// token. A rejected refresh fails with a RefreshExceptionError (code 1000: logged out). An empty
// refresh token in the reply is passed on as empty.
base::Result<TokenV3IssueResult> RefreshAccessToken(Client& c, std::string_view refresh_token);

// The refresh reply's success struct; its numbering differs from the login replies' token set.
TokenV3IssueResult decodeRefreshResult(const thrift::Struct& s);

// "logoutV2" on "/AS4", and when that fails with anything but an auth error "logoutZ" on "/RS4".
// Fails only with the first call's error: an auth error, or when both calls failed.
base::Error Logout(const Client& c, const base::Context& ctx);

}  // namespace ferrovane::line
