// "media.get" end to end: the real binary with a stored session against the simulator's object
// storage and peers. Encrypted and plain images, video, audio and files, named and typed from
// their content; the "original" variant and its fallback; answers from the folder without
// traffic; a tampered object; a message beyond the 600 most recent; a process killed during a
// download. The waits for encoding objects run in process on a manual clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "harness.h"
#include "support/files.h"

namespace ferrovane::incoming {
namespace {

namespace fs = std::filesystem;
using testsupport::Entries;
using testsupport::Mode;

// Asks for media over JSON-RPC and checks the answer, the files in the account's media folder and
// the requests the object storage saw. MediaFetch makes a fresh account for each test; a test
// places peer messages in the simulator, starts the binary, asks through Get and compares the
// traffic recorded after a LastRequest mark. TearDown stops the process and then checks that the
// simulator noted no problems since SetUp. MediaFetchWaits replaces the process with a host inside
// the test, whose manual clock AskWaiting moves forward, so long waits cost no real time.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Seeded, so the same arguments give the same bytes on every run, and the different seeds in the
// tests keep one object's content from passing for another's.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r());
  return s;
}
// The length is given because the text contains zero bytes: 8 of signature, 4 of chunk length and
// 4 of chunk type make 16.
const std::string kPNGHead("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// The literal is split after \x18 because a hex escape takes in every hex digit that follows, and
// the "f" of "ftyp" is one. The length 16 keeps the zero bytes.
const std::string kMP4Head(
    "\0\0\0\x18"
    "ftypmp42\0\0\0\0",
    16);

// Three bytes form 24 bits, written as four groups of six. The casts to uint8_t matter: a negative
// char would spread its sign over the higher bits.
std::string B64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size, since size() - 2 would wrap around for strings shorter than two
  // bytes.
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  // One byte is left over, giving two characters and two pads. For "a", 0x61 << 16 yields the
  // groups 24 and 16, so "YQ==".
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}
std::string Unb64(const std::string& s) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : s) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    // Padding and any other character outside the alphabet are skipped.
    if (d < 0) continue;
    v = (v << 6) | uint32_t(d);
    bits += 6;
    // Fewer than eight bits remain after each byte, and older bits may run off the top of v
    // unharmed. "YQ==" gives 24 and 16, together 1552 in 12 bits; shifted right by 4 that is 97,
    // "a", and the last four bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

// Joins code and message so that one comparison covers both. An answer without an error becomes a
// text that cannot match and shows what came instead.
std::string ErrorOf(const json& answer) {
  if (!answer.contains("error")) return "<no error> " + answer.dump();
  return answer["error"]["data"].value("code", "") + " | " + answer["error"].value("message", "");
}

class MediaFetch : public ::testing::Test, public AskingBinary {
 protected:
  MediaFetch() : AskingBinary(30s) {}
  void SetUp() override {
    ASSERT_EQ(sim().error, "");
    acct = Account::Make();
    // Taken after the account is made, so the checks in TearDown cover the test's own traffic and
    // not that of the setup.
    since0 = LastRequest();
  }
  void TearDown() override {
    sim().Control("clearFaults");
    // Stopped before the records are read, so no request can arrive between the checks. Tests on
    // the in-process host have no process here, and their host is gone once the test body ends.
    if (p) Stop();
    // Whatever the device asked the object store was asked the way it should be.
    json recs = sim().Control("requests", {{"server", "obs"}, {"since", since0}});
    for (const json& r : recs) {
      EXPECT_FALSE(r.contains("headerProblems")) << r.dump();
      EXPECT_FALSE(r.contains("problems")) << r.dump();
    }
    EXPECT_EQ(sim().Control("problems", {{"since", since0}}), json::array());
  }
  Sim& sim() { return Sim::Get(); }
  int64_t LastRequest() { return sim().Control("state").value("lastRequest", int64_t{0}); }

