// The picture caches against a scripted CDN on a manual clock: id checks before any lookup or
// request, downloads and answers from the folder, markers and their day, size caps, sniffing of
// stickers, and that nothing but a whole file is ever served.
#include "bridge/account/pictures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/errors.h"
#include "bridge/store.h"
#include "support/files.h"

namespace ferrovane::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Entries;
using testsupport::Mode;

// Eight signature bytes and 17 bytes of filler, 25 in all. It is no decodable picture, so the
// tests that accept it show that the cache goes by the leading bytes and does not parse the image.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR and the rest";
const std::string kHTML = "<!DOCTYPE html>\n<html><body>not here</body></html>";

struct Answer {
  // Not explicit, so that a braced list such as {404} or {200, kPNG} can be queued directly. A
  // length of -1 stands for an answer without an announced size.
  Answer(int status = 200, std::string body = {}, int64_t length = -1, bool failMidway = false,
         std::function<void()> midway = {})
      : status(status),
        body(std::move(body)),
        length(length),
        failMidway(failMidway),
        midway(std::move(midway)) {}
  int status;
  std::string body;
  int64_t length;                // announced length
  bool failMidway;               // the body breaks off after its first piece
  std::function<void()> midway;  // runs after the first piece has been handed out
};

// Gives each test a fresh temporary folder, a clock moved by hand and a scripted download
// function. Tests queue replies in answers, call Avatar or Sticker, then compare urls and resolved
// to tell a reply from the folder from one that needed the resolver or the CDN.
class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable string rather than a
    // literal.
    std::string t = (fs::temp_directory_path() / "fv-pictures-XXXXXX").string();
    data = ::mkdtemp(t.data());
    PictureCache::Options o;
    o.avatarDir = data + "/avatars";
    o.stickerDir = data + "/stickers";
    o.profileCDN = "https://profile.test";
    o.stickerCDN = "https://sticker.test";
    o.clock = &clock;
    o.get = [this](const base::Context&, const std::string& url) -> base::Result<Download> {
      // Recorded before the queue is looked at, so a request that ends in "connection refused" is
      // counted too.
      urls.push_back(url);
      // An empty queue acts as a failed connection. A test that queues too few answers therefore
      // gets an error from an unexpected request, not an invented reply.
      if (answers.empty()) return base::Error::New("connection refused");
      // The answer leaves the queue here, but its body is read later through d.read. The shared
      // pointer keeps it alive for as long as that function exists.
      auto a = std::make_shared<Answer>(std::move(answers.front()));
      answers.pop_front();
      Download d;
      d.status = a->status;
      d.length = a->length;
      // Held through a pointer so that copies of the read function share one position. A plain
      // captured counter would be duplicated with each copy.
      auto off = std::make_shared<size_t>(0);
      d.read = [a, off](char* buf, size_t n) -> base::Result<size_t> {
        // A nonzero offset means that an earlier read handed out bytes, so this runs on the second
        // read, while the download is half done. The exchange empties the hook before calling it,
        // so it runs once.
        if (*off > 0 && a->midway) std::exchange(a->midway, nullptr)();
        // Fails only after some bytes were delivered, so the cache has already begun on the body
        // when the error arrives. An empty body never gets this far and simply ends.
        if (*off > 0 && a->failMidway) return base::Error::New("stream reset");
        // Small pieces, so that a body is written in several steps.
        size_t k = std::min({n, a->body.size() - *off, size_t{4096}});
        std::memcpy(buf, a->body.data() + *off, k);
        *off += k;
        // Zero marks the end of the body. With a buffer of 4096 bytes or more, a body of 30025
        // bytes comes as seven pieces of 4096, one of 1353, then 0.
        return k;
      };
      return d;
    };
    cache = std::make_unique<PictureCache>(std::move(o));
  }
  void TearDown() override { fs::remove_all(data); }

  // The resolver counts its calls in resolved. An avatar served from the folder, or refused for
  // its id, must leave that count as it was.
  base::Result<std::string> Avatar(const std::string& mid, const std::string& picturePath) {
    return cache->Avatar(base::Context::Background(), mid, [&]() -> base::Result<std::string> {
      ++resolved;
      return picturePath;
    });
  }
  base::Result<std::string> Sticker(const std::string& id) {
    return cache->Sticker(base::Context::Background(), id);
  }
  std::string AvatarFile(const std::string& mid) { return data + "/avatars/" + mid; }
  std::string StickerFile(const std::string& id) { return data + "/stickers/" + id + ".png"; }
  // A file that cannot be opened also reads as an empty string, so tests that care about the
  // difference between an absent file and an empty marker check existence or size as well.
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
  // the file is closed before a caller changes its time.
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Sets a file's modification time to the clock's now minus age.
  void Age(const std::string& path, base::Duration age) {
    // File times count from an epoch of their own, so the manual clock's system time has to be
    // converted before it can be set on a file.
    auto t = std::chrono::file_clock::from_sys(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.Now() - age));
    fs::last_write_time(path, t);
  }
  // Errors without a code get a prefix, so a plain error can't pass for a coded one such as
  // "BAD_PARAMS mid", and a failed comparison still shows its text.
  static std::string CodeAndMessage(const base::Error& err) {
    auto e = base::As<Error>(err);
    return e ? e->Code + " " + e->Message : "uncoded: " + err.Text();
  }

  // Starts at the real time because the system stamps new files with real time. Until a test
  // advances this clock, a file just written has an age of about zero.
  base::ManualClock clock{std::chrono::system_clock::now()};
  std::string data;
  std::deque<Answer> answers;
  std::vector<std::string> urls;
  int resolved = 0;
  std::unique_ptr<PictureCache> cache;
};

