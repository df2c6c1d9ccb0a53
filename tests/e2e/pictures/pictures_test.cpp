// "avatar.get" and "sticker.get" end to end: the real binary with a stored session against the
// simulator's CDNs. Downloads with the device's User-Agent and answers from the folder, markers
// and their day, failures that leave no file, ids refused before any request, bodies over the
// cap, and a process killed while a picture is being written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "support/files.h"

namespace ferrovane::incoming {
namespace {

namespace fs = std::filesystem;
using testsupport::Entries;
using testsupport::Mode;

// A PNG of n bytes as the simulator makes them for a "size" entry.
std::string SizedPNG(size_t n) {
  std::string s(n, 'p');
  const char sig[] = "\x89PNG\r\n\x1a\n";
  std::copy(sig, sig + 8, s.begin());
  return s;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Pictures : public ::testing::Test, public AskingBinary {
 protected:
  Pictures() : AskingBinary(20s) {}
  void SetUp() override {
    ASSERT_EQ(sim().error, "");
    acct = Account::Make();
  }
  void TearDown() override {
    sim().Control("clearFaults");
    if (p) Stop();
    // Whatever the device asked the CDNs in this test was asked the way it should be.
    json recs =
        sim().Control("requests", {{"server", "re:^(profileCdn|stickerCdn)$"}, {"since", since0}});
    for (const json& r : recs) {
      EXPECT_FALSE(r.contains("headerProblems")) << r.dump();
      EXPECT_FALSE(r.contains("problems")) << r.dump();
      EXPECT_EQ(r["headers"].value("user-agent", ""), "Line/26.6.2") << r.dump();
    }
  }
  Sim& sim() { return Sim::Get(); }
  int64_t LastRequest() { return sim().Control("state").value("lastRequest", int64_t{0}); }

  void Start() { AskingBinary::Start(*acct); }
  json Avatar(const std::string& mid) { return Ask("avatar.get", {{"mid", mid}}); }
  json Sticker(const std::string& id) { return Ask("sticker.get", {{"stickerId", id}}); }
  static std::string PathOf(const json& answer) {
    return answer.contains("result") ? answer["result"].value("path", "<none>") : "<error>";
  }
  static std::string ErrorOf(const json& answer) {
    if (!answer.contains("error")) return "<no error>";
    return answer["error"]["data"].value("code", "") + " | " + answer["error"].value("message", "");
  }
  // A fresh picture path for the account's own profile.
  std::string OwnPicture(const json& entry) {
    static int n = 0;
    std::string path = "/os/p/" + acct->alias + "-" + std::to_string(++n);
    json set = entry;
    set["path"] = path;
    sim().Control("setPicture", set);
    sim().Control("updateProfile", {{"user", acct->alias}, {"picturePath", path}});
    return path;
  }
  size_t CdnRequests(const std::string& server, const std::string& path, int64_t since) {
    json r = sim().Control("requests", {{"server", server}, {"path", path}, {"since", since}});
    return r.is_array() ? r.size() : 0;
  }
  std::string Avatars() { return acct->dir.path + "/avatars"; }
  std::string Stickers() { return acct->dir.path + "/stickers"; }
  static void SetBack(const std::string& path, std::chrono::hours h) {
    fs::last_write_time(path, fs::last_write_time(path) - h);
  }

  std::unique_ptr<Account> acct;
  int64_t since0 = LastRequest();
};

TEST_F(Pictures, FirstFromTheCdnThenFromTheFolder) {
  const std::string picture = SizedPNG(3000);
  std::string path = OwnPicture({{"size", 3000}});
  sim().Control("setSticker", {{"id", "9001"}});
  Start();
  int64_t since = LastRequest();

  json a = Avatar(acct->mid);
  ASSERT_EQ(PathOf(a), Avatars() + "/" + acct->mid) << a.dump();
  EXPECT_EQ(ReadText(PathOf(a)), picture);
  EXPECT_EQ(Mode(Avatars()), 0700u);
  EXPECT_EQ(Mode(PathOf(a)), 0600u);
  json s = Sticker("9001");
  ASSERT_EQ(PathOf(s), Stickers() + "/9001.png") << s.dump();
  EXPECT_EQ(ReadText(PathOf(s)).substr(0, 8), picture.substr(0, 8));
  EXPECT_EQ(Mode(Stickers()), 0700u);
  EXPECT_EQ(Mode(PathOf(s)), 0600u);

  EXPECT_EQ(PathOf(Avatar(acct->mid)), PathOf(a));
  EXPECT_EQ(PathOf(Sticker("9001")), PathOf(s));
  EXPECT_EQ(CdnRequests("profileCdn", path + "/preview", since), 1u);
  EXPECT_EQ(CdnRequests("stickerCdn", "/stickershop/v1/sticker/9001/android/sticker.png", since),
            1u);
  json all = sim().Control("requests", {{"server", "re:Cdn$"}, {"since", since}});
  EXPECT_EQ(all.size(), 2u) << all.dump();
}

TEST_F(Pictures, MissingPicturesLeaveAMarkerForADay) {
  std::string path = OwnPicture({{"status", 404}});
  Start();
  int64_t since = LastRequest();
  EXPECT_EQ(PathOf(Avatar(acct->mid)), "");
  EXPECT_EQ(PathOf(Sticker("9002")), "");  // not in the catalog
  const std::string avatarMarker = Avatars() + "/" + acct->mid;
  const std::string stickerMarker = Stickers() + "/9002.png";
  ASSERT_TRUE(fs::exists(avatarMarker));
  EXPECT_EQ(fs::file_size(avatarMarker), 0u);
  EXPECT_EQ(fs::file_size(stickerMarker), 0u);

  // Within the day: no request at all, not even the profile.
  int64_t within = LastRequest();
  SetBack(avatarMarker, 23h);
  SetBack(stickerMarker, 23h);
  EXPECT_EQ(PathOf(Avatar(acct->mid)), "");
  EXPECT_EQ(PathOf(Sticker("9002")), "");
  json asked = sim().Control("requests", {{"since", within}});
  for (const json& r : asked) {
    EXPECT_NE(r["server"], "profileCdn");
    EXPECT_NE(r["server"], "stickerCdn");
    EXPECT_NE(r["thrift"].value("method", ""), "getProfile") << r.dump();
  }

  // A day on: asked once more each; the answers are there by now.
  sim().Control("setPicture", {{"path", path}, {"size", 500}});
  sim().Control("setSticker", {{"id", "9002"}});
  SetBack(avatarMarker, 2h);
  SetBack(stickerMarker, 2h);
  EXPECT_EQ(PathOf(Avatar(acct->mid)), avatarMarker);
  EXPECT_EQ(PathOf(Sticker("9002")), stickerMarker);
  EXPECT_EQ(fs::file_size(avatarMarker), 500u);
  EXPECT_EQ(CdnRequests("profileCdn", path + "/preview", since), 2u);
  EXPECT_EQ(CdnRequests("stickerCdn", "/stickershop/v1/sticker/9002/android/sticker.png", since),
            2u);
}

TEST_F(Pictures, FailuresLeaveNoFile) {
  OwnPicture({{"status", 500}});
  sim().Control("setSticker", {{"id", "9003"}, {"html", true}});
  sim().Control("setSticker", {{"id", "9004"}, {"status", 502}});
  Start();
  EXPECT_EQ(ErrorOf(Avatar(acct->mid)), "INTERNAL | INTERNAL: profile picture: HTTP 500");
  EXPECT_EQ(ErrorOf(Sticker("9003")), "INTERNAL | INTERNAL: sticker: not a picture");
  EXPECT_EQ(ErrorOf(Sticker("9004")), "INTERNAL | INTERNAL: sticker: HTTP 502");
  EXPECT_EQ(Entries(Avatars()), std::vector<std::string>{});
  EXPECT_EQ(Entries(Stickers()), std::vector<std::string>{});
}

TEST_F(Pictures, BadIdsAreRefusedBeforeAnyRequest) {
  Start();
  int64_t since = LastRequest();
  struct Case {
    const char* method;
    std::string params;  // raw JSON, so that escapes reach the bridge as a host writes them
    const char* message;
  };
  const Case cases[] = {
      {"avatar.get", R"({})", "mid"},
      {"avatar.get", R"({"mid":""})", "mid"},
      {"avatar.get", R"({"mid":"u1/../u2"})", "mid"},
      {"avatar.get", R"({"mid":"u1\\u2"})", "mid"},
      {"avatar.get", R"({"mid":"u1.png"})", "mid"},
      {"avatar.get", R"({"mid":"u1\u0000"})", "mid"},
      {"avatar.get", R"({"mid":"u1\nu2"})", "mid"},
      {"avatar.get", R"({"mid":"u1\u007f"})", "mid"},
      {"sticker.get", R"({})", "stickerId"},
      {"sticker.get", R"({"stickerId":"1234567890123456"})", "stickerId"},
      {"sticker.get", R"({"stickerId":"12x"})", "stickerId"},
      {"sticker.get", R"({"stickerId":"12\u0000"})", "stickerId"},
      {"sticker.get", R"({"stickerId":"12\n"})", "stickerId"},
      {"sticker.get", R"({"stickerId":"../1"})", "stickerId"},
  };
  static int id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    int mine = ++id;
    ASSERT_TRUE(p->SendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(mine) + R"(,"method":")" +
                            c.method + R"(","params":)" + c.params + "}"));
    json j;
    while (auto line = p->ReadLine(10s)) {
      j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == mine) break;
    }
    EXPECT_EQ(ErrorOf(j), std::string("BAD_PARAMS | BAD_PARAMS: ") + c.message);
  }
  json asked = sim().Control("requests", {{"since", since}});
  for (const json& r : asked) {
    EXPECT_NE(r["server"], "profileCdn");
    EXPECT_NE(r["server"], "stickerCdn");
    std::string m = r.contains("thrift") ? r["thrift"].value("method", "") : "";
    EXPECT_TRUE(m != "getProfile" && m != "getContactsV2" && m != "getChats") << r.dump();
  }
  EXPECT_FALSE(fs::exists(Avatars()));
  EXPECT_FALSE(fs::exists(Stickers()));
}

