// "send.image" and "send.file" end to end: the real binary with a stored session against the
// simulator, whose peers download, decrypt and compare what was sent. The encrypted road (sealed,
// and unsealed where the chat cannot seal), the plain road, the zip fallback for a refused file
// type, the size limits, and what every object request carried.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <fstream>
#include <random>

#include "base/encoding.h"
#include "harness.h"

namespace ferrovane::incoming {
namespace {

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The single entry of a zip archive: its name and bytes.
std::pair<std::string, std::string> Unzip(const std::string& z) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(z.data(), z.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  if (!za) {
    ADD_FAILURE() << "not a zip: " << zip_error_strerror(&err);
    if (src) zip_source_free(src);
    return {};
  }
  EXPECT_EQ(zip_get_num_entries(za, 0), 1);
  zip_stat_t st;
  zip_stat_index(za, 0, 0, &st);
  std::string name = st.name, body(st.size, '\0');
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  EXPECT_EQ(zip_fread(f, body.data(), body.size()), static_cast<zip_int64_t>(body.size()));
  zip_fclose(f);
  zip_close(za);
  return {name, body};
}

class SendMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim().error, "");
    acct = Account::Make();
    alice = sim().Mid("alice");
    dave = sim().Mid("dave");
    mark = sim().Control("state").value("lastRequest", int64_t{0});
    h = std::make_unique<BinaryHost>(*acct);
    ASSERT_TRUE(h->WaitState("ready", "connected")) << h->Log();
  }
  void TearDown() override {
    sim().Control("clearFaults");
    // Nothing this account sent was malformed in the service's eyes.
    EXPECT_EQ(sim().Control("problems", {{"since", mark}}), json::array());
    ObjectRequestsCarriedTheStoreToken();
  }
  Sim& sim() { return Sim::Get(); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string p = files.path + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  json Ask(const std::string& method, json params) {
    static int id = 0;
    auto r =
        h->Ask({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}}, 20s);
    if (!r) {
      ADD_FAILURE() << "no answer to " << method << "\n" << h->Log();
      return json::object();
    }
    return *r;
  }
  json Image(const std::string& chat, const std::string& path) {
    return Ask("send.image", {{"chatId", chat}, {"path", path}});
  }
  json File(const std::string& chat, const std::string& path, const std::string& name = "") {
    return Ask("send.file", {{"chatId", chat}, {"path", path}, {"name", name}});
  }
  // What the peer saw of a message, with the object downloaded, decrypted and checked.
  json Seen(const std::string& viewer, const std::string& id, bool withData = true) {
    return sim().Control("waitForPeerMessage", {{"viewer", viewer},
                                                {"id", id},
                                                {"media", true},
                                                {"withData", withData},
                                                {"timeoutMs", 10000}});
  }
  std::string DataOf(const json& seen) {
    return base::Base64Decode(seen["media"].value("data", "")).value();
  }
  json ObsRequests() { return sim().Control("requests", {{"server", "obs"}, {"since", mark}}); }
  void ObjectRequestsCarriedTheStoreToken() {
    for (const json& r : ObsRequests()) {
      std::string access = r["headers"].value("x-line-access", "");
      EXPECT_NE(access, acct->token) << r.dump();
      EXPECT_EQ(access.rfind("obs", 0), 0u) << r.dump();
      // Refused file types are the store's one expected refusal (the plain road's zip retry).
      bool refused =
          r["obs"].value("error", "").find("does not support file upload") != std::string::npos;
      bool expired = expiredOnPurpose && r.value("status", 0) == 401;
      EXPECT_TRUE(refused || expired || r.value("status", 0) / 100 == 2) << r.dump();
      if (r["obs"].value("kind", "") == "upload") {
        EXPECT_EQ(r["protocol"], "http/1.1") << r.dump();
      }
    }
  }

  std::unique_ptr<Account> acct;
  std::unique_ptr<BinaryHost> h;
  TempDir files;
  std::string alice, dave;
  int64_t mark = 0;
  bool expiredOnPurpose = false;  // a test made the store refuse its token once
};

