// The media cache against a scripted history and object store on a manual clock: id checks
// before any call, the 600-message search, where each kind of message is downloaded from, the
// three attempts and their waits, the check and decryption into the folder, names and types,
// and that the folder never answers with a partial or unchecked file.
#include "bridge/account/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/sniff.h"
#include "bridge/errors.h"
#include "bridge/store.h"
#include "lineproto/ltsm/file_encryption.h"
#include "support/files.h"

namespace ferrovane::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Entries;
using testsupport::Mode;

// The signature alone makes the sniffing say PNG; what follows is filler, not a valid image.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR and the rest";
const std::string kChat = "u0123456789abcdef0123456789abcdef";

// Leaves times and Chunks empty, so a test that needs paging anchors or a sealed message sets them
// itself.
line::Message Msg(std::string id, int32_t type, std::map<std::string, std::string> meta = {}) {
  line::Message m;
  m.ID = std::move(id);
  m.ContentType = type;
  m.ContentMetadata = std::move(meta);
  return m;
}

// A file that cannot be opened also reads as an empty string, so check separately that the fetch
// succeeded before comparing with "".
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The "<uncoded>" mark keeps a plain error from passing for a coded one with the same text.
std::string CodeAndText(const base::Error& e) {
  const auto* coded = base::As<Error>(e);
  return coded ? coded->Code + " | " + coded->Message : "<uncoded> " + e.Text();
}

// Runs a real MediaCache on a real folder, with the history, the decryption and the object store
// replaced by callbacks. A test fills history, answers and opened, calls Fetch, and then reads
// pages and downloads to see which calls were made and in what order.
class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "fv-media-XXXXXX").string();
    data = ::mkdtemp(t.data());
    // Only the parent exists at this point; the cache has to make its own folder, which lets the
    // tests check the mode it gets.
    dir = data + "/media";
    cache = std::make_unique<MediaCache>(dir, clock);
    calls.history.recent = [this](const std::string& chat, int64_t count) {
      EXPECT_EQ(chat, kChat);
      EXPECT_EQ(count, 100);
      pages.push_back("recent");
      return Page(0);
    };
    // Finds the anchor by its id alone; the time is only recorded in pages, where tests compare
    // it. An unknown id gives an empty page.
    calls.history.previous = [this](const base::Context&, const std::string& chat,
                                    const std::string& time, const std::string& id,
                                    int64_t count) -> base::Result<std::vector<line::Message>> {
      EXPECT_EQ(chat, kChat);
      EXPECT_EQ(count, 100);
      pages.push_back(time + "/" + id);
      // The page after the anchor's position in the history.
      for (size_t i = 0; i < history.size(); ++i) {
        if (history[i].ID == id) return Page(i + 1);
      }
      return std::vector<line::Message>{};
    };
    // Reads opened at the time of the call, so a test can change it between two fetches.
    calls.decrypt = [this](const line::Message&) { return opened; };
    calls.download = [this](const base::Context& ctx, const MediaObject& o,
                            const std::function<base::Error(std::string_view)>& sink) {
      // Recorded before the answer is chosen, so downloads counts failed attempts too.
      downloads.push_back(o);
      // Each attempt has a limit of its own, inside the caller's.
      EXPECT_FALSE(ctx.Done());
      // An attempt the test did not plan for fails with a text of its own.
      if (answers.empty()) return base::Error::New("no more answers");
      Answer a = std::move(answers.front());
      answers.pop_front();
      // The body comes in network-sized pieces; a broken one stops halfway.
      size_t end = a.brokenAt > 0 ? a.brokenAt : a.body.size();
      for (size_t at = 0; at < end; at += 16384) {
        FV_TRY(sink(std::string_view(a.body).substr(at, std::min<size_t>(16384, end - at))));
      }
      // Empty for a good answer. For a broken one the error comes only after the sink has taken
      // the first part, as when a connection drops.
      return a.err;
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(data, ec);
  }

  // A history of n messages, newest first, with created times n, n-1, …, 1.
  void History(size_t n) {
    history.clear();
    for (size_t i = 0; i < n; ++i) {
      line::Message m = Msg("h" + std::to_string(i), 1);
      m.CreatedTime = std::to_string(n - i);
      // Only even positions have a delivered time, so odd ones such as h99 exercise the fallback
      // to the created time.
      if (i % 2 == 0) m.DeliveredTime = std::to_string(n - i) + "000";
      history.push_back(m);
    }
  }
  // At most 100 messages from that position on; a start at or past the end gives an empty page.
  std::vector<line::Message> Page(size_t from) const {
    std::vector<line::Message> page;
    for (size_t i = from; i < history.size() && page.size() < 100; ++i) page.push_back(history[i]);
    return page;
  }
  // A message of the chat, at the top of its history.
  void Put(const line::Message& m) { history.insert(history.begin(), m); }

  // Waits (in real time, bounded) until the fetch sleeps for d: that wait alone is armed, not
  // an attempt's time limit.
  bool WaitForSleep(base::Duration d) {
    // The fetch runs on another thread, so its progress can only be polled. A test must see the
    // sleep armed before it advances the clock; an earlier advance would pass before the timer
    // exists and wake nobody.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (clock.PendingTimers() == 1 && clock.NextTimerIn() == d) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  base::Result<MediaFile> Fetch(const std::string& id) {
    return cache->Fetch(ctx, kChat, id, calls);
  }

  // Declared before ctx, which is built from it, and before cache, which uses it and is therefore
  // destroyed first. It starts at the real time, close to the timestamps the file system gives new
  // files.
  base::ManualClock clock{std::chrono::system_clock::now()};
  base::Context ctx = base::Context::Background(clock);
  std::string data, dir;
  std::unique_ptr<MediaCache> cache;
  MediaCalls calls;
  std::vector<line::Message> history;
  std::vector<std::string> pages;
  std::vector<MediaObject> downloads;
  // What one download attempt delivers. The constructors are implicit so that a body or an error
  // can be pushed directly; an error without a body fails before the sink sees any bytes.
  struct Answer {
    Answer(std::string body) : body(std::move(body)) {}
    Answer(const char* body) : body(body) {}
    Answer(base::Error err, std::string body = {}, size_t brokenAt = 0)
        : body(std::move(body)), err(std::move(err)), brokenAt(brokenAt) {}
    std::string body;
    base::Error err;
    size_t brokenAt = 0;  // the body breaks off here
  };
  std::deque<Answer> answers;
  // The result of opening a sealed message; by default it holds neither an error nor key material.
  Decrypted opened;
};

