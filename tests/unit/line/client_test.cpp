// callThrift against the node:http2 test server over HTTPS with a throw-away CA.
#include "lineproto/line/client.h"

#include <gtest/gtest.h>

#include <future>

#include "lineproto/thrift/binary.h"
#include "lineproto/thrift/compact.h"
#include "test_env.h"

namespace ferrovane::line {
namespace {

using nettest::TestServer;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;
using namespace std::chrono_literals;

std::string CompactReply(const FieldList& result, uint8_t type = thrift::kMessageReply) {
  auto r = thrift::writeCompactMessage("m", type, 0, result);
  EXPECT_TRUE(r.ok());
  return *r;
}

std::string BinaryReply(const FieldList& result) {
  auto r = thrift::WriteBinaryCall("m", 0, result);
  EXPECT_TRUE(r.ok());
  std::string bytes = *r;
  bytes[3] = 2;  // REPLY
  return bytes;
}

FieldList Exception(int32_t code, std::string reason) {
  thrift::Map params{Type::kString, Type::kString, {{std::string("k"), std::string("v")}}};
  return {Field{1, Type::kStruct,
                FieldList{Field{1, Type::kI32, code}, Field{2, Type::kString, std::move(reason)},
                          Field{3, Type::kMap, params}}}};
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &TestServer::Get();
    server_->Log();
    engine_ = nettest::NewTestEngine();
    client_.BaseURL = "https://127.0.0.1:" + std::to_string(server_->port());
    client_.HTTPClient = net::Client(engine_, 30s);
    client_.AccessToken = "tok-123";
  }

  nlohmann::json OnlyRequest() {
    auto log = server_->Log();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? nlohmann::json::object() : log[0];
  }

  static std::vector<std::pair<std::string, std::string>> Headers(const nlohmann::json& req) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& h : req["headers"]) {
      std::string name = h[0];
      if (name[0] != ':') out.emplace_back(name, h[1]);
    }
    return out;
  }

  TestServer* server_ = nullptr;
  std::shared_ptr<net::Engine> engine_;
  Client client_;
};

TEST_F(GatewayTest, RequestLineHeadersAndBodyForBothProtocols) {
  FieldList args{Field{1, Type::kString, std::string("chat")}, Field{2, Type::kI32, int32_t(7)}};
  struct Case {
    ThriftProtocol protocol;
    std::string reply;
    std::string want_body;
  } cases[] = {
      {4, CompactReply({Field{0, Type::kI32, int32_t(42)}}),
       *thrift::WriteCompactCall("getX", args)},
      {3, BinaryReply({Field{0, Type::kI32, int32_t(42)}}),
       *thrift::WriteBinaryCall("getX", 0, args)},
  };
  for (const Case& c : cases) {
    server_->Reply("/S5", 200, c.reply);
    base::Context ctx;
    auto r = client_.callThrift(ctx, "/S5", c.protocol, "getX", args, {}, 0s);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->I32(0), 42);
    auto req = OnlyRequest();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/S5");
    EXPECT_EQ(req["httpVersion"], "2.0");
    EXPECT_EQ(nettest::FromBase64(req["body"]), c.want_body) << c.protocol;
    std::vector<std::pair<std::string, std::string>> want = {
        {"user-agent", "Line/26.6.2"},
        {"x-line-application", "ANDROIDSECONDARY\t26.6.2\tAndroid OS\t16"},
        {"content-type", "application/x-thrift"},
        {"accept", "application/x-thrift"},
        {"x-lal", "en_US"},
        {"x-lpv", "1"},
        {"x-lhm", "POST"},
        {"x-line-access", "tok-123"},
        {"content-length", std::to_string(c.want_body.size())},
    };
    EXPECT_EQ(Headers(req), want);
  }
}