TEST_F(Pictures, BadIdsAreRefusedBeforeAnyLookupOrRequest) {
  struct Case {
    std::string id;
    bool sticker;
  };
  // The limits are tried one step past the edge: 201 characters for a mid and 16 digits for a
  // sticker id. Strings holding a NUL are given their length, or they would end at it. The literal
  // "12\0" "3" is split because \03 would be read as a single octal escape.
  const Case cases[] = {
      {"", false},
      {"u1/u2", false},
      {"u1\\u2", false},
      {"u1.u2", false},
      {"..", false},
      {std::string("u1\0u2", 5), false},
      {std::string("\0", 1), false},
      {"u1\nu2", false},
      {"u1\tu2", false},
      {"u1\x7f", false},
      {std::string(201, 'u'), false},
      {"", true},
      {"1234567890123456", true},
      {"12a", true},
      {"-1", true},
      {"1 ", true},
      {"12\n", true},
      {std::string("12\0"
                   "3",
                   4),
       true},
      {std::string("12\0", 3), true},
      {"1.png", true},
      {"../1", true},
      {"\xd9\xa1", true},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.id));
    auto r = c.sticker ? Sticker(c.id) : Avatar(c.id, "/p/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeAndMessage(r.error()), c.sticker ? "BAD_PARAMS stickerId" : "BAD_PARAMS mid");
  }
  EXPECT_EQ(resolved, 0);
  EXPECT_TRUE(urls.empty());
  // Missing folders show that a refused id does not even cause the cache to create its
  // directories.
  EXPECT_FALSE(fs::exists(data + "/avatars"));
  EXPECT_FALSE(fs::exists(data + "/stickers"));
}

TEST_F(Pictures, LongestIdsAreAccepted) {
  // A 404 is enough here: it yields an empty result that still counts as ok, so the test needs no
  // picture to prove that ids of 200 characters and 15 digits pass the check.
  answers.push_back({404});
  answers.push_back({404});
  auto a = Avatar(std::string(200, 'u'), "/p/long");
  EXPECT_TRUE(a.ok()) << a.error().Text();
  EXPECT_TRUE(Sticker("123456789012345").ok());
  EXPECT_EQ(urls.size(), 2u);
}