TEST_F(Media, MessageIdsThatCannotBeAFileNameAreRefusedBeforeAnyCall) {
  // The id becomes the stem of the stored name, as 100 in 100.png, so a separator would change the
  // path and a dot would blur where the extension starts.
  for (std::string id : {"", ".", "..", "a.b", "a/b", "/", "a\\b", "x."}) {
    auto r = Fetch(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(CodeAndText(r.error()), "BAD_PARAMS | messageId") << id;
  }
  EXPECT_TRUE(pages.empty());
  EXPECT_TRUE(downloads.empty());
}

TEST_F(Media, FindsAMessageWithinTheSixHundredMostRecent) {
  History(650);
  // Found on the sixth page: one recent page and five earlier ones, each anchored at the
  // oldest message of the page before (its delivered time, else its created time).
  auto found = findMessage(ctx, kChat, "h599", calls.history);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  // h599 is the last message of the sixth page, positions 500 to 599, and so the oldest one that
  // can be found.
  EXPECT_EQ(found->ID, "h599");
  ASSERT_EQ(pages.size(), 6u);
  EXPECT_EQ(pages[0], "recent");
  EXPECT_EQ(pages[1], "551/h99");  // h99: created 551, no delivered time
  // Again an odd position without a delivered time: 650 - 199 = 451.
  EXPECT_EQ(pages[2], "451/h199");

  pages.clear();
  auto beyond = findMessage(ctx, kChat, "h600", calls.history);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(CodeAndText(beyond.error()), "NOT_FOUND | message");
  // h600 would open a seventh page, which is not asked for.
  EXPECT_EQ(pages.size(), 6u);

  // An empty page ends the search at once.
  History(30);
  pages.clear();
  auto missing = findMessage(ctx, kChat, "nope", calls.history);
  EXPECT_EQ(CodeAndText(missing.error()), "NOT_FOUND | message");
  // The first page holds 30 messages. Being short does not end the search: a second page is asked
  // for, anchored at h29, and that one is empty.
  EXPECT_EQ(pages.size(), 2u);

  // A failing page is the answer.
  calls.history.recent = [](const std::string&,
                            int64_t) -> base::Result<std::vector<line::Message>> {
    return base::Error::New("gateway down");
  };
  // The error of the page call comes through unchanged rather than turning into NOT_FOUND.
  EXPECT_EQ(findMessage(ctx, kChat, "h1", calls.history).error().Text(), "gateway down");
}

TEST_F(Media, TheAnchorIsTheOldestMessageOfThePage) {
  // Pages come newest first, but the oldest is looked for by created time, not by position;
  // on equal times the first seen wins.
  history = {Msg("a", 1), Msg("b", 1), Msg("c", 1), Msg("d", 1)};
  // Created times are 30, 10, 20, 10. b and d tie for the oldest and b comes first, so b is the
  // anchor, with its delivered time 15; going by position would have picked d.
  history[0].CreatedTime = "30";
  history[1].CreatedTime = "10";
  history[1].DeliveredTime = "15";
  history[2].CreatedTime = "20";
  history[3].CreatedTime = "10";
  auto r = findMessage(ctx, kChat, "zzz", calls.history);
  ASSERT_FALSE(r.ok());
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(pages[1], "15/b");
}

TEST_F(Media, WhereEachKindOfMessageIsDownloadedFrom) {
  struct Case {
    const char* name;
    line::Message m;
    MediaObject want;
  };
  // An OID decides the shape. With one, the object is addressed by a name for its kind, the OID
  // and the message id; without one, by "m" and the message id alone. "zzz" shows that an unknown
  // SID gives way to the content type, and OBS_POP is carried along in both shapes.
  std::vector<Case> cases = {
      {"encrypted image", Msg("1", 1, {{"OID", "o1"}, {"SID", "emi"}}), {"emi", "o1", "1", "", ""}},
      {"SID from the content type: video",
       Msg("2", 2, {{"OID", "o2"}}),
       {"emv", "o2", "2", "", ""}},
      {"audio", Msg("3", 3, {{"OID", "o3"}, {"SID", "zzz"}}), {"ema", "o3", "3", "", ""}},
      {"file", Msg("4", 14, {{"OID", "o4"}}), {"emf", "o4", "4", "", ""}},
      {"other types as images", Msg("5", 7, {{"OID", "o5"}}), {"emi", "o5", "5", "", ""}},
      {"encrypted with p",
       Msg("6", 14, {{"OID", "o6"}, {"SID", "emf"}, {"OBS_POP", "pp"}}),
       {"emf", "o6", "6", "", "pp"}},
      {"plain image: original", Msg("7", 1), {"m", "7", "", "original", ""}},
      {"plain video", Msg("8", 2), {"m", "8", "", "", ""}},
      {"plain file marked original",
       Msg("9", 14, {{"MEDIA_CONTENT_INFO", R"({"category":"original"})"}, {"OBS_POP", "q"}}),
       {"m", "9", "", "original", "q"}},
      {"unreadable content info",
       Msg("10", 2, {{"MEDIA_CONTENT_INFO", "{"}}),
       {"m", "10", "", "", ""}},
  };
  for (const Case& c : cases) {
    // No opened payload is passed: the address comes from the message's type, id and metadata
    // alone.
    EXPECT_EQ(mediaSourceOf(c.m, nullptr).object, c.want) << c.name;
  }
}

TEST_F(Media, KeyMaterialFromTheSealedPayloadFirst) {
  line::Message m = Msg("1", 1, {{"OID", "o"}, {"ENC_KM", "meta"}});
  nlohmann::json payload = {{"keyMaterial", "sealed"}};
  EXPECT_EQ(mediaSourceOf(m, &payload).keyMaterial, "sealed");
  // A key that is present but empty counts as missing, so ENC_KM from the metadata is used.
  payload = {{"keyMaterial", ""}};
  EXPECT_EQ(mediaSourceOf(m, &payload).keyMaterial, "meta");
  payload = {{"text", "x"}};
  EXPECT_EQ(mediaSourceOf(m, &payload).keyMaterial, "meta");
  EXPECT_EQ(mediaSourceOf(Msg("2", 1), nullptr).keyMaterial, "");
}

TEST_F(Media, EncryptedMediaIsCheckedDecryptedAndStoredOnce) {
  // More than 300000 bytes arrive in at least 19 pieces, so the check and the decryption have to
  // carry their state from piece to piece.
  std::string plain = kPNG + std::string(300000, 'x');
  auto enc = ltsm::encryptFileData(plain);
  ASSERT_TRUE(enc.ok());
  line::Message m = Msg("100", 1, {{"OID", "oid1"}, {"SID", "emi"}});
  // The chunks make this a sealed message. Its metadata has no ENC_KM, so the key can only come
  // from the payload in opened.
  m.Chunks = {"sealed", "a", "b", "c", "d"};
  Put(m);
  opened.payload = {{"keyMaterial", enc->key_material_b64}};
  opened.encrypted = true;
  answers.push_back(enc->stored);

  auto r = Fetch("100");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The extension follows from the decrypted bytes, since the message has no file name.
  EXPECT_EQ(r->Path, dir + "/100.png");
  EXPECT_EQ(r->Mime, "image/png");
  EXPECT_TRUE(ReadFile(r->Path) == plain);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(r->Path), 0600u);
  // The exact listing also shows that no temporary stayed behind.
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"100.png"});

  // From the folder from now on.
  pages.clear();
  auto again = Fetch("100");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Path, r->Path);
  EXPECT_EQ(again->Mime, "image/png");
  // Neither the history nor the store is asked again. The answers are used up as well, so a second
  // download would have failed.
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(downloads.size(), 1u);
}