// Over the cap the picture is refused, not stored cut off: announced by its length, or found out
// while reading a body that announces none. Bodies this large take the HTTP engine's path for
// replies over 1 MiB.
TEST_F(Pictures, BodiesOverTheCapAreRefusedWithNoFile) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with a length" : "without a length");
    std::string id = announced ? "9005" : "9006";
    OwnPicture({{"size", 8 * 1024 * 1024 + 1}, {"noLength", !announced}});
    sim().Control("setSticker",
                  {{"id", id}, {"size", 4 * 1024 * 1024 + 1}, {"noLength", !announced}});
    Start();
    EXPECT_EQ(ErrorOf(Avatar(acct->mid)),
              "INTERNAL | INTERNAL: profile picture: larger than 8388608 bytes");
    EXPECT_EQ(ErrorOf(Sticker(id)), "INTERNAL | INTERNAL: sticker: larger than 4194304 bytes");
    EXPECT_EQ(Entries(Avatars()), std::vector<std::string>{});
    EXPECT_EQ(Entries(Stickers()), std::vector<std::string>{});
    Stop();
  }
}

// Killed while the body is being written: what is left is a temporary, which a later request
// neither serves nor mistakes for the picture; the picture is downloaded whole.
TEST_F(Pictures, KilledMidWriteLeavesNothingThatIsServed) {
  const size_t size = 600 * 1024;
  std::string path = OwnPicture({{"size", size}, {"stallAfter", 300 * 1024}});
  Start();
  ASSERT_TRUE(p->SendLine(json{
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "avatar.get"}, {"params", {{"mid", acct->mid}}}}
                              .dump()));
  // Wait until the first part of the body is on disk, under whatever name it is written.
  bool partial = false;
  for (int i = 0; i < 1000 && !partial; ++i) {
    for (const std::string& e : Entries(Avatars())) {
      std::error_code ec;
      if (fs::file_size(Avatars() + "/" + e, ec) >= 300 * 1024) partial = true;
    }
    if (!partial) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(partial) << "no partial picture on disk: " << p->Errors();
  ::kill(p->pid(), SIGKILL);
  p->Wait(10s);
  p.reset();
  EXPECT_FALSE(fs::exists(Avatars() + "/" + acct->mid))
      << "a partial file under the picture's name";

  sim().Control("setPicture", {{"path", path}, {"size", size}});
  int64_t since = LastRequest();
  Start();
  json a = Avatar(acct->mid);
  ASSERT_EQ(PathOf(a), Avatars() + "/" + acct->mid) << a.dump();
  std::string got = ReadText(PathOf(a));
  EXPECT_EQ(got.size(), size);
  EXPECT_TRUE(got == SizedPNG(size)) << "the served file is not the whole picture";
  EXPECT_EQ(CdnRequests("profileCdn", path + "/preview", since), 1u);
}