TEST_F(GatewayTest, ResultsAndDeclaredExceptions) {
  base::Context ctx;
  server_->Reply("/S4", 200, CompactReply({}));
  auto empty = client_.callTalk(ctx, "noResult", {});
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string path;
    const char* service;
  } talk[] = {{"/S4", "TalkException"},
              {"/CH4", "ChannelException"},
              {"/TSHOP4", "ShopException"},
              {"/AS4", "TalkException"}};
  for (const Case& c : talk) {
    server_->Reply(c.path, 200, CompactReply(Exception(5, "not found")));
    auto r = client_.callThrift(ctx, c.path, 4, "getY", {}, {}, 0s);
    ASSERT_FALSE(r.ok());
    const auto* te = base::As<TalkExceptionError>(r.error());
    ASSERT_NE(te, nullptr) << r.error().Text();
    EXPECT_EQ(te->Service, c.service);
    EXPECT_EQ(te->Method, "getY");
    EXPECT_EQ(te->Code, 5);
    EXPECT_EQ(te->Reason, "not found");
    EXPECT_EQ(te->ParameterMap, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(r.error().Text(), std::string("LINE getY ") + c.service + " failed: " + c.service +
                                    " code 5: not found");
    EXPECT_EQ(ClassifyCode(r.error()), "NOT_FOUND");
  }
  // A result in field 0 wins over field 1.
  FieldList both = Exception(1, "x");
  both.insert(both.begin(), Field{0, Type::kBool, true});
  server_->Reply("/S4", 200, CompactReply(both));
  EXPECT_TRUE(client_.callTalk(ctx, "m", {}).ok());

  for (const char* path : {"/acct/lgn/sq/v1", "/acct/lp/lgn/sq/v1"}) {
    server_->Reply(path, 200, CompactReply(Exception(3, "scan again")));
    auto r = client_.callThrift(ctx, path, 4, "checkQr", {}, {}, 0s);
    ASSERT_FALSE(r.ok());
    const auto* q = base::As<QRError>(r.error());
    ASSERT_NE(q, nullptr) << r.error().Text();
    EXPECT_EQ(q->HTTPStatus, 400);
    EXPECT_EQ(q->Code, 10051);
    EXPECT_EQ(q->Name, "SecondaryQrCodeException");
    EXPECT_EQ(q->ExceptionCode, 3);
    EXPECT_EQ(q->AlertMessage, "scan again");
    EXPECT_EQ(q->poll, std::string(path) == "/acct/lp/lgn/sq/v1");
  }

  FieldList refresh{
      Field{1, Type::kStruct,
            FieldList{Field{1, Type::kI32, int32_t(1000)}, Field{2, Type::kI64, int64_t(9)}}}};
  server_->Reply("/EXT/auth/tokenrefresh/v1", 200, CompactReply(refresh));
  auto r = client_.callThrift(ctx, "/EXT/auth/tokenrefresh/v1", 4, "refresh", {}, {}, 0s);
  ASSERT_FALSE(r.ok());
  const auto* re = base::As<RefreshExceptionError>(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->ErrorCode, 1000);
  EXPECT_EQ(re->ReasonCode, 9);
  EXPECT_TRUE(IsLoggedOut(r.error()));
  EXPECT_EQ(ClassifyCode(r.error()), "LOGGED_OUT");

  server_->Reply("/S4", 200, CompactReply({Field{1, Type::kString, std::string("oops")}}));
  auto odd = client_.callTalk(ctx, "weird", {});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().Text(), "LINE weird failed with unknown exception");
}

TEST_F(GatewayTest, ExceptionMessageAndUndecodableReplies) {
  base::Context ctx;
  std::string reply =
      CompactReply({Field{1, Type::kString, std::string("boom")}, Field{2, Type::kI32, int32_t(7)}},
                   thrift::kMessageException);
  server_->Reply("/S4", 200, reply);
  auto r = client_.callTalk(ctx, "sync", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "decode sync response (len=" + std::to_string(reply.size()) +
                                  "): thrift application exception (type 7): boom");
  EXPECT_NE(base::As<thrift::ApplicationException>(r.error()), nullptr);

  server_->Reply("/S4", 200, "\x82");
  auto bad = client_.callTalk(ctx, "sync", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("decode sync response (len=1): ", 0), 0u)
      << bad.error().Text();
}

