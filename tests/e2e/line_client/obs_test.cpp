// The object-storage client against the simulator's object store: the token and its cache, both
// uploads with their headers, object information with its readiness answers, downloads with
// "x-talk-meta", variants and "p", the bounded retries on a manual clock, and the media flow call.
#include "lineproto/line/obs.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "lineproto/line/talk.h"
#include "sim_env.h"
#include "support/sim_problems.h"

namespace ferrovane::line::e2e {
namespace {

using namespace std::chrono_literals;

// Hands out the known sequence a0, a1, a2 and so on, so a test can compare an id made from random
// bytes with a literal string.
class FixedRandom final : public ltsm::RandomSource {
 public:
  base::Error Fill(uint8_t* out, size_t n) override {
    // The index starts at zero on each call, so two fills of the same length give the same bytes.
    // The cast wraps round to 00 after 96 bytes.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0xa0 + i);
    return {};
  }
};

// Leaves the buffer untouched and reports an error, which drives an upload into the branch where
// its request id cannot be made.
class FailingRandom final : public ltsm::RandomSource {
 public:
  base::Error Fill(uint8_t*, size_t) override { return base::Error::New("no entropy"); }
};

// The tests share one manual clock: it is handed to the token cache and to the contexts they build
// for downloads, so advancing it moves token expiry as well as retry waits. Requests are counted
// from the point that Mark records.
class OBS : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the fixture would go on to build a client on an unfinished sign-in.
    if (HasFatalFailure()) return;
    client = Fresh(token);
  }

  // Gives the client a new, empty token cache on the fixture's clock, so its first token cannot
  // come from an earlier fetch. The cache sits behind a shared pointer: a plain copy of the
  // returned client uses the same cache until the pointer is replaced.
  Client Fresh(const std::string& access) {
    Client c = sim().NewClient(access);
    c.OBSBaseURL = sim().info().obs;
    c.OBSTokenCache = std::make_shared<OBSTokenCache>(clock);
    return c;
  }

  // A media message of "me" to bob, as the service stored it.
  std::string SendMedia(int32_t contentType, const std::map<std::string, std::string>& meta = {}) {
    Message m;
    m.From = me;
    m.To = bob;
    m.ContentType = contentType;
    m.HasContent = true;
    m.ContentMetadata = meta;
    auto sent = SendMessage(client, 1, m);
    // A failed send is recorded without stopping the test, and the caller gets an empty id. A
    // fatal assertion is not possible here, because those need a function that returns void.
    EXPECT_TRUE(sent.ok()) << sent.error().Text();
    return sent.ok() ? sent->ID : "";
  }

  // Narrows the log to the object store, so a token fetch that happens during an upload or
  // download does not add to the expected request counts.
  json ObsRequests(int64_t after) {
    return sim().Control("requests", {{"server", "obs"}, {"since", after}});
  }
  // Call it right before the action under test; requests made while preparing messages and objects
  // then stay out of the counts.
  void Mark() { since = sim().LastRequest(); }

  // Runs fn on a thread while advancing the manual clock by each 2-second wait it reaches;
  // returns fn's result and how many waits it took.
  template <class Fn>
  auto WithWaits(Fn fn, int* waits) {
    // fn has to run on another thread: it sleeps on the manual clock, which moves only when this
    // thread advances it.
    auto fut = std::async(std::launch::async, fn);
    *waits = 0;
    // Polls in real time, one millisecond at a time, until fn has finished. The number of waits is
    // not bounded here, so callers compare it with what they expect.
    while (fut.wait_for(1ms) != std::future_status::ready) {
      // A pending timer means that fn has reached a wait. Checking its length before advancing
      // makes a changed back-off fail the test instead of being skipped over.
      if (clock.PendingTimers() > 0) {
        EXPECT_EQ(clock.NextTimerIn(), kOBSRetryWait);
        clock.Advance(kOBSRetryWait);
        ++*waits;
      }
    }
    return fut.get();
  }

  // Declared before client, so it is destroyed after the client and outlives that client's hold on
  // the token cache built on it.
  base::ManualClock clock;
  Client client;
  int64_t since = 0;
};