// Contacts, groups and rooms take their picture path from the name cache.
TEST_F(Pictures, ContactsAndGroupsByTheirPicturePath) {
  static int n = 0;
  std::string tag = acct->alias + "c" + std::to_string(++n);
  sim().Control("addUser",
                {{"alias", tag + "pic"}, {"name", "Pia"}, {"picturePath", "/os/p/" + tag + "pic"}});
  sim().Control("addUser", {{"alias", tag + "none"}, {"name", "Noa"}});
  sim().Control("addContact", {{"owner", acct->alias}, {"contact", tag + "pic"}});
  sim().Control("addContact", {{"owner", acct->alias}, {"contact", tag + "none"}});
  json g = sim().Control("addChat", {{"kind", "group"},
                                     {"alias", tag + "g"},
                                     {"name", "G"},
                                     {"picturePath", "/os/g/" + tag},
                                     {"members", {acct->alias, tag + "pic"}}});
  Start();
  json probe = Ask("contacts.get", {{"mids", {sim().Mid(tag + "pic")}}});
  if (ErrorOf(probe).find("not available in this build") != std::string::npos) {
    GTEST_SKIP() << "the name cache is not in this build";
  }
  std::string withPic = sim().Mid(tag + "pic"), without = sim().Mid(tag + "none");
  EXPECT_EQ(PathOf(Avatar(withPic)), Avatars() + "/" + withPic);
  EXPECT_EQ(PathOf(Avatar(without)), "");
  EXPECT_EQ(fs::file_size(Avatars() + "/" + without), 0u);
  std::string group = g.value("id", "");
  EXPECT_EQ(PathOf(Avatar(group)), Avatars() + "/" + group);
}

}  // namespace
}  // namespace ferrovane::incoming
