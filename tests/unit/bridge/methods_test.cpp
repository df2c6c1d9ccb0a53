/*
 * Calls the method table directly and checks what each method accepts, how it words a refusal and
 * what it passes on to the account. Account methods look for an account first, then decode the
 * params, then check their values, and only then reach the fake, which records the call. Tests
 * that need an account go through LogIn, which stores a session and waits for the ready stage; the
 * others run logged out. The first two tests cover the chat id rule and the text helpers that the
 * checks rest on.
 */
#include "bridge/methods.h"

#include "fixture.h"

namespace ferrovane::bridge::testing {
namespace {

using namespace std::chrono_literals;

// A valid id is one letter out of u, c and r followed by exactly 32 hex digits, with either case
// allowed in both parts. The length rows miss by one on each side, and the last letter g is just
// past the hex digits.
TEST(ChatID, Rule) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"u0123456789abcdef0123456789abcdef", true},
      {"U0123456789ABCDEF0123456789ABCDEF", true},
      {"c0123456789abcdef0123456789abcdef", true},
      {"R0123456789abcdef0123456789abcdef", true},
      {"u0123456789abcdef0123456789abcde", false},    // 31 hex digits
      {"u0123456789abcdef0123456789abcdef0", false},  // 33 hex digits
      {"x0123456789abcdef0123456789abcdef", false},
      {"u0123456789abcdef0123456789abcdeg", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validChatID(c.id), c.ok) << c.id;
}

TEST(Text, TrimSpaceAndEqualFold) {
  EXPECT_EQ(trimSpace(" \t\n a b \r\v\f"), "a b");
  // These spaces take two or three bytes each in UTF-8, so trimming has to go by character and not
  // by byte.
  EXPECT_EQ(trimSpace("\u3000\u00a0x\u2009\u0085"), "x");
  EXPECT_EQ(trimSpace("   "), "");
  // A byte that is not valid UTF-8 counts as text and stays; only the space after it goes.
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_TRUE(equalFold("Me@Example.COM", "me@example.com"));
  EXPECT_TRUE(equalFold("\xc3\x89lise@x", "\xc3\xa9lise@x"));  // É, é
  // Three bytes against one: a comparison that first required equal lengths would get this wrong.
  EXPECT_TRUE(equalFold("\xe2\x84\xaa", "k"));                 // Kelvin sign
  // One is the beginning of the other, so the comparison must also notice which side has text
  // left.
  EXPECT_FALSE(equalFold("me@example.co", "me@example.com"));
  EXPECT_FALSE(equalFold("a", "b"));
}

// The method table with an account running.
class MethodsTest : public BridgeTest {
 protected:
  void LogIn() {
    StoreSession();
    b->startAccount();
    // The account starts in a task; calls made before this stage could still be refused.
    ASSERT_FALSE(sink->WaitFor(R"("stage":"ready")").empty());
    a = LastAccount();
  }
  std::shared_ptr<FakeAccount> a;
};

TEST_F(MethodsTest, AccountMethodsNeedAnAccountBeforeParams) {
  for (const char* m :
       {"chats.list", "messages.list", "send.text", "send.image", "send.file", "read", "media.get",
        "avatar.get", "sticker.get", "contacts.get", "refresh"}) {
    // An array is the wrong type for these params, so BAD_PARAMS here would mean that they were
    // decoded before the account was looked for.
    EXPECT_EQ(CallError(m, "[1]"), "NOT_LOGGED_IN") << m;
    EXPECT_EQ(CallError(m), "NOT_LOGGED_IN") << m;
  }
}