TEST_F(Pictures, AvatarIsDownloadedOnceThenServedFromTheFolder) {
  answers.push_back({200, kPNG});
  auto r = Avatar("u1", "/os/p/u1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, AvatarFile("u1"));
  EXPECT_EQ(urls, std::vector<std::string>{"https://profile.test/os/p/u1/preview"});
  EXPECT_EQ(Read(*r), kPNG);
  EXPECT_EQ(Mode(data + "/avatars"), 0700u);
  EXPECT_EQ(Mode(*r), 0600u);

  // One hour short of a day. The file carries a real timestamp and the clock began at real time,
  // so the margin absorbs the moments between the two.
  clock.Advance(23h);
  auto again = Avatar("u1", "/os/p/u1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(urls.size(), 1u);
  EXPECT_EQ(resolved, 1);
}

TEST_F(Pictures, AvatarOlderThanADayIsFetchedAgainWhileAStickerIsKept) {
  answers.push_back({200, kPNG});
  answers.push_back({200, kPNG});
  ASSERT_TRUE(Avatar("u1", "/os/p/u1").ok());
  ASSERT_TRUE(Sticker("42").ok());
  Age(AvatarFile("u1"), 25h);
  Age(StickerFile("42"), 24h * 31);

  // Just one answer is queued for the two calls that follow. If the sticker were requested again,
  // it would find the queue empty and fail.
  answers.push_back({200, kPNG + "v2"});
  EXPECT_TRUE(Avatar("u1", "/os/p/u1").ok());
  EXPECT_EQ(Read(AvatarFile("u1")), kPNG + "v2");
  auto s = Sticker("42");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, StickerFile("42"));
  // Two first downloads and the avatar's second. The sticker adds nothing after 31 days, and
  // resolved below counts the two avatar lookups alone.
  EXPECT_EQ(urls.size(), 3u);
  EXPECT_EQ(resolved, 2);
}

TEST_F(Pictures, MissingPicturesLeaveAMarkerForADay) {
  struct Case {
    const char* name;
    std::string picturePath;
    bool downloads;  // the CDN is asked (and answers 404)
  };
  // The length limit includes the leading slash: a slash and 300 letters make 301 bytes and are
  // requested, while a slash and 301 letters make 302 and are not. Unusable paths are treated like
  // a missing picture, not as an error.
  const Case cases[] = {
      {"no picture path", "", false},
      {"relative path", "os/p/x", false},
      {"blank in the path", "/os/p x", false},
      {"query in the path", "/os/p?x=1", false},
      {"path over 301 bytes", "/" + std::string(301, 'a'), false},
      {"longest path", "/" + std::string(300, 'a'), true},
      {"CDN says 404", "/os/p/gone", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mid for each case, since a marker left by the one before would answer the call without
    // running the resolver.
    std::string mid = "u" + std::to_string(++n);
    urls.clear();
    resolved = 0;
    if (c.downloads) answers.push_back({404});
    auto r = Avatar(mid, c.picturePath);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, "");
    EXPECT_EQ(urls.size(), c.downloads ? 1u : 0u);
    // Checked with ASSERT because file_size throws when the file is absent.
    ASSERT_TRUE(fs::exists(AvatarFile(mid)));
    EXPECT_EQ(fs::file_size(AvatarFile(mid)), 0u);
    EXPECT_EQ(Mode(AvatarFile(mid)), 0600u);
    // Each case moves the manual clock on by 24 hours, while new files still get real time.
    // Unstamped, the marker of the second case would already look a day old and the next call
    // would look it up again.
    Age(AvatarFile(mid), 0s);  // written now by the manual clock

    // Within the day: neither looked up nor asked again.
    clock.Advance(24h - 1s);
    auto again = Avatar(mid, c.picturePath);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, "");
    EXPECT_EQ(resolved, 1);
    // A day after the marker was written: looked up again.
    clock.Advance(1s);
    // Queued only where a request is expected, since an unused answer would stay in the queue and
    // be taken by a later case.
    if (c.downloads) answers.push_back({404});
    EXPECT_TRUE(Avatar(mid, c.picturePath).ok());
    EXPECT_EQ(resolved, 2);
    EXPECT_EQ(urls.size(), c.downloads ? 2u : 0u);
  }
}

TEST_F(Pictures, StickerMarkersLastADay) {
  // For stickers both statuses mean that there is no picture. Avatars differ: there a 403 is an
  // error and leaves no file, as FailuresLeaveNoFile checks.
  for (int status : {403, 404}) {
    SCOPED_TRACE(status);
    std::string id = std::to_string(status);
    urls.clear();
    answers.push_back({status});
    auto r = Sticker(id);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, "");
    EXPECT_EQ(fs::file_size(StickerFile(id)), 0u);
    Age(StickerFile(id), 0s);  // written now by the manual clock
    clock.Advance(24h - 1s);
    // The fallback "x" keeps an error apart from the empty string that a marker yields. Further
    // down the fallback is "", which can't equal the expected path.
    EXPECT_EQ(Sticker(id).value_or("x"), "");
    EXPECT_EQ(urls.size(), 1u);
    clock.Advance(1s);
    answers.push_back({200, kPNG});
    EXPECT_EQ(Sticker(id).value_or(""), StickerFile(id));
    EXPECT_EQ(urls.size(), 2u);
    EXPECT_EQ(Read(StickerFile(id)), kPNG);
  }
  // The 404 in this address is the sticker id of the last round, not a status.
  EXPECT_EQ(urls.back(), "https://sticker.test/stickershop/v1/sticker/404/android/sticker.png");
  EXPECT_EQ(Mode(data + "/stickers"), 0700u);
}