  void Start() { AskingBinary::Start(*acct); }
  json Get(const std::string& chat, const std::string& id) {
    return Ask("media.get", {{"chatId", chat}, {"messageId", id}});
  }
  // A peer's media message to the account; its id.
  std::string Media(json peer) {
    // `peer` is a copy, so adding the receiver leaves the caller's value as it was.
    peer["to"] = acct->alias;
    json m = sim().Control("peerMedia", peer);
    EXPECT_TRUE(m.is_object() && m.contains("id")) << m.dump();
    return m.value("id", "");
  }
  // The object-storage requests since a mark: kind and path.
  std::vector<std::string> ObsRequests(int64_t since) {
    std::vector<std::string> out;
    for (const json& r : sim().Control("requests", {{"server", "obs"}, {"since", since}})) {
      std::string path = r.value("path", "");
      // Without a query, find returns npos and substr keeps the whole path.
      size_t q = path.find('?');
      out.push_back(r["obs"].value("kind", "?") + " " + path.substr(0, q) + " " +
                    std::to_string(r.value("status", 0)));
    }
    return out;
  }
  // Gateway calls since a mark, the push stream left out.
  size_t GatewayCalls(int64_t since) {
    size_t n = 0;
    for (const json& r : sim().Control("requests", {{"server", "gateway"}, {"since", since}})) {
      // The push stream runs beside the requests under test; counting it would spoil the checks
      // for zero calls.
      if (r.value("path", "").rfind("/PUSH", 0) != 0) ++n;
    }
    return n;
  }
  std::string MediaDir() { return acct->dir.path + "/media"; }

  std::unique_ptr<Account> acct;
  int64_t since0 = 0;
};

TEST_F(MediaFetch, EachKindNamedTypedAndThenServedFromTheFolder) {
  struct Case {
    const char* name;
    json peer;  // what the peer sends
    std::string data;
    std::string ext, mime;
    // The object-storage requests: kind, object (sid/ID or sid/OID, then the variant), status.
    std::vector<std::string> requests;
  };
  // Alice's rows are encrypted and lie under an object id of their own in emi, emv or emf; dave's
  // are plain and lie in m under the message id. A recognised head decides the type, as with .png.
  // Content without one gets the default of its kind, .jpg or .m4a. A file keeps its name's
  // extension in lower case, "Report.PDF" giving .pdf, unless that is unusable:
  // "archive.verylongext" falls back to the content.
  std::vector<Case> cases = {
      {"encrypted image",
       {{"from", "alice"}, {"kind", "image"}},
       kPNGHead + Bytes(3000, 1),
       ".png",
       "image/png",
       {"info emi/OID 200", "download emi/OID 200"}},
      {"encrypted image, key in the metadata",
       {{"from", "alice"}, {"kind", "image"}, {"kmInMetadata", true}},
       kPNGHead + Bytes(500, 2),
       ".png",
       "image/png",
       {"info emi/OID 200", "download emi/OID 200"}},
      {"plain image without its original",
       {{"from", "dave"}, {"kind", "image"}},
       kPNGHead + Bytes(700, 3),
       ".png",
       "image/png",
       {"info m/ID 200", "download m/ID/original 404", "download m/ID 200"}},
      {"plain image with its original",
       {{"from", "dave"}, {"kind", "image"}, {"original", true}},
       Bytes(900, 4),
       ".jpg",
       "image/jpeg",
       {"info m/ID 200", "download m/ID/original 200"}},
      {"encrypted video",
       {{"from", "alice"}, {"kind", "video"}},
       kMP4Head + Bytes(4000, 5),
       ".mp4",
       "video/mp4",
       {"info emv/OID 200", "download emv/OID 200"}},
      {"plain audio",
       {{"from", "dave"}, {"kind", "audio"}},
       Bytes(2500, 6),
       ".m4a",
       "audio/mp4",
       {"info m/ID 200", "download m/ID 200"}},
      {"encrypted file",
       {{"from", "alice"}, {"kind", "file"}, {"name", "Report.PDF"}},
       "%PDF-1.4 " + Bytes(1000, 7),
       ".pdf",
       "application/octet-stream",
       {"info emf/OID 200", "download emf/OID 200"}},
      {"plain file with a p value",
       {{"from", "dave"}, {"kind", "file"}, {"name", "notes.txt"}, {"pop", "p0p"}},
       "plain notes",
       ".txt",
       "application/octet-stream",
       {"info m/ID 200", "download m/ID 200"}},
      {"encrypted file without a usable extension",
       {{"from", "alice"}, {"kind", "file"}, {"name", "archive.verylongext"}},
       kPNGHead + Bytes(100, 8),
       ".png",
       "image/png",
       {"info emf/OID 200", "download emf/OID 200"}},
  };
  // Runs parallel to `cases`: entry i belongs to case i in both loops below.
  std::vector<std::pair<std::string, std::string>> ids;  // chat, message
  for (Case& c : cases) {
    // Arbitrary bytes are not valid UTF-8 and cannot travel in a JSON string, hence base64.
    c.peer["data"] = B64(c.data);
    ids.emplace_back(sim().Mid(c.peer["from"].get<std::string>()), Media(c.peer));
  }
  Start();

  std::vector<std::string> paths;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& [chat, id] = ids[i];
    // A new mark for each case, so the request list holds this fetch alone.
    int64_t mark = LastRequest();
    json a = Get(chat, id);
    ASSERT_TRUE(a.contains("result")) << a.dump() << p->Errors();
    EXPECT_EQ(a["result"]["path"], MediaDir() + "/" + id + c.ext);
    EXPECT_EQ(a["result"]["mime"], c.mime);
    std::string path = a["result"].value("path", "");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print thousands of binary bytes on
    // failure.
    EXPECT_TRUE(ReadText(path) == c.data) << "not the peer's bytes";
    EXPECT_EQ(Mode(path), 0600u);
    paths.push_back(path);

    // Every download after its own check of the object; the variant's 404 falls back.
    std::string oid;
    // The simulator chooses the object id, so it is looked up by message id; it is needed for the
    // rows that contain OID.
    for (const json& o : sim().Control("obsObjects", {}))
      if (o.value("messageId", "") == id) oid = o.value("oid", "");
    std::vector<std::string> want;
    for (std::string r : c.requests) {
      // Splits at the first and last space: "info emi/OID 200" gives the kind "info", the object
      // "emi/OID" and, from sp2 on, " 200" with its blank.
      size_t sp1 = r.find(' '), sp2 = r.rfind(' ');
      std::string kind = r.substr(0, sp1), obj = r.substr(sp1 + 1, sp2 - sp1 - 1);
      // The slash is part of the search so that "/ID" does not match inside "/OID". The
      // replacement starts one further on and keeps the slash: for message 12, "m/ID/original"
      // becomes "m/12/original".
      if (size_t at = obj.find("/OID"); at != std::string::npos) obj.replace(at + 1, 3, oid);
      if (size_t at = obj.find("/ID"); at != std::string::npos) obj.replace(at + 1, 2, id);
      want.push_back(kind + " /r/talk/" + obj + (kind == "info" ? "/object_info.obs" : "") +
                     r.substr(sp2));
    }
    // Compares the whole list in order, so a repeated check, a download before its check or an
    // extra request fails too.
    EXPECT_EQ(ObsRequests(mark), want);
  }
  EXPECT_EQ(Mode(MediaDir()), 0700u);

  // The second time from the folder: no request to any server but the open push stream.
  int64_t mark = LastRequest();
  for (size_t i = 0; i < cases.size(); ++i) {
    json a = Get(ids[i].first, ids[i].second);
    EXPECT_EQ(a["result"].value("path", ""), paths[i]) << cases[i].name;
    EXPECT_EQ(a["result"].value("mime", ""), cases[i].mime) << cases[i].name;
  }
  EXPECT_EQ(ObsRequests(mark), std::vector<std::string>{});
  EXPECT_EQ(GatewayCalls(mark), 0u);
}