TEST_F(MethodsTest, ParameterChecks) {
  LogIn();
  std::string chat = kChat;
  // The longest text accepted. The table sends it as it is and then with one more x, 10001 bytes,
  // which is refused.
  std::string text10k(10000, 'x');
  struct Case {
    // The wanted texts are exact because hosts see them. A fraction in an integer field is quoted
    // with its value, 1.5, while a wrong type is named by kind only. A params value of null counts
    // as no params, so contacts.get accepts it.
    std::string method, params, want;
  } cases[] = {
      {"messages.list", "", "BAD_PARAMS: chatId"},
      {"messages.list", R"({"chatId":"u1"})", "BAD_PARAMS: chatId"},
      {"messages.list", R"({"chatId":")" + chat + R"(","limit":1.5})",
       R"(BAD_PARAMS: json: cannot unmarshal number 1.5 into field "limit" of type int64)"},
      {"messages.list", R"({"chatId":7})",
       R"(BAD_PARAMS: json: cannot unmarshal number into field "chatId" of type string)"},
      {"messages.list", "[1]",
       "BAD_PARAMS: json: cannot unmarshal array into params of type object"},
      {"messages.list", R"("x")",
       "BAD_PARAMS: json: cannot unmarshal string into params of type object"},
      {"send.text", R"({"chatId":")" + chat + R"(","text":")" + text10k + R"("})", "ok"},
      {"send.text", R"({"chatId":")" + chat + R"(","text":")" + text10k + R"(x"})",
       "BAD_PARAMS: chatId and text are required"},
      {"send.text", R"({"chatId":")" + chat + R"(","text":"   "})",
       "BAD_PARAMS: chatId and text are required"},
      {"send.text", R"({"chatId":"U0123456789ABCDEF0123456789ABCDEF","text":"hi"})", "ok"},
      {"send.text", R"({"chatId":"x0123456789abcdef0123456789abcdef","text":"hi"})",
       "BAD_PARAMS: chatId and text are required"},
      {"send.text", R"({"chatId":")" + chat + R"(","text":"hi","replyTo":5})",
       R"(BAD_PARAMS: json: cannot unmarshal number into field "replyTo" of type string)"},
      {"send.image", R"({"chatId":")" + chat + R"(","path":"a.png"})",
       "BAD_PARAMS: chatId and an absolute path are required"},
      {"send.image", R"({"chatId":")" + chat + R"(","path":""})",
       "BAD_PARAMS: chatId and an absolute path are required"},
      {"send.image", R"({"chatId":")" + chat + R"(","path":"/a.png"})", "ok"},
      {"send.file", R"({"chatId":")" + chat + R"(","path":"b.pdf","name":"b"})",
       "BAD_PARAMS: chatId and an absolute path are required"},
      {"read", R"({"chatId":")" + chat + R"("})", "BAD_PARAMS: chatId and messageId are required"},
      {"read", R"({"chatId":")" + chat + R"(","messageId":"1"})", "ok"},
      {"media.get", R"({"chatId":"c1","messageId":"1"})", "BAD_PARAMS: chatId"},
      {"avatar.get", R"({"mid":[]})",
       R"(BAD_PARAMS: json: cannot unmarshal array into field "mid" of type string)"},
      {"sticker.get", R"({"stickerId":true})",
       R"(BAD_PARAMS: json: cannot unmarshal bool into field "stickerId" of type string)"},
      {"contacts.get", R"({"mids":"u1"})",
       R"(BAD_PARAMS: json: cannot unmarshal string into field "mids" of type []string)"},
      {"contacts.get", R"({"mids":[1]})",
       R"(BAD_PARAMS: json: cannot unmarshal number into field "mids[]" of type string)"},
      {"contacts.get", "null", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(CallError(c.method, c.params), c.want) << c.method;
}

TEST_F(MethodsTest, ContactsLimit) {
  LogIn();
  // Repeats one id n times, so the limit counts entries and not different ids. For n = 2 the list
  // is the id, a comma and the id again.
  auto mids = [](int n) {
    std::string s = R"({"mids":[)";
    for (int i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::string(kChat) + "\"";
    return s + "]}";
  };
  EXPECT_EQ(CallError("contacts.get", mids(500)), "ok");
  // One past the limit refuses the whole call; the list is not cut down to 500.
  EXPECT_EQ(CallError("contacts.get", mids(501)), "BAD_PARAMS: at most 500 mids");
  HandlerResult none = Call("contacts.get");
  ASSERT_TRUE(none.ok());
  // No ids give an empty list, not null and not an error.
  EXPECT_EQ(none.value()->dump(), "[]");
}

TEST_F(MethodsTest, ArgumentsReachTheAccount) {
  LogIn();
  std::string chat = kChat;
  // A limit of 0 stands for the default, which arrives as 50 below. The missing beforeId arrives
  // as an empty string, hence the two spaces in that entry.
  ASSERT_EQ(CallError("messages.list", R"({"chatId":")" + chat + R"(","limit":0})"), "ok");
  ASSERT_EQ(CallError("messages.list",
                      R"({"chatId":")" + chat + R"(","beforeId":"9","beforeAt":12,"limit":7})"),
            "ok");
  ASSERT_EQ(CallError("send.file", R"({"chatId":")" + chat + R"(","path":"/a","name":"n"})"), "ok");
  // Refresh ignores its params, so even an array passes. What it hands to the account is the
  // stored access token, token-1 from StoreSession.
  ASSERT_EQ(CallError("refresh", "[1,2]"), "ok");
  ASSERT_EQ(CallError("media.get", R"({"chatId":")" + chat + R"(","messageId":"5"})"), "ok");
  // Order counts, as the fake lists calls as they arrive. The two calls below come after this
  // check and so are not in the list.
  EXPECT_EQ(a->Calls(), (std::vector<std::string>{
                            "messages.list " + chat + "  0 50",
                            "messages.list " + chat + " 9 12 7",
                            "send.file " + chat + " /a n",
                            "refresh token-1",
                            "media.get " + chat + " 5",
                        }));
  HandlerResult media = Call("media.get", R"({"chatId":")" + chat + R"(","messageId":"5"})");
  EXPECT_EQ(media.value()->dump(), R"({"mime":"image/jpeg","path":"/data/media/x.jpg"})");
  HandlerResult sticker = Call("sticker.get", R"({"stickerId":"1"})");
  // An empty path is still a result, and the member is present.
  EXPECT_EQ(sticker.value()->dump(), R"({"path":""})");
}

TEST_F(MethodsTest, RequestContextEndsAfter180Seconds) {
  LogIn();
  a->messages = [](const base::Context& c) -> base::Result<Json> {
    // Blocks until the request's own context ends, so the deadline is the only way out.
    c.Wait();
    return base::Errorf("messages: {}", base::W(c.Err()));
  };
  std::string got;
  // The call returns only when the handler does, so it needs its own thread while this one moves
  // the clock.
  std::thread t(
      [&] { got = CallError("messages.list", R"({"chatId":")" + std::string(kChat) + "\"}"); });
  // Only once the timer exists can the advance reach it; before that the call would wait forever.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(clock.NextTimerIn(), 180s);
  clock.Advance(180s);
  t.join();
  // Outside a login a passed deadline is reported as NETWORK, where the login tests expect
  // LOGIN_EXPIRED.
  EXPECT_EQ(got, "NETWORK: messages: context deadline exceeded");
}

TEST_F(MethodsTest, MethodsWithoutAccount) {
  HandlerResult ping = Call("ping", "{\"junk\":1}");
  ASSERT_TRUE(ping.ok());
  // The whole answer is pinned, version included, so a new version has to be entered here too.
  EXPECT_EQ(ping.value()->dump(), R"({"ok":true,"version":"3.59.1-18621fbc"})");
  EXPECT_EQ(CallError("state", "[1]"), "ok");
  // Canceling with no login running is not an error, and the params are not looked at.
  EXPECT_EQ(CallError("login.cancel", "7"), "ok");
  EXPECT_EQ(CallError("logout", R"({"remote":"no"})"),
            R"(BAD_PARAMS: json: cannot unmarshal string into field "remote" of type bool)");
  // Method names are matched with their case, so this is not ping.
  EXPECT_EQ(CallError("Ping"), "UNKNOWN_METHOD: Ping");
  EXPECT_EQ(CallError("no.such"), "UNKNOWN_METHOD: no.such");
}

// Spaces alone count as no e-mail. The long rows give 255 bytes of e-mail and 257 of password; the
// next test shows that a password of 256 still passes.
TEST_F(MethodsTest, PasswordLoginChecks) {
  struct Case {
    std::string params, want;
  } cases[] = {
      {"", "BAD_PARAMS: email and password are required"},
      {R"({"email":"   ","password":"p"})", "BAD_PARAMS: email and password are required"},
      {R"({"email":")" + std::string(255, 'e') + R"(","password":"p"})",
       "BAD_PARAMS: email and password are required"},
      {R"({"email":"a@b","password":")" + std::string(257, 'p') + R"("})",
       "BAD_PARAMS: email and password are required"},
      {R"({"email":"a@b","password":""})", "BAD_PARAMS: email and password are required"},
      {R"({"email":1})",
       R"(BAD_PARAMS: json: cannot unmarshal number into field "email" of type string)"},
  };
  for (const Case& c : cases) EXPECT_EQ(CallError("login.password", c.params), c.want) << c.params;
  // The checks come before the login starts, so a refusal leaves the stage as it was.
  EXPECT_EQ(b->stateInfo().Stage, "loggedOut");
}

TEST_F(MethodsTest, PasswordLoginTrimsAndComparesStoredEmail) {
  // Differs from the e-mail sent below only in case and outer spaces, which must still count as
  // the same address.
  ASSERT_FALSE(st->Update([](State& s) { s.Email = "Me@Example.com"; }));
  Gate gate;
  passwordLogin = [&](const base::Context& c) { return gate.Wait(c); };
  std::string pw(256, 'p');
  ASSERT_EQ(
      CallError("login.password", R"({"email":"  me@example.COM ","password":")" + pw + R"("})"),
      "ok");
  // Trimmed, but with the case as typed: folding is used for the comparison only.
  EXPECT_EQ(b->pendingEmailForLogin(), "me@example.COM");
  // A refused second login leaves the pending e-mail as it was.
  EXPECT_EQ(CallError("login.password", R"({"email":"other@x","password":"p"})"), "LOGIN_BUSY");
  EXPECT_EQ(b->pendingEmailForLogin(), "me@example.COM");
  gate.Open();
  // By now the hook has returned, so its arguments are recorded and it can be replaced below.
  ASSERT_FALSE(sink->WaitFor(R"("stage":"starting")").empty());  // the login started the account
  {
    // Held for this block only: the logger takes logMu too, and stopping the account below may
    // log.
    std::lock_guard lock(logMu);
    EXPECT_EQ(passwordArgs, (std::vector<std::string>{"me@example.COM", pw, "same"}));
  }
  b->stopAccount();
  // Wiping the state removes the stored e-mail, so the next address has nothing to match and must
  // be reported as "other".
  ASSERT_FALSE(st->Update([](State& s) { s = State{}; }));
  passwordLogin = nullptr;
  // From here on the wait can match only lines written by the second login.
  sink->Clear();
  ASSERT_EQ(CallError("login.password", R"({"email":"x@y","password":"p"})"), "ok");
  ASSERT_FALSE(sink->WaitFor(R"("phase":"failed")").empty());
  std::lock_guard lock(logMu);
  EXPECT_EQ(passwordArgs[2], "other");
}

}  // namespace
}  // namespace ferrovane::bridge::testing