// Alice seals; Dave has letter sealing off, so his chat gets plain media, or encrypted media
// in a message that is not sealed when the flow asks for encryption anyway.
TEST_F(SendMedia, EveryRoadOpensByteIdentical) {
  struct Case {
    const char* name;
    bool image;
    bool toAlice;
    bool forceEncrypted;  // a flow of 2 for a chat that cannot seal
    bool encrypted;
    bool sealed;
  } cases[] = {
      {"sealed image", true, true, false, true, true},
      {"sealed file", false, true, false, true, true},
      {"plain image", true, false, false, false, false},
      {"plain file", false, false, false, false, false},
      {"unsealed encrypted image", true, false, true, true, false},
      {"unsealed encrypted file", false, false, true, true, false},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string chat = c.toAlice ? alice : dave;
    if (c.forceEncrypted) {
      sim().Control("setMediaFlow", {{"chat", dave}, {"flow", {{"1", 2}, {"14", 2}}}});
    }
    std::string bytes = RandomBytes(300000 + seed, seed);
    ++seed;
    std::string path = Write(c.image ? "Photo.JPEG" : "report.pdf", bytes);
    json r = c.image ? Image(chat, path) : File(chat, path, "  Q3 report.pdf ");
    sim().Control("setMediaFlow", {{"chat", dave}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const json& m = r["result"];
    std::string name = c.image ? "Photo.JPEG" : "Q3 report.pdf";
    EXPECT_EQ(m["kind"], c.image ? "image" : "file");
    EXPECT_EQ(m["chatId"], chat);
    EXPECT_EQ(m["fromMe"], true);
    EXPECT_EQ(m.value("e2ee", false), c.sealed);
    EXPECT_EQ(m["media"], (json{{"name", name}, {"size", bytes.size()}}));
    EXPECT_FALSE(m.contains("text"));

    json seen = Seen(c.toAlice ? "alice" : "dave", m["id"]);
    ASSERT_EQ(seen["media"]["status"], "ok") << seen.dump();
    EXPECT_EQ(seen["media"]["encrypted"], c.encrypted);
    EXPECT_TRUE(DataOf(seen) == bytes);
    EXPECT_EQ(seen.value("problems", json::array()), json::array());
    const json& meta = seen["metadata"];
    if (c.encrypted) {
      EXPECT_EQ(meta["SID"], c.image ? "emi" : "emf");
      EXPECT_EQ(meta["contentType"], c.image ? "1" : "14");
      EXPECT_FALSE(meta.value("OID", "").empty());
      std::string km = seen["media"]["keyMaterial"];
      if (c.sealed) {
        // The service sees no key: only the sealed payload holds it.
        EXPECT_FALSE(meta.contains("ENC_KM")) << meta.dump();
        for (auto& [k, v] : meta.items())
          EXPECT_EQ(v.get<std::string>().find(km), std::string::npos) << k;
        EXPECT_EQ(seen["payload"]["keyMaterial"], km);
        EXPECT_EQ(meta["e2eeVersion"], "2");
      } else {
        EXPECT_EQ(meta["ENC_KM"], km);
        EXPECT_FALSE(meta.contains("e2eeVersion"));
      }
      if (c.sealed && !c.image) {
        EXPECT_EQ(seen["payload"]["fileName"], name);
      }
    }
    if (c.image && c.encrypted) {
      std::string enc = std::to_string(bytes.size() + 32);
      EXPECT_EQ(meta["FILE_SIZE"], enc);
      EXPECT_EQ(meta["FILE_NAME"], name);
      EXPECT_EQ(meta["MEDIA_CONTENT_INFO"],
                R"({"category":"original","extension":"jpg","fileSize":)" + enc + "}");
    }
    if (!c.image) {
      EXPECT_EQ(meta["FILE_NAME"], name);
      EXPECT_EQ(meta["FILE_SIZE"], std::to_string(bytes.size()));
      EXPECT_EQ(meta["contentType"], "14");
    }
  }
}

TEST_F(SendMedia, RefusedFileTypeGoesOutAsZip) {
  for (const std::string& chat : {alice, dave}) {
    SCOPED_TRACE(chat == alice ? "encrypted" : "plain");
    std::string bytes = RandomBytes(50000, 7);
    json r = File(chat, Write("setup.exe", bytes));
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["media"]["name"], "setup.exe.zip");
    json seen = Seen(chat == alice ? "alice" : "dave", r["result"]["id"]);
    ASSERT_EQ(seen["media"]["status"], "ok") << seen.dump();
    EXPECT_EQ(seen["metadata"]["FILE_NAME"], "setup.exe.zip");
    auto [entry, body] = Unzip(DataOf(seen));
    EXPECT_EQ(entry, "setup.exe");
    EXPECT_TRUE(body == bytes);
  }
}

TEST_F(SendMedia, SizeLimitsAndRefusedRequests) {
  // Exactly 25 MiB goes out as an image; the peer's digest shows it arrived whole.
  std::string big = RandomBytes(26214400, 3);
  json r = Image(alice, Write("big.png", big));
  ASSERT_TRUE(r.contains("result")) << r.dump().substr(0, 500);
  json seen = Seen("alice", r["result"]["id"], false);
  ASSERT_EQ(seen["media"]["status"], "ok") << seen.dump();
  EXPECT_EQ(seen["media"]["sha256"], Sha256Hex(big));
  big += 'x';
  std::string over = Write("over.png", big);
  big.clear();

  std::string empty = Write("empty.txt", "");
  int64_t before = sim().Control("state").value("lastRequest", int64_t{0});
  struct Case {
    const char* method;
    std::string path;
    std::string message;
  } cases[] = {
      {"send.image", over, "BAD_PARAMS: file size 26214401"},
      {"send.file", empty, "BAD_PARAMS: file size 0"},
      {"send.image", empty, "BAD_PARAMS: file size 0"},
      {"send.image", "big.png", "BAD_PARAMS: chatId and an absolute path are required"},
      {"send.file", "", "BAD_PARAMS: chatId and an absolute path are required"},
      {"send.file", files.path + "/none",
       "BAD_PARAMS: file: stat " + files.path + "/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    json e = Ask(c.method, {{"chatId", alice}, {"path", c.path}, {"name", ""}});
    ASSERT_TRUE(e.contains("error")) << e.dump();
    EXPECT_EQ(e["error"]["data"]["code"], "BAD_PARAMS");
    EXPECT_EQ(e["error"]["message"], c.message);
  }
  // Refused before any request to the service.
  EXPECT_EQ(sim().Control("requests", {{"account", acct->mid}, {"since", before}}), json::array());
}

// After a token refresh the store's token of the old access token is void: the next send
// fetches a new one instead of failing.
TEST_F(SendMedia, StoreTokenFollowsTheAccessToken) {
  json first = File(alice, Write("a.txt", "first"));
  ASSERT_TRUE(first.contains("result")) << first.dump();
  json refreshed = Ask("refresh", json::object());
  ASSERT_TRUE(refreshed.contains("result")) << refreshed.dump();
  int64_t at = sim().Control("state").value("lastRequest", int64_t{0});
  json second = File(alice, Write("b.txt", "second"));
  ASSERT_TRUE(second.contains("result")) << second.dump();
  EXPECT_EQ(DataOf(Seen("alice", second["result"]["id"])), "second");
  json fetched = sim().Control(
      "requests",
      {{"method", "acquireEncryptedAccessToken"}, {"account", acct->mid}, {"since", at}});
  EXPECT_EQ(fetched.size(), 1u);

  // A token the store no longer takes: the upload is refused once, the access token refreshed,
  // and the same bytes go up again.
  expiredOnPurpose = true;
  sim().Control("expireObsTokens", {{"account", acct->alias}});
  at = sim().Control("state").value("lastRequest", int64_t{0});
  std::string bytes = RandomBytes(200000, 11);
  json third = File(alice, Write("c.bin", bytes));
  ASSERT_TRUE(third.contains("result")) << third.dump() << "\n" << h->Log();
  EXPECT_TRUE(DataOf(Seen("alice", third["result"]["id"])) == bytes);
  std::vector<int> statuses;
  for (const json& r : sim().Control("requests", {{"server", "obs"}, {"since", at}})) {
    if (r["obs"].value("kind", "") != "upload") continue;
    statuses.push_back(r.value("status", 0));
    EXPECT_EQ(r["headers"].value("content-length", ""), std::to_string(bytes.size() + 32));
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 201}));
}

}  // namespace
}  // namespace ferrovane::incoming
