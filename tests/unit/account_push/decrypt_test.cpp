// Opening received messages before any key is needed: plain messages, too few chunks, key ids
// that do not decode. (Openings with keys fetched from the service run end to end.)
#include "bridge/account/decrypt.h"

#include <gtest/gtest.h>

#include "lineproto/e2ee/manager.h"

namespace ferrovane::bridge {
namespace {

TEST(Decrypt, FailuresBeforeAnyKeyIsFetched) {
  auto mgr = e2ee::NewManager();
  int calls = 0;
  KeyGlue g{*mgr, [&](const auto&) {
              ++calls;
              return base::Error::New("no service here");
            }};
  line::Message m;
  m.Text = "plain words";
  Decrypted d = decrypt(g, m);
  EXPECT_FALSE(d.encrypted);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.payload, (nlohmann::json{{"text", "plain words"}}));

  struct Case {
    std::vector<std::string> chunks;
    std::string err;
  } cases[] = {
      {{"a"}, "only 1 chunks"},
      {{"a", "b", "c", "d"}, "only 4 chunks"},
      {{"a", "b", "c", "AAAAAA==", "AAAB"}, "bad key ids"},  // 4 bytes, then 3
      {{"a", "b", "c", "not base64", "AAAAAQ=="}, "bad key ids"},
  };
  for (const Case& c : cases) {
    m.Chunks = c.chunks;
    d = decrypt(g, m);
    EXPECT_TRUE(d.encrypted);
    EXPECT_EQ(d.err.Text(), c.err);
    EXPECT_TRUE(d.payload.is_null());
  }
  EXPECT_EQ(calls, 0);
}

TEST(Decrypt, KeyFetchFailuresAreWrapped) {
  auto mgr = e2ee::NewManager();
  KeyGlue g{*mgr, [](const auto&) { return base::Error::New("unreachable"); }};
  EXPECT_FALSE(ensurePeerKeyByID(g, "u1", 0));  // nothing to fetch for id 0
  EXPECT_EQ(ensurePeerKeyByID(g, "u1", 7).Text(), "getE2EEPublicKey: unreachable");
  EXPECT_EQ(ensureGroupKey(g, "c1", 3).Text(), "unreachable");

  line::Message m;
  m.From = "u2";
  m.To = "c1";
  m.ToType = 2;
  m.Chunks = {"a", "b", "c", "AAAAAA==", "AAAAAw=="};  // sender key 0: nothing to fetch
  Decrypted d = decrypt(g, m);
  EXPECT_TRUE(d.encrypted);
  EXPECT_EQ(d.err.Text(), "group key 3: unreachable");
}

}  // namespace
}  // namespace ferrovane::bridge