// Checks both sides of the expiry edge: at 59 min 29 s the cached token is still returned, and one
// second later a new one is fetched. That edge is one hour less thirty seconds.
TEST_F(OBS, TokenIsCachedForItsLifetimeLessThirtySeconds) {
  Mark();
  auto first = AcquireEncryptedAccessToken(client);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first->rfind("obs", 0), 0u);
  EXPECT_NE(*first, token);
  json req = sim().OnlyRequest("acquireEncryptedAccessToken", since);
  EXPECT_EQ(req["thrift"]["args"], json({{"2", 2}}));

  clock.Advance(59min + 29s);
  auto cached = AcquireEncryptedAccessToken(client);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, *first);
  // The count still runs from the Mark at the top, so 1 here means that the second call sent
  // nothing.
  EXPECT_EQ(sim().Requests("acquireEncryptedAccessToken", since).size(), 1u);

  clock.Advance(1s);  // 59.5 minutes: expired
  auto renewed = AcquireEncryptedAccessToken(client);
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(sim().Requests("acquireEncryptedAccessToken", since).size(), 2u);
}

// Both cases expect two fetches for two calls: neither a token with no lifetime nor a reply that
// fails to parse may be kept in the cache.
TEST_F(OBS, TokenReplies) {
  struct Case {
    const char* name;
    json settings;
    bool ok;
    int fetchesForTwoCalls;
  } cases[] = {
      {"zero lifetime is not cached", {{"tokenLifetimeSec", 0}}, true, 2},
      {"no separator", {{"tokenReply", "noSeparator"}}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSettings s(json{{"obs", c.settings}});
    // A new client for each case, so that a token cached by an earlier case cannot answer and hide
    // a fetch.
    Client fresh = Fresh(token);
    Mark();
    for (int i = 0; i < 2; ++i) {
      auto t = AcquireEncryptedAccessToken(fresh);
      EXPECT_EQ(t.ok(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(t.error().Text(), "invalid encrypted token format: missing separator");
      }
    }
    EXPECT_EQ(sim().Requests("acquireEncryptedAccessToken", since).size(),
              static_cast<size_t>(c.fetchesForTwoCalls));
  }
}

// A token fetched with one access token is not handed to a client of another: after a refresh
// the store no longer takes it, whatever the cache's expiry says.
TEST_F(OBS, CachedTokenBelongsToItsAccessToken) {
  auto first = AcquireEncryptedAccessToken(client);
  ASSERT_TRUE(first.ok());
  json other = sim().Control("issueTokens", {{"account", "me"}});
  // The copy shares the first client's cache and differs only in its access token. With a cache of
  // its own it would fetch anyway, and the test would prove nothing.
  Client next = client;
  next.AccessToken = other["accessToken"];
  Mark();
  auto second = AcquireEncryptedAccessToken(next);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(sim().Requests("acquireEncryptedAccessToken", since).size(), 1u);
}

TEST_F(OBS, PlainUploadUnderTheMessageId) {
  std::string id = SendMedia(1);
  ASSERT_FALSE(id.empty());
  // Fetched ahead of the upload so that the cached value is known; the upload must then send this
  // same token in its x-line-access header.
  auto obsToken = AcquireEncryptedAccessToken(client);
  ASSERT_TRUE(obsToken.ok());
  Mark();
  // Small on purpose: HTTP/1.1 is chosen for uploads whatever their size.
  ASSERT_EQ(UploadOBSPlain(client, "tiny image", id, "image").Text(), "");
  json reqs = ObsRequests(since);
  ASSERT_EQ(reqs.size(), 1u);
  const json& r = reqs[0];
  EXPECT_EQ(r["protocol"], "http/1.1");
  EXPECT_EQ(r["httpMethod"], "POST");
  EXPECT_EQ(r["path"], "/r/talk/m/" + id);
  EXPECT_EQ(r["status"], 201);
  EXPECT_EQ(r["headers"]["x-line-access"], *obsToken);
  EXPECT_EQ(r["headers"]["x-lal"], "en_US");
  EXPECT_EQ(r["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(r["headers"]["user-agent"], DefaultDeviceProfile().UserAgent());
  EXPECT_FALSE(r.contains("headerProblems")) << r["headerProblems"].dump();
  EXPECT_EQ(r["obs"]["params"]["type"], "image");
  EXPECT_EQ(r["obs"]["params"]["ver"], "2.0");
  json objs = sim().Control("obsObjects", {{"oid", id}, {"withData", true}});
  ASSERT_EQ(objs.size(), 1u);
  // The simulator hands the stored bytes back in Base64, so the expected text is encoded before
  // comparing.
  EXPECT_EQ(objs[0]["data"], base::Base64Encode("tiny image"));
}

// Goes through failures at different stages: the store refuses the file, no token can be had, the
// answer is too large, and the request id cannot be generated.
TEST_F(OBS, UploadFailures) {
  // The refusal depends on the name in the message's metadata, so the message has to exist with
  // its .exe name before the upload under its id.
  std::string file = SendMedia(14, {{"FILE_NAME", "run.exe"}, {"FILE_SIZE", "3"}});
  base::Error err = UploadOBSPlain(client, "MZ!", file, "file");
  EXPECT_EQ(err.Text(), "OBS upload failed (400): file type .exe does not support file upload");
  EXPECT_EQ(HTTPStatusCode(err), 400);

  Client noTalk = client;
  noTalk.AccessToken = "not-a-token";
  // The copied client would otherwise share the fixture's cache; an empty one makes sure the bad
  // access token is really tried.
  noTalk.OBSTokenCache = std::make_shared<OBSTokenCache>(clock);
  err = UploadOBSPlain(noTalk, "x", file, "file");
  EXPECT_EQ(err.Text().rfind("failed to acquire OBS token: ", 0), 0u) << err.Text();

  {
    // An answer whose body is far beyond any upload answer is refused, not held.
    ScopedFaults cleanup;
    // The status is a success, so only the size can cause the error: 1100 KiB is 1126400 bytes,
    // above the limit of 1048576.
    sim().Control("addFault", {{"server", "obs"},
                               {"method", "upload"},
                               {"status", 201},
                               {"body", std::string(1100 * 1024, 'x')},
                               {"times", 1}});
    auto big = UploadOBSWithSID(client, "abc", "emf");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().Text(), "OBS upload request failed: response body exceeds 1048576 bytes");
  }

  FailingRandom broken;
  auto r = UploadOBSWithSID(client, std::string(64, 'x'), "emf", broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to generate reqID: no entropy");
}

TEST_F(OBS, SIDUploadReturnsTheStoreAssignedId) {
  Mark();
  // Its sixteen bytes a0 to af appear in the path in order, grouped 4-2-2-2-6, with no bits
  // changed for a UUID version or variant.
  FixedRandom fixed;
  auto oid = UploadOBSWithSID(client, std::string(100, 'e'), "emf", fixed);
  ASSERT_TRUE(oid.ok()) << oid.error().Text();
  json reqs = ObsRequests(since);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/r/talk/emf/reqid-a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(reqs[0]["protocol"], "http/1.1");
  EXPECT_EQ(reqs[0]["obs"]["params"]["type"], "file");
  // The caller gets the id under which the store filed the object, not the request id in the
  // upload path. Later downloads and messages must use this one.
  EXPECT_EQ(reqs[0]["obs"]["oid"], *oid);

  // "m" uploads as an image, every other SID as a file.
  EXPECT_EQ(obsTypeFromSID("m"), "image");
  EXPECT_EQ(obsTypeFromSID("emi"), "file");

  // Stored, but the id did not come back.
  sim().Control("obsDropOidHeader", {{"times", 1}});
  auto lost = UploadOBSWithSID(client, std::string(100, 'e'), "emi");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().Text(), "OBS upload succeeded but no x-obs-oid header returned");
}

TEST_F(OBS, ObsParamsAndTalkMeta) {
  // The timestamp in milliseconds becomes the object's name, as a string: 1700000000123 turns into
  // "1700000000123". The comparison is on exact text, so key order and spacing count too.
  EXPECT_EQ(base::Base64Decode(obsParams("file", 1700000000123)).value(),
            R"({"name":"1700000000123","type":"file","ver":"2.0"})");
  auto outer = base::Base64Decode(constructTalkMeta("m1"));
  ASSERT_TRUE(outer.ok());
  json j = json::parse(*outer);
  std::string inner = base::Base64Decode(j["message"].get<std::string>()).value();
  // The length is passed explicitly because the literal contains zero bytes; without it the string
  // would end at the first one.
  EXPECT_EQ(inner,
            std::string("\x0b\x00\x04\x00\x00\x00\x02m1\x0f\x00\x1b\x0c\x00\x00\x00\x00\x00", 18));
}

// An encrypted object as a bridge sends it: uploaded under its SID, then named by a message.
TEST_F(OBS, EncryptedDownloadNamesItsMessage) {
  std::string data(3 << 20, '\0');  // beyond the engine's read window, several pieces
  // Since 31 is odd, any 256 neighbouring bytes all differ (7, 38, 69 and so on), so a piece that
  // is lost, or shifted by less than that, shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  auto oid = UploadOBSWithSID(client, data, "emf");
  ASSERT_TRUE(oid.ok()) << oid.error().Text();
  // The object is the test's own bytes, not an encrypted file: the peers cannot open it.
  testsupport::ExpectSimProblem("no key material");
  // The upload has to come first, because the message carries the id that the store assigned.
  std::string id = SendMedia(14, {{"OID", *oid}, {"SID", "emf"}, {"FILE_NAME", "a.bin"}});
  Mark();
  base::Context ctx = base::Context::Background(clock);
  auto got = DownloadOBSWithSIDOptions(client, ctx, "emf", *oid, id, "", "");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of binary data twice.
  EXPECT_TRUE(*got == data);
  json reqs = ObsRequests(since);
  // One download takes two requests, the readiness check and then the object, and both must name
  // the message in their metadata.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["obs"]["kind"], "info");
  EXPECT_EQ(reqs[0]["path"], "/r/talk/emf/" + *oid + "/object_info.obs");
  EXPECT_EQ(reqs[1]["obs"]["kind"], "download");
  for (const json& r : reqs) {
    EXPECT_EQ(r["obs"]["talkMeta"]["messageId"], id);
    EXPECT_FALSE(r.contains("problems")) << r["problems"].dump();
  }

  // Streamed: the sink sees the same bytes in pieces, and its error ends the download.
  size_t pieces = 0;
  std::string streamed;
  base::Error err =
      DownloadOBSWithSIDOptionsTo(client, ctx, "emf", *oid, id, "", "", [&](std::string_view p) {
        ++pieces;
        streamed.append(p);
        // An empty error tells the download to go on with the next piece.
        return base::Error();
      });
  EXPECT_EQ(err.Text(), "");
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(streamed == data);
  err = DownloadOBSWithSIDOptionsTo(client, ctx, "emf", *oid, id, "", "",
                                    [](std::string_view) { return base::Error::New("disk full"); });
  // The sink's error comes back with its text unchanged, so a caller can tell its own failure from
  // one of the store's.
  EXPECT_EQ(err.Text(), "disk full");
}

TEST_F(OBS, OriginalVariantFallsBackToTheObject) {
  std::string id = SendMedia(1);
  // Plain images keep an "original" variant only when the store is set to make one.
  sim().Control("settings", {{"obs", {{"plainImageOriginal", true}}}});
  // The setting matters while the object is being stored, so it is on for the upload alone. It is
  // switched off before the result is asserted, so a failed upload does not leave it on for later
  // tests.
  base::Error up = UploadOBSPlain(client, "the picture", id, "image");
  sim().Control("settings", {{"obs", {{"plainImageOriginal", false}}}});
  ASSERT_EQ(up.Text(), "");
  base::Context ctx = base::Context::Background(clock);
  // The order matters: the second pass removes the variant from the same object, and nothing puts
  // it back.
  for (bool withVariant : {true, false}) {
    SCOPED_TRACE(withVariant);
    if (!withVariant) {
      sim().Control("obsSetObject", {{"sid", "m"}, {"oid", id}, {"removeVariant", "original"}});
    }
    Mark();
    auto got = DownloadOBSWithSIDOptions(client, ctx, "m", id, "", "original", "");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "the picture");
    json reqs = ObsRequests(since);
    std::vector<std::string> paths;
    for (const json& r : reqs) paths.push_back(r["path"]);
    // Readiness is asked of the object itself, never of the variant. With the variant present two
    // requests are enough; once it is gone, a third fetches the plain object.
    std::vector<std::string> want = {"/r/talk/m/" + id + "/object_info.obs",
                                     "/r/talk/m/" + id + "/original"};
    if (!withVariant) want.push_back("/r/talk/m/" + id);
    EXPECT_EQ(paths, want);
  }
  // Another variant does not fall back.
  auto other = DownloadOBSWithSIDOptions(client, ctx, "m", id, "", "preview", "");
  // Here the 404 reaches the caller, so a missing preview is not silently replaced by the full
  // object.
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "OBS download failed (404): no variant preview");
  EXPECT_EQ(HTTPStatusCode(other.error()), 404);
}

TEST_F(OBS, PValueOnInfoAndObject) {
  std::string id = SendMedia(1);
  ASSERT_EQ(UploadOBSPlain(client, "popped", id, "image").Text(), "");
  // The space and the slash make the value change if it is not escaped properly in the query; both
  // requests must arrive with it intact.
  sim().Control("obsSetObject", {{"sid", "m"}, {"oid", id}, {"pop", "a b/c"}});
  base::Context ctx = base::Context::Background(clock);
  Mark();
  auto got = DownloadOBSWithSIDOptions(client, ctx, "m", id, "", "", "a b/c");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  json reqs = ObsRequests(since);
  ASSERT_EQ(reqs.size(), 2u);
  for (const json& r : reqs) EXPECT_EQ(r["query"]["p"], "a b/c");
  // Without the value the readiness check already fails, so the error speaks of object info and
  // not of the download.
  auto missing = DownloadOBSWithSIDOptions(client, ctx, "m", id, "", "", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "OBS object info failed (403): p does not match");
}

TEST_F(OBS, InfoAnswers) {
  std::string id = SendMedia(1);
  ASSERT_EQ(UploadOBSPlain(client, "pic", id, "image").Text(), "");
  std::string bare = SendMedia(1);  // a message whose object never came
  base::Context ctx = base::Context::Background(clock);
  std::string url = sim().info().obs + "/r/talk/m/" + id;
  auto obsToken = AcquireEncryptedAccessToken(client);
  ASSERT_TRUE(obsToken.ok());

  EXPECT_EQ(checkOBSObjectReady(client, ctx, url, *obsToken, "").Text(), "");
  // A trailing slash on the object URL must give the same result as none.
  EXPECT_EQ(checkOBSObjectReady(client, ctx, url + "/", *obsToken, "").Text(), "");
  base::Error err =
      checkOBSObjectReady(client, ctx, sim().info().obs + "/r/talk/m/" + bare, *obsToken, "");
  // Callers tell the outcomes apart by matching these error values with Is, so the test checks the
  // identity as well as the text.
  EXPECT_TRUE(base::Is(err, ErrOBSObjectNotFound)) << err.Text();
  EXPECT_EQ(err.Text(), "LINE OBS object not found");

  sim().Control("obsSetObject", {{"sid", "m"}, {"oid", id}, {"infoStatus", "deleted"}});
  err = checkOBSObjectReady(client, ctx, url, *obsToken, "");
  EXPECT_TRUE(base::Is(err, ErrOBSObjectValidation));
  EXPECT_EQ(err.Text(), "LINE OBS object validation failed: unexpected status \"deleted\"");
  sim().Control("obsSetObject", {{"sid", "m"}, {"oid", id}, {"infoStatus", ""}});

  err = checkOBSObjectReady(client, ctx, url, "", "");
  EXPECT_EQ(HTTPStatusCode(err), 401);
  EXPECT_EQ(err.Text().rfind("OBS object info failed (401): ", 0), 0u) << err.Text();
  // This cannot be parsed as a URL. Only the beginning of the message is compared, since the rest
  // gives the parser's own reason.
  err = checkOBSObjectReady(client, ctx, "::", *obsToken, "");
  EXPECT_EQ(err.Text().rfind("failed to parse OBS object URL: ", 0), 0u) << err.Text();

  // An empty SID is enough for the refusal, even though the object id is valid.
  auto none = DownloadOBSWithSIDOptions(client, ctx, "", id, "", "", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "OBS service, SID, and OID are required");
}

// Bodies that arrive with status 200 but cannot be used must all count as validation errors. A
// JSON null differs from the others: it is read as information without a status, so the complaint
// is about the status and not about the format.
TEST_F(OBS, InfoBodiesThatDoNotRead) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"not json", "LINE OBS object validation failed: invalid response: invalid JSON"},
      {"[1]",
       "LINE OBS object validation failed: invalid response: cannot read a JSON array as object "
       "information"},
      {R"({"status":5})",
       "LINE OBS object validation failed: invalid response: \"status\" is a JSON number, not a "
       "string"},
      {"null", "LINE OBS object validation failed: unexpected status \"\""},
  };
  std::string id = SendMedia(1);
  ASSERT_EQ(UploadOBSPlain(client, "pic", id, "image").Text(), "");
  auto obsToken = AcquireEncryptedAccessToken(client);
  ASSERT_TRUE(obsToken.ok());
  ScopedFaults cleanup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Removes the fault of the previous case, so that the body served is the one this case names.
    sim().Control("clearFaults");
    sim().Control("addFault",
                  {{"server", "obs"}, {"method", "info"}, {"status", 200}, {"body", c.body}});
    base::Error err = checkOBSObjectReady(client, base::Context::Background(clock),
                                          sim().info().obs + "/r/talk/m/" + id, *obsToken, "");
    EXPECT_TRUE(base::Is(err, ErrOBSObjectValidation));
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST_F(OBS, EncodingWaitsAndItsBound) {
  std::string id = SendMedia(1);
  ASSERT_EQ(UploadOBSPlain(client, "slow", id, "image").Text(), "");
  base::Context ctx = base::Context::Background(clock);
  struct Case {
    int encodeChecks;
    bool ok;
    // With 2 unfinished answers the download waits twice and the third check succeeds. With 100 it
    // gives up after five waits and six checks.
    int waits;
  } cases[] = {{2, true, 2}, {100, false, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encodeChecks);
    sim().Control("obsSetObject", {{"sid", "m"}, {"oid", id}, {"encodeChecks", c.encodeChecks}});
    // The simulator's counter for the object keeps running across cases, so only the difference
    // between before and after is meaningful.
    json before = sim().Control("obsObjects", {{"oid", id}});
    int waits = 0;
    auto got = WithWaits(
        [&] { return DownloadOBSWithSIDOptions(client, ctx, "m", id, "", "", ""); }, &waits);
    EXPECT_EQ(got.ok(), c.ok);
    EXPECT_EQ(waits, c.waits);
    json after = sim().Control("obsObjects", {{"oid", id}});
    // One check comes before the first wait and one follows each wait, hence the extra one.
    EXPECT_EQ(after[0]["infoChecks"].get<int>() - before[0]["infoChecks"].get<int>(), waits + 1);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(got.error(), ErrOBSObjectEncoding));
      EXPECT_EQ(got.error().Text(), "LINE OBS object encoding incomplete after 5 retries");
    }
  }
}