TEST_F(Media, ATamperedObjectGivesDecryptFailedAndNoFile) {
  auto enc = ltsm::encryptFileData("some file content");
  ASSERT_TRUE(enc.ok());
  std::string bad = enc->stored;
  // A single changed bit must be enough to fail the check.
  bad.back() ^= 1;
  Put(Msg("7", 14, {{"OID", "o"}, {"ENC_KM", enc->key_material_b64}, {"FILE_NAME", "a.txt"}}));
  answers.push_back(bad);
  // Runs on this thread, where nobody advances the clock: the answer has to come without a retry
  // wait.
  auto r = Fetch("7");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeAndText(r.error()), "DECRYPT_FAILED | file HMAC mismatch");
  EXPECT_TRUE(Entries(dir).empty());

  // Key material that does not decode (known before any download), and an object shorter
  // than its MAC.
  history[0].ContentMetadata["ENC_KM"] = "!!";
  EXPECT_EQ(Fetch("7").error().Text(), "illegal base64 data at input byte 0");
  // Still the one download from before: a failed check is not retried, and the bad key stops the
  // second fetch before it downloads.
  EXPECT_EQ(downloads.size(), 1u);
  // One byte less than the 32 of the MAC.
  answers.push_back(std::string(31, 'x'));
  history[0].ContentMetadata["ENC_KM"] = enc->key_material_b64;
  EXPECT_EQ(Fetch("7").error().Text(), "encrypted file too short");
  EXPECT_TRUE(Entries(dir).empty());

  // Exactly a MAC: empty content.
  auto empty = ltsm::encryptFileData("");
  history[0].ContentMetadata["ENC_KM"] = empty->key_material_b64;
  answers.push_back(empty->stored);
  auto e = Fetch("7");
  // The same id succeeds after three failures, so a failure leaves nothing behind that a later
  // fetch would answer with.
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->Path, dir + "/7.txt");
  EXPECT_EQ(ReadFile(e->Path), "");
}