TEST_F(Pictures, FailuresLeaveNoFile) {
  struct Case {
    const char* name;
    bool sticker;
    Answer answer;
    std::string error;
  };
  // Only stickers have their content checked, hence the HTML and text cases for them alone. The
  // bodies that break off hold 20025 bytes, well over one 4096-byte piece, so the failure comes
  // with most of the body still to be read.
  const Case cases[] = {
      {"avatar 500", false, {500}, "profile picture: HTTP 500"},
      {"avatar 403", false, {403}, "profile picture: HTTP 403"},
      {"avatar 204", false, {204}, "profile picture: HTTP 204"},
      {"sticker 500", true, {500}, "sticker: HTTP 500"},
      {"sticker 410", true, {410}, "sticker: HTTP 410"},
      {"sticker HTML page", true, {200, kHTML}, "sticker: not a picture"},
      {"sticker plain text", true, {200, "just text"}, "sticker: not a picture"},
      {"sticker empty body", true, {200, ""}, "sticker: not a picture"},
      {"avatar body breaks off",
       false,
       {200, kPNG + std::string(20000, 'x'), -1, true},
       "stream reset"},
      {"sticker body breaks off",
       true,
       {200, kPNG + std::string(20000, 'x'), -1, true},
       "stream reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers.push_back(c.answer);
    // The same two ids serve all the cases. That works only because a failure leaves neither
    // picture nor marker, so the next case has to download again.
    auto r = c.sticker ? Sticker("7") : Avatar("u7", "/os/p/u7");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    // An empty listing also rules out a forgotten temporary, which checking the picture's own name
    // would miss.
    EXPECT_EQ(Entries(data + (c.sticker ? "/stickers" : "/avatars")), std::vector<std::string>{});
  }
}

TEST_F(Pictures, RequestFailureIsReturnedAndLeavesNoMarker) {
  auto r = Avatar("u1", "/os/p/u1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "connection refused");
  auto s = Sticker("1");
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(fs::exists(AvatarFile("u1")));
  EXPECT_FALSE(fs::exists(StickerFile("1")));
}

TEST_F(Pictures, ResolverFailureIsReturnedAndLeavesNoMarker) {
  // Calls the cache directly because the fixture's Avatar helper has a resolver that always
  // succeeds.
  auto r = cache->Avatar(base::Context::Background(), "u1",
                         []() -> base::Result<std::string> { return base::Error::New("down"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "down");
  EXPECT_FALSE(fs::exists(AvatarFile("u1")));
  EXPECT_TRUE(urls.empty());
}

TEST_F(Pictures, BodiesOverTheCapAreRefusedNotCut) {
  struct Case {
    const char* name;
    bool sticker;
    int64_t size;
    bool announced;  // Content-Length sent
    bool ok;
  };
  // The cap itself is allowed and one byte more is not. Where no size is announced, the excess can
  // only be noticed by counting the bytes as they arrive.
  const Case cases[] = {
      {"avatar at the cap", false, kAvatarMaxBytes, false, true},
      {"avatar one byte over", false, kAvatarMaxBytes + 1, false, false},
      {"avatar announced over", false, kAvatarMaxBytes + 1, true, false},
      {"sticker at the cap", true, kStickerMaxBytes, true, true},
      {"sticker one byte over", true, kStickerMaxBytes + 1, false, false},
      {"sticker announced over", true, kStickerMaxBytes + 1, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::to_string(++n);
    // Begins with the PNG signature, so that a sticker passes the content check and size alone
    // decides. The filler brings the body to exactly c.size bytes.
    std::string body = kPNG + std::string(static_cast<size_t>(c.size) - kPNG.size(), 'p');
    answers.push_back({200, body, c.announced ? c.size : -1});
    auto r = c.sticker ? Sticker(id) : Avatar("u" + id, "/os/p/" + id);
    std::string file = c.sticker ? StickerFile(id) : AvatarFile("u" + id);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(c.size));
      // Removed so that the check for an empty folder after the branch holds for accepted pictures
      // too, and shows that they left no temporary behind.
      fs::remove(file);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.sticker ? "sticker: larger than 4194304 bytes"
                                            : "profile picture: larger than 8388608 bytes");
    }
    EXPECT_EQ(Entries(data + (c.sticker ? "/stickers" : "/avatars")), std::vector<std::string>{});
  }
}

TEST_F(Pictures, StickersOfEveryImageKindAreKept) {
  // The RIFF size field contains NUL bytes, so the string is given its full length of 16: four for
  // the tag, four for the size and eight for "WEBPVP8 ".
  const std::string kinds[] = {
      kPNG,
      "GIF89a....",
      "\xFF\xD8\xFF\xE0 jfif",
      std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16),
  };
  int n = 0;
  for (const std::string& body : kinds) {
    std::string id = std::to_string(++n);
    answers.push_back({200, body});
    auto r = Sticker(id);
    ASSERT_TRUE(r.ok()) << id << ": " << r.error().Text();
    EXPECT_EQ(Read(*r), body);
  }
}

// A picture being replaced is the whole old file until the new one is in place; a replacement
// that fails keeps the old one; the temporary is never what a lookup serves.
TEST_F(Pictures, ReadersSeeTheWholeOldOrTheWholeNewPicture) {
  // Old and new have the same length and differ in their fill, so only comparing the contents can
  // tell which one a reader got. At 30025 bytes each takes several reads.
  const std::string oldPic = kPNG + std::string(30000, 'o');
  const std::string newPic = kPNG + std::string(30000, 'n');
  answers.push_back({200, oldPic});
  ASSERT_TRUE(Avatar("u1", "/os/p/u1").ok());
  Age(AvatarFile("u1"), 25h);

  std::vector<std::string> during;
  std::string seen;
  // This hook runs inside the Avatar call below, between the first and second piece. It lists the
  // folder and reads the picture just as another reader would at that moment.
  answers.push_back({200, newPic, -1, false, [&] {
                       during = Entries(data + "/avatars");
                       seen = Read(AvatarFile("u1"));
                     }});
  ASSERT_TRUE(Avatar("u1", "/os/p/u1").ok());
  EXPECT_EQ(seen, oldPic);
  // Must stop the test when it fails, because during[1] is read next.
  ASSERT_EQ(during.size(), 2u) << "the picture and one temporary";
  EXPECT_EQ(during[0], "u1");
  EXPECT_TRUE(isTempName(during[1])) << during[1];
  EXPECT_EQ(Read(AvatarFile("u1")), newPic);
  EXPECT_EQ(Entries(data + "/avatars"), std::vector<std::string>{"u1"});

  // Expired once more, so the call makes a request and meets the broken download. A fresh file
  // would be served without trying.
  Age(AvatarFile("u1"), 25h);
  answers.push_back({200, kPNG + std::string(30000, 'x'), -1, true});
  EXPECT_FALSE(Avatar("u1", "/os/p/u1").ok());
  EXPECT_EQ(Read(AvatarFile("u1")), newPic);
  EXPECT_EQ(Entries(data + "/avatars"), std::vector<std::string>{"u1"});
}

// What a process killed mid-write leaves: a temporary beside the picture's name. It is not
// served, the picture is downloaded, and old leftovers are swept with the first write.
TEST_F(Pictures, LeftoverTemporariesAreNeverServed) {
  fs::create_directories(data + "/avatars");
  fs::create_directories(data + "/stickers");
  const std::string oldAvatarTemp = AvatarFile("u1") + ".tmp-AbC123";
  const std::string youngAvatarTemp = AvatarFile("u2") + ".tmp-XyZ789";
  const std::string oldStickerTemp = StickerFile("5") + ".tmp-Q1w2E3";
  Write(oldAvatarTemp, kPNG.substr(0, 5));
  Write(youngAvatarTemp, kPNG.substr(0, 5));
  Write(oldStickerTemp, kPNG.substr(0, 5));
  // The two ages lie on either side of the sweep's limit: eleven minutes is old enough to be
  // removed, one minute is not.
  Age(oldAvatarTemp, 11min);
  Age(youngAvatarTemp, 1min);
  Age(oldStickerTemp, 11min);

  answers.push_back({200, kPNG});
  answers.push_back({200, kPNG});
  // This request is for u1, yet the temporary of u2 lies in the same folder and is judged by its
  // age as well. The sticker request sweeps its own folder.
  auto a = Avatar("u1", "/os/p/u1");
  auto s = Sticker("5");
  ASSERT_TRUE(a.ok() && s.ok());
  EXPECT_EQ(urls.size(), 2u);
  EXPECT_EQ(Read(*a), kPNG);
  EXPECT_EQ(Read(*s), kPNG);
  // A young one may belong to a download under way: it stays until a later sweep.
  EXPECT_EQ(Entries(data + "/avatars"), (std::vector<std::string>{"u1", "u2.tmp-XyZ789"}));
  EXPECT_EQ(Entries(data + "/stickers"), std::vector<std::string>{"5.png"});
}

// Requests for the same picture at once, while readers keep opening the file: every download
// writes a temporary of its own, so a reader sees one whole picture or none, never a mix or a
// short file, and nothing is left behind.
TEST(PicturesConcurrently, SamePictureFromManyRequestsWhileReadersRead) {
  std::string t = (fs::temp_directory_path() / "fv-pictures-XXXXXX").string();
  const std::string data = ::mkdtemp(t.data());
  base::ManualClock clock{std::chrono::system_clock::now()};
  constexpr size_t kBody = 64 * 1024;
  std::atomic<int> served{0};
  PictureCache::Options o;
  o.avatarDir = data + "/avatars";
  o.stickerDir = data + "/stickers";
  o.profileCDN = "https://profile.test";
  o.clock = &clock;
  // Runs on several writer threads at once. The atomic counter is the only thing the calls change
  // in common; each body and offset belongs to a single download.
  o.get = [&](const base::Context&, const std::string&) -> base::Result<Download> {
    // Each download its own fill byte, so that a mix of two would show.
    char fill = static_cast<char>('a' + served.fetch_add(1) % 26);
    auto body = std::make_shared<std::string>(kPNG + std::string(kBody - kPNG.size(), fill));
    auto off = std::make_shared<size_t>(0);
    Download d;
    d.status = 200;
    d.read = [body, off](char* buf, size_t n) -> base::Result<size_t> {
      // Pieces of 1000 bytes split the 65536-byte body into 66 reads, which gives the reader many
      // chances to catch a file that is still being written.
      size_t k = std::min({n, body->size() - *off, size_t{1000}});
      std::memcpy(buf, body->data() + *off, k);
      *off += k;
      return k;
    };
    return d;
  };
  PictureCache cache(std::move(o));
  const std::string file = data + "/avatars/u1";

  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream f(file, std::ios::binary);
      // Before the first download is in place there is no file, which is a valid state and not
      // counted as bad.
      if (!f) continue;
      std::string got(std::istreambuf_iterator<char>(f), {});
      ++reads;
      // Whole means full length, the PNG start and a single fill byte after it. The size is
      // compared first, so back() is never called on an empty string.
      bool whole = got.size() == kBody && got.compare(0, kPNG.size(), kPNG) == 0 &&
                   got.find_first_not_of(got.back(), kPNG.size()) == std::string::npos;
      if (!whole) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Expired, so that every request downloads again.
        std::error_code ec;
        // In the first round the file may not exist yet, and the error code keeps that from
        // throwing. The manual clock stands still at its starting time, so 48 hours back is well
        // past the one-day limit.
        fs::last_write_time(file, fs::file_time_type::clock::now() - 48h, ec);
        auto r = cache.Avatar(base::Context::Background(), "u1",
                              [] { return base::Result<std::string>(std::string("/os/p/u1")); });
        if (!r.ok() || *r != file) ++bad;
      }
    });
  }
  // The writers are joined before done is set, so the reader keeps checking for as long as files
  // are being replaced. Without done its loop would not end and the join would hang.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Not an exact 120 for six threads of 20 requests: another thread may renew the file between the
  // ageing and the request, which is then served from the folder.
  EXPECT_GT(served.load(), 1);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(data + "/avatars")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"u1"});
  fs::remove_all(data);
}

TEST(PicturePatterns, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  // A path needs a leading slash and at least one more character. Percent signs are refused as
  // well, so an escaped blank does not get in where a plain one can't.
  const Case cases[] = {
      {"/a", true},
      {"/os/p/u1a2-b_c.d~e", true},
      {"/", false},
      {"", false},
      {"a/b", false},
      {"/a\n", false},
      {std::string("/a\0b", 4), false},
      {"/a%20b", false},
      {"/a b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validPicturePath(c.path), c.ok) << ::testing::PrintToString(c.path);
  }
}

}  // namespace
}  // namespace ferrovane::bridge