TEST_F(OBS, CancelDuringTheWait) {
  std::string id = SendMedia(1);
  ASSERT_EQ(UploadOBSPlain(client, "slow", id, "image").Text(), "");
  // Far more unfinished answers than the download has retries, so it cannot succeed before the
  // cancel comes.
  sim().Control("obsSetObject", {{"sid", "m"}, {"oid", id}, {"encodeChecks", 100}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  // The context is copied into a capture of its own because a structured binding cannot be
  // captured directly before C++20.
  auto fut = std::async(std::launch::async, [&, c = ctx] {
    return DownloadOBSWithSIDOptions(client, c, "m", id, "", "", "");
  });
  // Cancelling only once a timer is armed makes sure the download is asleep in its wait. The clock
  // is never advanced here, so nothing but the cancel can end that wait.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  auto got = fut.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "context canceled");
}

TEST_F(OBS, DownloadAnsweredWhileEncoding) {
  // Information says ready, the object itself still answers 202: the attempt counts as encoding.
  std::string id = SendMedia(1);
  ASSERT_EQ(UploadOBSPlain(client, "late", id, "image").Text(), "");
  ScopedFaults cleanup;
  // The fault applies once, so the first attempt meets the 202 and the next one gets the real
  // object after a single wait.
  sim().Control("addFault", {{"server", "obs"},
                             {"method", "download"},
                             {"status", 202},
                             {"body", "encoding"},
                             {"times", 1}});
  int waits = 0;
  base::Context ctx = base::Context::Background(clock);
  auto got = WithWaits([&] { return DownloadOBSWithSIDOptions(client, ctx, "m", id, "", "", ""); },
                       &waits);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "late");
  EXPECT_EQ(waits, 1);
}

// An error's body goes into the error text, but only its beginning: a store that answers with a
// huge body does not get it all held in memory.
TEST_F(OBS, ErrorBodiesAreCutInTheirText) {
  std::string id = SendMedia(1);
  ASSERT_EQ(UploadOBSPlain(client, "kept", id, "image").Text(), "");
  ScopedFaults cleanup;
  std::string big = std::string(300 * 1024, 'x');
  sim().Control(
      "addFault",
      {{"server", "obs"}, {"method", "download"}, {"status", 500}, {"body", big}, {"times", 1}});
  base::Context ctx = base::Context::Background(clock);
  // Called directly and not through WithWaits: a 500 must end the download at once, as a retry
  // wait on the manual clock would block here for good.
  auto got = DownloadOBSWithSIDOptions(client, ctx, "m", id, "", "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(HTTPStatusCode(got.error()), 500);
  // Of the 300 KiB body the first 64 KiB are kept, with no mark to show that it was cut.
  EXPECT_EQ(got.error().Text(), "OBS download failed (500): " + big.substr(0, 64 * 1024));
}

TEST_F(OBS, MediaMessageFlow) {
  auto flow = DetermineMediaMessageFlow(client, bob);
  ASSERT_TRUE(flow.ok()) << flow.error().Text();
  // The lifetime stays a decimal string of milliseconds, as its field name says; this one is one
  // hour.
  EXPECT_EQ(flow->CacheTTLMillis, "3600000");
  EXPECT_EQ(flow->FlowMap.size(), 4u);
  EXPECT_TRUE(flow->FlowMap.count("14"));

  sim().Control("setMediaFlow", {{"chat", bob}, {"flow", {{"1", 1}, {"14", 2}}}});
  flow = DetermineMediaMessageFlow(client, bob);
  ASSERT_TRUE(flow.ok());
  // The whole map is compared, so entries from the default answer must not linger beside the two
  // that were set.
  EXPECT_EQ(flow->FlowMap, (std::map<std::string, int64_t>{{"1", 1}, {"14", 2}}));

  // When the answer leaves its fields out the call still succeeds, with an empty map and an empty
  // lifetime. Callers therefore cannot take an entry for a content type for granted.
  sim().Control("setMediaFlow", {{"chat", bob}, {"omit", true}});
  flow = DetermineMediaMessageFlow(client, bob);
  ASSERT_TRUE(flow.ok());
  EXPECT_TRUE(flow->FlowMap.empty());
  EXPECT_EQ(flow->CacheTTLMillis, "");
  sim().Control("setMediaFlow", {{"chat", bob}});
}

}  // namespace
}  // namespace ferrovane::line::e2e