TEST_F(Media, EncryptedMediaWithoutItsKeyIsNeverStoredAsItCame) {
  line::Message m = Msg("70", 1, {{"OID", "o"}, {"SID", "emi"}});
  m.Chunks = {"sealed", "a", "b", "c", "d"};
  Put(m);
  opened.err = base::Error::New("no peer key");
  // The reason the message could not be opened becomes the text of the coded error.
  EXPECT_EQ(CodeAndText(Fetch("70").error()), "DECRYPT_FAILED | no peer key");
  // Clears the error, so that the next fetch gets past opening and fails on the missing key
  // instead.
  opened = Decrypted{};
  opened.payload = {{"text", ""}};
  EXPECT_EQ(CodeAndText(Fetch("70").error()),
            "DECRYPT_FAILED | no key material for the encrypted media");
  // Both failures are known before the object is asked for, so no ciphertext reaches the folder.
  EXPECT_TRUE(downloads.empty());
  EXPECT_TRUE(Entries(dir).empty());
}

TEST_F(Media, PlainMediaIsStoredAsDownloaded) {
  Put(Msg("55", 2));
  // The literal is split because f is a hex digit and would otherwise extend the \x18 escape. The
  // length 12 is given because the text starts with zero bytes.
  std::string mp4 = std::string(
                        "\0\0\0\x18"
                        "ftypmp42",
                        12) +
                    std::string(100, 'v');
  answers.push_back(mp4);
  auto r = Fetch("55");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Path, dir + "/55.mp4");
  EXPECT_EQ(r->Mime, "video/mp4");
  EXPECT_EQ(ReadFile(r->Path), mp4);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0], (MediaObject{"m", "55", "", "", ""}));
}

