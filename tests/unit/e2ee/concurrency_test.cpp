// Sealing and opening (one-to-one and group) from several threads while another thread closes
// the manager: everything before the close works, everything after fails with the closed error,
// nothing races (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lineproto/e2ee/manager.h"
#include "manager_test_peer.h"

namespace ferrovane::e2ee {
namespace {

TEST(ManagerConcurrency, SealAndOpenWhileClosing) {
  const std::string kMe = "ume", kPeer = "upeer", kChat = "cchat";
  TestKey mine = NewTestKey(10), theirs = NewTestKey(20);
  Manager me, peer;
  ASSERT_FALSE(me.LoadMyKey(mine.exported));
  ASSERT_FALSE(peer.LoadMyKey(theirs.exported));
  me.RegisterPeerPublicKey(20, theirs.public_b64);
  peer.RegisterPeerPublicKey(10, mine.public_b64);

  auto wrapped = peer.WrapRegistrationGroupKey({mine.public_b64, theirs.public_b64});
  ASSERT_TRUE(wrapped.ok());
  line::E2EEGroupSharedKey mine_copy{1, 3, kPeer, 20, kMe, 10, (*wrapped)[0], {}, 2};
  line::E2EEGroupSharedKey peer_copy{1, 3, kPeer, 20, kPeer, 20, (*wrapped)[1], {}, 2};
  ASSERT_FALSE(me.UnwrapGroupSharedKey(kChat, mine_copy).Err);
  ASSERT_FALSE(peer.UnwrapGroupSharedKey(kChat, peer_copy).Err);
  auto direct = peer.EncryptMessageV2Raw(kMe, kPeer, 0, "", 20, 10, 0, "direct");
  auto group = peer.EncryptGroupMessageRaw(kChat, kPeer, 0, "group");
  ASSERT_TRUE(direct.ok() && group.ok());
  const line::Message direct_msg = TestMessage(kPeer, kMe, *direct);
  const line::Message group_msg = TestMessage(kPeer, kChat, *group);

  std::atomic<int> rounds{0};
  std::atomic<bool> closed{false};
  std::atomic<int> unexpected{0}, succeeded{0}, failed{0};
  // A failure is fine only once the manager is closed, and then it must be the fatal one.
  auto check = [&](const base::Error& err, bool closed_before) {
    if (!err) {
      succeeded++;
      if (closed_before) unexpected++;
      return;
    }
    failed++;
    if (!isFatalLTSMError(err)) unexpected++;
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      // Each worker goes on until it has made 100 calls after the close, however the threads
      // are scheduled.
      for (int i = 0, after = 0; after < 100; ++i) {
        bool was_closed = closed.load();
        if (was_closed) ++after;
        switch ((i + t) % 4) {
          case 0:
            check(me.EncryptMessageV2Raw(kPeer, kMe, 0, "", 10, 20, 0, "x").error(), was_closed);
            break;
          case 1:
            check(me.DecryptMessageV2(direct_msg).error(), was_closed);
            break;
          case 2:
            check(me.EncryptGroupMessageRaw(kChat, kMe, 0, "y").error(), was_closed);
            break;
          default:
            check(me.DecryptGroupMessage(group_msg, kChat).Err, was_closed);
            me.HasGroupKey(kChat, 3);
            me.IsMyKey(10);
            break;
        }
        rounds++;
      }
    });
  }
  std::thread closer([&] {
    while (rounds.load() < 400) std::this_thread::yield();
    me.Close();
    closed = true;
  });
  for (auto& w : workers) w.join();
  closer.join();
  EXPECT_EQ(unexpected.load(), 0);
  // The close came in the middle: both outcomes occurred.
  EXPECT_GE(succeeded.load(), 400);
  EXPECT_GT(failed.load(), 0);
  EXPECT_TRUE(closed.load());
  EXPECT_TRUE(base::Is(me.DecryptMessageV2(direct_msg).error(), gen::kErrRunnerClosed));
  EXPECT_TRUE(
      base::Is(me.EncryptGroupMessageRaw(kChat, kMe, 0, "z").error(), gen::kErrRunnerClosed));
}

}  // namespace
}  // namespace ferrovane::e2ee
