/*
 * Exchanges a refresh token for a new access token and ends a session, both through the client's
 * Thrift calls. RefreshAccessToken unpacks the reply with decodeRefreshResult and writes the new
 * token into the client; Logout changes nothing in the client.
 */
#include "lineproto/line/tokens.h"

#include "lineproto/line/decimal_text.h"

namespace ferrovane::line {

using thrift::Field;
using thrift::FieldList;
using thrift::Type;

TokenV3IssueResult decodeRefreshResult(const thrift::Struct& s) {
  TokenV3IssueResult t;
  t.AccessToken = s.Str(1);
  t.DurationUntilRefreshSec = text::Decimal(s.I64(2));
  // Field 3 is optional: without it the retry policy keeps its default.
  if (const thrift::Struct* p = s.Nested(3)) {
    t.RefreshApiRetryPolicy = line::RefreshApiRetryPolicy{
        text::Decimal(p->I64(1)), text::Decimal(p->I64(2)), p->F64(3), p->F64(4)};
  }
  t.TokenIssueTimeEpochSec = text::Decimal(s.I64(4));
  t.RefreshToken = s.Str(5);
  return t;
}

base::Result<TokenV3IssueResult> RefreshAccessToken(Client& c, std::string_view refresh_token) {
  FieldList request{Field{1, Type::kString, std::string(refresh_token)}};
  FV_ASSIGN_OR_RETURN(thrift::Struct reply,
                      c.callThrift(c.requestContext(), kRefreshPath, kProtocolCompact, "refresh",
                                   FieldList{Field{1, Type::kStruct, std::move(request)}}, {},
                                   base::Duration::zero()));
  // Field 0 of a Thrift reply carries the return value.
  const thrift::Struct* s = reply.Nested(0);
  if (!s) return base::Error::New("refresh response missing result");
  TokenV3IssueResult t = decodeRefreshResult(*s);
  if (t.AccessToken.empty()) return base::Error::New("refresh response missing access token");
  // Stored only after both checks, so a failed refresh leaves the old token in place.
  c.AccessToken = t.AccessToken;
  return t;
}

base::Error Logout(const Client& c, const base::Context& ctx) {
  auto first =
      c.callThrift(ctx, "/AS4", kProtocolCompact, "logoutV2", {}, {}, base::Duration::zero());
  if (first.ok()) return {};
  // An auth error ends the attempt at once; other failures go on to the second call.
  if (IsAuthError(first.error())) return first.error();
  auto fallback =
      c.callThrift(ctx, "/RS4", kProtocolCompact, "logoutZ", {}, {}, base::Duration::zero());
  if (fallback.ok()) return {};
  return first.error();
}

}  // namespace ferrovane::line