TEST_F(Media, ThreeAttemptsWithGrowingWaitsOnTheClock) {
  Put(Msg("9", 1));
  answers.push_back(base::Error::New("first"));
  answers.push_back(base::Error::New("second"));
  answers.push_back(kPNG);
  // Fetch blocks in its waits until the clock moves, so it runs on its own thread while this one
  // advances the time.
  auto done = std::async(std::launch::async, [&] { return Fetch("9"); });
  // After the first failure 2 s, after the second 4 s.
  ASSERT_TRUE(WaitForSleep(2s));
  clock.Advance(2s);
  ASSERT_TRUE(WaitForSleep(4s));
  clock.Advance(4s);
  auto r = done.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(downloads.size(), 3u);
  EXPECT_EQ(r->Mime, "image/png");
}

TEST_F(Media, ADownloadBrokenOffHalfwayLeavesNothingAndTheNextAttemptStartsOver) {
  std::string plain = kPNG + std::string(200000, 'z');
  auto enc = ltsm::encryptFileData(plain);
  Put(Msg("9", 1, {{"OID", "o"}, {"ENC_KM", enc->key_material_b64}}));
  // Delivers 100000 bytes, about half of the object, and then fails.
  answers.push_back(Answer(base::Error::New("connection reset"), enc->stored, 100000));
  answers.push_back(enc->stored);
  auto done = std::async(std::launch::async, [&] { return Fetch("9"); });
  ASSERT_TRUE(WaitForSleep(2s));
  // The broken attempt's temporary is gone before the wait.
  EXPECT_TRUE(Entries(dir).empty());
  clock.Advance(2s);
  auto r = done.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Had the second attempt gone on from the first one's bytes or check state, the MAC would not
  // match and there would be no file.
  EXPECT_TRUE(ReadFile(r->Path) == plain);
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"9.png"});
}

TEST_F(Media, AfterTheThirdFailureTheLastErrorIsTheAnswer) {
  Put(Msg("9", 1));
  // The fourth answer must stay unused: the result is "three" after exactly three downloads.
  for (const char* e : {"one", "two", "three", "four"}) answers.push_back(base::Error::New(e));
  auto done = std::async(std::launch::async, [&] { return Fetch("9"); });
  ASSERT_TRUE(WaitForSleep(2s));
  clock.Advance(2s);
  ASSERT_TRUE(WaitForSleep(4s));
  clock.Advance(4s);
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "three");
  EXPECT_EQ(downloads.size(), 3u);
  // No wait is armed after the last attempt, since nothing would follow it.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(Entries(dir).empty());
}

TEST_F(Media, TheCallersEndStopsTheWaits) {
  Put(Msg("9", 1));
  answers.push_back(base::Error::New("not yet"));
  auto [c, cancel] = base::WithCancel(ctx);
  // A structured binding cannot be captured portably by name, so c is copied into the lambda
  // through an initializer.
  auto done =
      std::async(std::launch::async, [&, c = c] { return cache->Fetch(c, kChat, "9", calls); });
  ASSERT_TRUE(WaitForSleep(2s));
  // The clock is never advanced here, so only the cancel can end the 2 s wait.
  cancel();
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  // The caller gets the last download's error, not one about the cancellation.
  EXPECT_EQ(r.error().Text(), "not yet");
  EXPECT_EQ(downloads.size(), 1u);
}

TEST_F(Media, TheFolderNeverAnswersWithATemporaryOrAPartialFile) {
  // makeDirs returns an error value, so false means that the folder was made.
  ASSERT_FALSE(makeDirs(dir, 0700));
  // What a killed write leaves: the temporaries of the atomic write and of older builds.
  for (std::string name : {"12.jpg.tmp-Ab12Cd", "12.jpg.tmp", "12.tmp", "120.jpg"}) {
    std::ofstream(dir + "/" + name) << "partial";
  }
  Put(Msg("12", 1));
  answers.push_back(kPNG);
  auto r = Fetch("12");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Path, dir + "/12.png");
  EXPECT_EQ(ReadFile(r->Path), kPNG);
  EXPECT_EQ(downloads.size(), 1u);
  // A folder entry of another kind under the name is not a stored file either.
  ASSERT_EQ(::mkdir((dir + "/13.jpg").c_str(), 0700), 0);
  Put(Msg("13", 1));
  answers.push_back(kPNG);
  ASSERT_TRUE(Fetch("13").ok());
  EXPECT_EQ(downloads.size(), 2u);
}