TEST_F(MediaFetch, BadParametersAreRefusedBeforeAnyRequest) {
  Start();
  std::string alice = sim().Mid("alice");
  int64_t mark = LastRequest();
  struct Case {
    json params;
    const char* want;
  };
  // The message id becomes part of a file name in the media folder, so separators and dots must be
  // refused: "../state.json" would lead out of it.
  std::vector<Case> cases = {
      {{{"chatId", "nope"}, {"messageId", "1"}}, "BAD_PARAMS | BAD_PARAMS: chatId"},
      {{{"chatId", alice}, {"messageId", ""}}, "BAD_PARAMS | BAD_PARAMS: messageId"},
      {{{"chatId", alice}, {"messageId", "../state.json"}}, "BAD_PARAMS | BAD_PARAMS: messageId"},
      {{{"chatId", alice}, {"messageId", "12.3"}}, "BAD_PARAMS | BAD_PARAMS: messageId"},
      {{{"chatId", alice}, {"messageId", "a\\b"}}, "BAD_PARAMS | BAD_PARAMS: messageId"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(Ask("media.get", c.params)), c.want) << c.params;
  EXPECT_EQ(GatewayCalls(mark), 0u);
  EXPECT_EQ(ObsRequests(mark), std::vector<std::string>{});
}

TEST_F(MediaFetch, ATamperedObjectGivesDecryptFailedAndNoFile) {
  std::string id = Media({{"from", "alice"},
                          {"kind", "file"},
                          {"name", "a.txt"},
                          {"data", B64("the file's content")}});
  std::string oid;
  std::string stored;
  // Asks for the stored form, the encrypted bytes, because the damage has to be done to what the
  // client will download.
  for (const json& o : sim().Control("obsObjects", {{"sid", "emf"}, {"withData", true}})) {
    if (o.value("messageId", "") == id) {
      oid = o["oid"];
      stored = Unb64(o["data"]);
    }
  }
  // Fatal, because back() on an empty string is undefined, and without the object there is nothing
  // to damage.
  ASSERT_FALSE(stored.empty());
  // Flips the lowest bit of the last byte. The length stays the same, so only the integrity check
  // can notice.
  stored.back() ^= 1;
  sim().Control("obsSetObject", {{"sid", "emf"}, {"oid", oid}, {"data", B64(stored)}});
  Start();
  EXPECT_EQ(ErrorOf(Get(sim().Mid("alice"), id)),
            "DECRYPT_FAILED | DECRYPT_FAILED: file HMAC mismatch");
  // Looks for any name that begins with the message id, which covers the final file under whatever
  // extension as well as leftovers named after it.
  for (const std::string& e : Entries(MediaDir())) {
    EXPECT_NE(e.rfind(id, 0), 0u) << "left behind: " << e;
  }
}

TEST_F(MediaFetch, OnlyTheSixHundredMostRecentMessagesAreSearched) {
  // Far enough back that every message is in the past: the newest text lands at start + 2000 + 598
  // * 1000 = start + 600,000, still 400,000 before now.
  const int64_t start = sim().Control("state").value("now", int64_t{0}) - 1'000'000;
  std::string old = Media({{"from", "alice"},
                           {"kind", "audio"},
                           {"data", B64("old")},
                           {"createdTime", start},
                           {"history", true}});
  std::string last = Media({{"from", "alice"},
                            {"kind", "audio"},
                            {"data", B64("in range")},
                            {"createdTime", start + 1000},
                            {"history", true}});
  // 599 texts after `last` make it the 600th most recent message and `old` the 601st, one on each
  // side of the limit.
  for (int i = 0; i < 599; ++i) {
    sim().Control("peerText", {{"from", "alice"},
                               {"to", acct->alias},
                               {"text", "t" + std::to_string(i)},
                               {"createdTime", start + 2000 + i * 1000},
                               {"history", true}});
  }
  // With history pages that leave out their anchor, the 600 most recent are exactly six pages.
  sim().Control("settings", {{"previousMessagesAnchor", "exclude"}});
  Start();
  std::string alice = sim().Mid("alice");
  // The oldest message within reach, so finding it needs the sixth page as well.
  json found = Get(alice, last);
  ASSERT_TRUE(found.contains("result")) << found.dump();
  EXPECT_EQ(ReadText(found["result"]["path"].get<std::string>()), "in range");
  // Beyond them, whichever way the service reads the anchor: six pages and no download.
  for (const char* anchor : {"exclude", "include"}) {
    sim().Control("settings", {{"previousMessagesAnchor", anchor}});
    int64_t mark = LastRequest();
    EXPECT_EQ(ErrorOf(Get(alice, old)), "NOT_FOUND | NOT_FOUND: message") << anchor;
    // One call for the newest page and five for older ones make the six pages; a seventh would
    // have found `old`.
    EXPECT_EQ(
        sim().Control("requests", {{"method", "getRecentMessagesV2"}, {"since", mark}}).size(), 1u);
    EXPECT_EQ(
        sim()
            .Control("requests", {{"method", "getPreviousMessagesV2WithRequest"}, {"since", mark}})
            .size(),
        5u);
    EXPECT_EQ(ObsRequests(mark), std::vector<std::string>{});
  }
}

// Killed while the object is being written: what is left is a temporary that a later request
// neither serves nor mistakes for the file; the next fetch downloads the object whole.
TEST_F(MediaFetch, KilledDuringADownloadLeavesNothingThatIsServed) {
  // 3 MiB, well beyond the point where the simulator stalls, so the download cannot finish before
  // the kill.
  const std::string data = kPNGHead + Bytes(3 << 20, 9);
  std::string id = Media({{"from", "alice"}, {"kind", "image"}, {"data", B64(data)}});
  std::string oid;
  for (const json& o : sim().Control("obsObjects", {{"sid", "emi"}}))
    if (o.value("messageId", "") == id) oid = o["oid"];
  // The simulator stops sending after 1 MiB and leaves the download hanging, which gives a steady
  // moment to kill the process in.
  sim().Control("obsSetObject", {{"sid", "emi"}, {"oid", oid}, {"stallAfter", 1 << 20}});
  Start();
  // Sent as a bare line, because Get would wait for an answer that cannot come while the download
  // hangs.
  ASSERT_TRUE(p->SendLine(json{{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"method", "media.get"},
                               {"params", {{"chatId", sim().Mid("alice")}, {"messageId", id}}}}
                              .dump()));
  // Wait until the first part of the content is on disk, under whatever name it is written.
  bool partial = false;
  // Polls up to 1000 times with 10 ms pauses, so about ten seconds at least before giving up.
  for (int i = 0; i < 1000 && !partial; ++i) {
    for (const std::string& e : Entries(MediaDir())) {
      std::error_code ec;
      // The threshold is 1,048,576 - 32 - 262,144 = 786,400 bytes, below what the simulator sends
      // before stalling, so content not yet written out does not keep the loop waiting.
      if (fs::file_size(MediaDir() + "/" + e, ec) >= (1 << 20) - 32 - 256 * 1024) partial = true;
    }
    if (!partial) std::this_thread::sleep_for(10ms);
  }
  // Killing the process before anything was written would prove nothing about leftovers.
  ASSERT_TRUE(partial) << "no partial file on disk: " << p->Errors();
  ::kill(p->pid(), SIGKILL);
  // The old process must be gone and its handle released before a second one starts on the same
  // account folder.
  p->Wait(10s);
  p.reset();
  EXPECT_FALSE(fs::exists(MediaDir() + "/" + id + ".png")) << "a partial file under its name";

  // A null value lifts the stall, so the same object can now be read to its end.
  sim().Control("obsSetObject", {{"sid", "emi"}, {"oid", oid}, {"stallAfter", nullptr}});
  Start();
  // The new process finds the first one's remains in the folder and must still fetch the object in
  // full.
  json a = Get(sim().Mid("alice"), id);
  ASSERT_TRUE(a.contains("result")) << a.dump();
  EXPECT_EQ(a["result"]["path"], MediaDir() + "/" + id + ".png");
  EXPECT_TRUE(ReadText(a["result"]["path"].get<std::string>()) == data)
      << "the served file is not the whole object";
}

// In process on a manual clock: the store's encoding waits of the object-storage client and the
// bridge's own waits between its three attempts pass without real time.
class MediaFetchWaits : public MediaFetch {
 protected:
  // The answer to one request, moving the clock over each wait of 2 or 4 s that the fetch
  // sleeps; waits lists them in order.
  json AskWaiting(InProcessHost& h, const json& params, std::vector<base::Duration>* waits) {
    static int id = 1000;
    // A fresh id for each question, so a late answer to an earlier one cannot be taken for this
    // one.
    int mine = ++id;
    EXPECT_TRUE(
        h.Send(json{{"jsonrpc", "2.0"}, {"id", mine}, {"method", "media.get"}, {"params", params}}
                   .dump()));
    // Measured on the real clock, since the manual one moves only when this loop moves it and
    // could never run out by itself.
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      // The 2 ms are real time in which the host can work and set its next timer. While lines keep
      // coming, the loop reads on and leaves the clock alone.
      if (auto line = h.ReadLine(2ms)) {
        // With exceptions switched off, a line that is not JSON gives a discarded value, which is
        // not an object and is passed over, as are notifications and answers with other ids.
        json j = json::parse(*line, nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"] == mine) return j;
        continue;
      }
      base::Duration d = clock.NextTimerIn();
      // Only exact distances of 2 s or 4 s count as waits of the fetch. Other timers of the host
      // are neither recorded nor brought forward by themselves.
      if (d == 2s || d == 4s) {
        waits->push_back(d);
        clock.Advance(d);
      }
    }
    ADD_FAILURE() << "no answer to media.get " << params.dump();
    return json::object();
  }
  size_t Count(const std::vector<std::string>& reqs, const std::string& prefix) {
    size_t n = 0;
    // Adds the comparison itself, 1 for a request that begins with the prefix and 0 otherwise.
    for (const std::string& r : reqs) n += r.rfind(prefix, 0) == 0;
    return n;
  }
  base::ManualClock clock{std::chrono::system_clock::now()};
};

TEST_F(MediaFetchWaits, EncodingObjectsAreWaitedForWithinTheBound) {
  std::string dave = sim().Mid("dave");
  std::string ing = Media(
      {{"from", "dave"}, {"kind", "video"}, {"data", B64(kMP4Head + "v")}, {"encodeChecks", 2}});
  std::string busy = Media({{"from", "dave"}, {"kind", "audio"}, {"data", B64("a")}});
  // 1000 is far more than the 18 checks the fetch will make, so this object never becomes ready
  // within the test.
  std::string never = Media({{"from", "dave"},
                             {"kind", "file"},
                             {"name", "x.bin"},
                             {"data", B64("f")},
                             {"encodeChecks", 1000}});
  InProcessHost h(*acct, clock);
  // The host must be connected before the first mark is taken and the clock is moved.
  ASSERT_TRUE(h.WaitState("ready", "connected")) << h.Log();

  // "ing" twice: two waits of 2 s, then the download.
  int64_t mark = LastRequest();
  std::vector<base::Duration> waits;
  json a = AskWaiting(h, {{"chatId", dave}, {"messageId", ing}}, &waits);
  ASSERT_TRUE(a.contains("result")) << a.dump() << h.Log();
  EXPECT_EQ(a["result"]["mime"], "video/mp4");
  // Two checks report encoding and the third finds the object ready, so there is a wait after each
  // of the first two and none before the download.
  EXPECT_EQ(waits, (std::vector<base::Duration>{2s, 2s}));
  EXPECT_EQ(ObsRequests(mark),
            (std::vector<std::string>{"info /r/talk/m/" + ing + "/object_info.obs 200",
                                      "info /r/talk/m/" + ing + "/object_info.obs 200",
                                      "info /r/talk/m/" + ing + "/object_info.obs 200",
                                      "download /r/talk/m/" + ing + " 200"}));

  // A download answered 202: checked again after 2 s.
  sim().Control("addFault", {{"server", "obs"}, {"path", "/r/talk/m/" + busy}, {"status", 202}});
  mark = LastRequest();
  // AskWaiting appends to the list, so the previous question's waits have to go first.
  waits.clear();
  a = AskWaiting(h, {{"chatId", dave}, {"messageId", busy}}, &waits);
  ASSERT_TRUE(a.contains("result")) << a.dump() << h.Log();
  EXPECT_EQ(ReadText(a["result"]["path"].get<std::string>()), "a");
  // The 202 is answered once. The client then repeats the check as well as the download, with a
  // single wait in between.
  EXPECT_EQ(waits, std::vector<base::Duration>{2s});
  EXPECT_EQ(ObsRequests(mark),
            (std::vector<std::string>{"info /r/talk/m/" + busy + "/object_info.obs 200",
                                      "download /r/talk/m/" + busy + " 202",
                                      "info /r/talk/m/" + busy + "/object_info.obs 200",
                                      "download /r/talk/m/" + busy + " 200"}));

  // Never ready: three attempts of six checks and five waits each, 2 and 4 s between them.
  mark = LastRequest();
  waits.clear();
  a = AskWaiting(h, {{"chatId", dave}, {"messageId", never}}, &waits);
  EXPECT_EQ(ErrorOf(a), "INTERNAL | INTERNAL: LINE OBS object encoding incomplete after 5 retries");
  // Attempt 1 gives five waits of 2 s and then 1 * 2 s, attempt 2 gives five and then 2 * 2 s,
  // attempt 3 gives five and nothing after. The list is thus eleven times 2 s, once 4 s and five
  // times 2 s, 36 s on the clock.
  std::vector<base::Duration> want;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    for (int i = 0; i < 5; ++i) want.push_back(2s);
    if (attempt < 3) want.push_back(attempt * 2s);
  }
  EXPECT_EQ(waits, want);
  std::vector<std::string> reqs = ObsRequests(mark);
  // Three attempts of six checks each; the error text counts only the five retries of one attempt.
  EXPECT_EQ(Count(reqs, "info "), 18u);
  EXPECT_EQ(Count(reqs, "download "), 0u);
  // The folder holds the two finished files and no entry for the failed fetch, not even a
  // temporary.
  EXPECT_EQ(Entries(MediaDir()), (std::vector<std::string>{ing + ".mp4", busy + ".m4a"}));
}

}  // namespace
}  // namespace ferrovane::incoming