TEST_F(GatewayTest, HTTPErrorsAndTheRenewedToken) {
  base::Context ctx;
  std::string body(2000, 'b');
  body.replace(0, 10, "0123456789");
  server_->Reply("/S4", 401, body);
  auto r = client_.callTalk(ctx, "m", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(HTTPStatusCode(r.error()), 401);
  EXPECT_EQ(HTTPStatusCode(base::Errorf("outer: {}", base::W(r.error()))), 401);
  EXPECT_EQ(r.error().Text(), "API error 401: " + body.substr(0, 512));
  EXPECT_TRUE(IsAuthError(r.error()));

  std::vector<std::string> seen;
  client_.OnNextAccessToken = [&](const std::string& t) { seen.push_back(t); };
  server_->Reply("/S4", 500, "down", {{"x-line-next-access", "renewed-1"}});
  auto failed = client_.callTalk(ctx, "m", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "API error 500: down");
  EXPECT_FALSE(IsAuthError(failed.error()));
  EXPECT_EQ(seen, std::vector<std::string>{"renewed-1"});
  server_->Reply("/S4", 200, CompactReply({}), {{"x-line-next-access", ""}});
  ASSERT_TRUE(client_.callTalk(ctx, "m", {}).ok());
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(GatewayTest, AuthCallsNeverSendTheToken) {
  base::Context ctx;
  server_->Reply("/api/v4p/rs", 200, CompactReply({}));
  ASSERT_TRUE(client_.callAuth(ctx, "loginV2", {}).ok());
  auto req = OnlyRequest();
  EXPECT_EQ(req["path"], "/api/v4p/rs");
  for (auto& [name, value] : Headers(req)) EXPECT_NE(name, "x-line-access");

  // Extra headers replace and remove what the identity headers set.
  server_->Reply("/acct/lgn/sq/v1", 200, CompactReply({}));
  ASSERT_TRUE(client_
                  .callThrift(ctx, "/acct/lgn/sq/v1", 4, "m", {},
                              {{"x-line-access", "qr-token"}, {"x-lal", ""}, {"X-Extra", "1"}}, 0s)
                  .ok());
  auto h = Headers(OnlyRequest());
  auto find = [&](const std::string& n) {
    for (auto& [k, v] : h)
      if (k == n) return v;
    return std::string("<absent>");
  };
  EXPECT_EQ(find("x-line-access"), "qr-token");
  EXPECT_EQ(find("x-lal"), "<absent>");
  EXPECT_EQ(find("x-extra"), "1");
}

TEST_F(GatewayTest, BaseURLAndDeviceDefaults) {
  base::Context ctx;
  client_.BaseURL += "///";
  client_.Device = DeviceProfile{};  // empty Name: the default profile
  client_.Device.AppVersion = "1.0";
  EXPECT_EQ(client_.baseURL(), "https://127.0.0.1:" + std::to_string(server_->port()));
  server_->Reply("/S4", 200, CompactReply({}));
  ASSERT_TRUE(client_.callTalk(ctx, "m", {}).ok());
  auto req = OnlyRequest();
  EXPECT_EQ(req["path"], "/S4");
  EXPECT_EQ(Headers(req)[0].second, "Line/26.6.2");
  EXPECT_EQ(Client{}.baseURL(), "https://legy.line-apps.com");
  EXPECT_EQ(DefaultDeviceProfile().ApplicationHeader(), "ANDROIDSECONDARY\t26.6.2\tAndroid OS\t16");
  EXPECT_EQ(DefaultDeviceProfile().UserAgent(), "Line/26.6.2");
  EXPECT_EQ(DefaultDeviceProfile().ModelName, "Pixel 8");
  EXPECT_EQ(DefaultDeviceProfile().AuthPath, "/api/v4p/rs");
  EXPECT_EQ(DefaultDeviceProfile().AuthProtocol, 4);
  EXPECT_EQ(DefaultDeviceProfile().PageInfoApp, "LINE_ANDROID");

  Client broken = client_;
  broken.BaseURL = "::not a url";
  auto r = broken.callTalk(ctx, "m", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("create request m: ", 0), 0u) << r.error().Text();
}

TEST_F(GatewayTest, TimeLimitsAndNetworkFailuresClassifyAsNetwork) {
  base::ManualClock clock;
  base::Context root = base::Context::Background(clock);
  auto call = std::async(std::launch::async, [&] {
    return client_.callThrift(root, "/hang", 4, "longPoll", {}, {}, 180s);
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(180s);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("request longPoll failed: Post \"", 0), 0u) << r.error().Text();
  EXPECT_EQ(ClassifyCode(r.error()), "NETWORK");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  server_->Log();
  auto pending = std::async(std::launch::async, [&, c = ctx] {
    return client_.callThrift(c, "/hang", 4, "m", {}, {}, 0s);
  });
  while (server_->Log().empty()) std::this_thread::sleep_for(2ms);
  cancel();
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled)) << cancelled.error().Text();
  EXPECT_EQ(ClassifyCode(cancelled.error()), "NETWORK");

  base::Context bg;
  Client untrusted = client_;
  untrusted.HTTPClient = net::Client(*net::Engine::New({}), 30s);
  auto tls = untrusted.callTalk(bg, "m", {});
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(ClassifyCode(tls.error()), "NETWORK") << tls.error().Text();

  Client refused = client_;
  refused.BaseURL = "https://127.0.0.1:" + std::to_string(nettest::FreePort());
  auto conn = refused.callTalk(bg, "m", {});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(ClassifyCode(conn.error()), "NETWORK") << conn.error().Text();
}

TEST_F(GatewayTest, ClientWithoutHTTPClientIsAProgrammingError) {
  // No silent private engine: it would bypass the proxy and the trust anchors.
  Client bare = client_;
  bare.HTTPClient = net::Client();
  base::Context ctx;
  auto r = bare.callTalk(ctx, "getX", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "call getX: the client has no HTTP client");
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(GatewayTest, ReplyBodiesAreCapped) {
  base::Context ctx;
  const std::string over = "/big?n=" + std::to_string(kMaxReplyBytes + 1);
  auto big = client_.callThrift(ctx, over, 4, "m", {}, {}, 0s);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(),
            "read m response: response body exceeds " + std::to_string(kMaxReplyBytes) + " bytes");
  const std::string at = "/big?n=" + std::to_string(kMaxReplyBytes);
  auto whole = client_.callThrift(ctx, at, 4, "m", {}, {}, 0s);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().Text().rfind("decode m response (len=8388608)", 0), 0u)
      << whole.error().Text();
}