TEST_F(Media, OldTemporariesAreSweptBeforeTheFirstWrite) {
  ASSERT_FALSE(makeDirs(dir, 0700));
  std::ofstream(dir + "/old.jpg.tmp-AAAAAA") << "x";
  std::ofstream(dir + "/new.jpg.tmp-BBBBBB") << "x";
  // Two hours old counts as abandoned. The fresh temporary, which a running write could still own,
  // has to survive.
  fs::last_write_time(dir + "/old.jpg.tmp-AAAAAA", fs::file_time_type::clock::now() - 2h);
  Put(Msg("1", 1));
  answers.push_back(kPNG);
  ASSERT_TRUE(Fetch("1").ok());
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"1.png", "new.jpg.tmp-BBBBBB"}));
}

TEST_F(Media, AFolderThatCannotBeMadeFailsTheWrite) {
  // A regular file already has the folder's name, so the folder cannot be created.
  std::ofstream(dir) << "a file where the folder belongs";
  Put(Msg("1", 1));
  answers.push_back(kPNG);
  auto r = Fetch("1");
  ASSERT_FALSE(r.ok());
  // The error has to name the file that could not be written.
  EXPECT_NE(r.error().Text().find("1.png"), std::string::npos) << r.error().Text();
}

TEST(MediaNames, ExtFor) {
  const std::string gif = "GIF89a....";
  // The explicit length keeps the zero bytes: 4 for RIFF, 4 for the size and 8 for "WEBPVP8 ".
  const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
  const std::string jpeg = "\xff\xd8\xff\xe0 jfif";
  struct Case {
    line::Message m;
    std::string head;
    std::string want;
  };
  // Type 14 takes the extension of its file name, in lower case, if it has at most 8 bytes with
  // the dot; otherwise the head is sniffed, with .bin as the last resort. Type 3 is .m4a whatever
  // the head says, while types 1 and 2 fall back to .jpg and .mp4 when it says nothing useful.
  std::vector<Case> cases = {
      {Msg("1", 14, {{"FILE_NAME", "Report.PDF"}}), "x", ".pdf"},
      {Msg("1", 14, {{"FILE_NAME", "archive.tar.gz"}}), "x", ".gz"},
      {Msg("1", 14, {{"FILE_NAME", "a.1234567"}}), "x", ".1234567"},  // 8 bytes with the dot
      {Msg("1", 14, {{"FILE_NAME", "a.12345678"}}), "x", ".bin"},     // too long: sniffed
      {Msg("1", 14, {{"FILE_NAME", "a.verylongext"}}), kPNG, ".png"},
      {Msg("1", 14, {{"FILE_NAME", "dir.d/name"}}), "x", ".bin"},  // the dot is in a folder
      {Msg("1", 14, {{"FILE_NAME", "a\\b.c\\d"}}), "x", ".bin"},
      {Msg("1", 14, {{"FILE_NAME", "trailing."}}), "x", "."},
      {Msg("1", 14), jpeg, ".jpg"},
      {Msg("1", 3), kPNG, ".m4a"},
      {Msg("1", 1), kPNG, ".png"},
      {Msg("1", 1), gif, ".gif"},
      {Msg("1", 1), webp, ".webp"},
      {Msg("1", 1), "plain text", ".jpg"},
      {Msg("1", 2), "plain text", ".mp4"},
      {Msg("1", 2),
       std::string("\0\0\0\x18"
                   "ftypmp42",
                   12),
       ".mp4"},
      {Msg("1", 7), "", ".bin"},
      {Msg("1", 1, {{"FILE_NAME", "x.txt"}}), "text", ".jpg"},  // only files use their name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extFor(c.m, c.head), c.want) << c.m.ContentType << " " << c.head;
  }
}

TEST(MediaNames, MimeOf) {
  // Goes by the extension of the last path component, ignoring case. The dot in "/d.png/1" belongs
  // to a folder and does not count, and a type outside the known media, such as pdf, gives the
  // general binary type.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/1.mp4", "video/mp4"},
      {"/d/1.M4A", "audio/mp4"},
      {"/d/1.png", "image/png"},
      {"/d/1.gif", "image/gif"},
      {"/d/1.jpg", "image/jpeg"},
      {"/d/1.JPEG", "image/jpeg"},
      {"/d/1.webp", "image/webp"},
      {"/d/1.pdf", "application/octet-stream"},
      {"/d.png/1", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(mimeOf(path), want) << path;
}

}  // namespace
}  // namespace ferrovane::bridge
