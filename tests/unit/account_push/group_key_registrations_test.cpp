// One group-key registration per chat for concurrent sends: who runs it, who takes its result,
// and a wait that its context ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bridge/account/encrypt.h"

namespace ferrovane::bridge {
namespace {

// Every send took its ticket before fetching, so each one's "not found" is answered by the one
// registration, whether it joins while it runs or comes after it ended; its failure too.
TEST(GroupKeyRegistrations, ConcurrentSendsShareOneResult) {
  struct Case {
    const char* name;
    const char* failure;  // null: the registration succeeds
  } cases[] = {{"success", nullptr}, {"failure", "registration refused"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupKeyRegistrations regs;
    constexpr int kSends = 8;
    std::vector<uint64_t> tickets;
    for (int i = 0; i < kSends; ++i) tickets.push_back(regs.Ticket());
    std::atomic<int> runs{0};
    std::vector<base::Error> results(kSends);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSends; ++i) {
      threads.emplace_back([&, i] {
        results[i] = regs.Register(base::Context(), "c1", tickets[i], [&] {
          ++runs;
          return c.failure ? base::Error::New(c.failure) : base::Error();
        });
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
    for (const base::Error& err : results) EXPECT_EQ(err.Text(), c.failure ? c.failure : "");

    // A send that fetched after that registration ended registers again.
    EXPECT_FALSE(regs.Register(base::Context(), "c1", regs.Ticket(), [&] {
      ++runs;
      return base::Error();
    }));
    EXPECT_EQ(runs, 2);
  }
}

// A waiter whose context ends returns at once with its error, while the registration it waited
// for goes on; another chat's registration does not wait for it at all.
TEST(GroupKeyRegistrations, WaitEndsWithItsContext) {
  GroupKeyRegistrations regs;
  const uint64_t ticket = regs.Ticket();
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread leader([&] {
    base::Error err = regs.Register(base::Context(), "c1", ticket, [&] {
      started.set_value();
      released.wait();
      return base::Error();
    });
    EXPECT_FALSE(err) << err.Text();
  });
  started.get_future().wait();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  bool ran = false;
  std::thread waiter([&, ctx = ctx] {
    base::Error err = regs.Register(ctx, "c1", ticket, [&] {
      ran = true;
      return base::Error();
    });
    EXPECT_TRUE(base::Is(err, base::kCanceled)) << err.Text();
  });
  cancel();
  waiter.join();  // before the registration ends
  EXPECT_FALSE(ran);

  int other = 0;
  EXPECT_FALSE(regs.Register(base::Context(), "c2", ticket, [&] {
    ++other;
    return base::Error();
  }));
  EXPECT_EQ(other, 1);

  release.set_value();
  leader.join();
}

}  // namespace
}  // namespace ferrovane::bridge