TEST(ParseInt64String, Table) {
  struct {
    const char* in;
    int64_t want;
  } cases[] = {{"42", 42},
               {" -7\n", -7},
               {"+5", 5},
               {"", 0},
               {"1.5", 0},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", 0},
               {"+-1", 0},
               {"0x10", 0}};
  for (const auto& c : cases) EXPECT_EQ(parseInt64String(c.in), c.want) << c.in;
}

TEST(OBSTokenCacheTest, ExpiryOnTheClock) {
  base::ManualClock clock;
  OBSTokenCache cache(clock);
  EXPECT_FALSE(cache.get());
  cache.set("t", clock.Now() + 10s);
  EXPECT_EQ(cache.get().value_or(""), "t");
  clock.Advance(10s);
  EXPECT_FALSE(cache.get());
  cache.set("u", clock.Now() + 10s);
  cache.Invalidate();
  EXPECT_FALSE(cache.get());
  cache.set("", clock.Now() + 10s);
  EXPECT_FALSE(cache.get());
}

TEST(NewClientTest, Defaults) {
  auto engine = nettest::NewTestEngine();
  Client c = NewClient(engine, "abc");
  EXPECT_EQ(c.AccessToken, "abc");
  EXPECT_EQ(c.device().Name, "ANDROIDSECONDARY");
  EXPECT_EQ(c.HTTPClient.timeout(), 30s);
  EXPECT_EQ(c.OBSClient.timeout(), base::Duration::zero());
  // Both on the transport given: never on an engine of their own.
  EXPECT_EQ(c.HTTPClient.engine(), engine);
  EXPECT_EQ(c.OBSClient.engine(), engine);
  ASSERT_NE(c.OBSTokenCache, nullptr);
  EXPECT_TRUE(c.BaseURL.empty());
  EXPECT_FALSE(c.OnNextAccessToken);
  SetSSETransport(engine);
  EXPECT_EQ(SSEClient().engine(), engine);
  EXPECT_EQ(SSEClient().timeout(), base::Duration::zero());
}

}  // namespace
}  // namespace ferrovane::line
