// Child process of the store crash test: saves one consistent state after another from several
// threads until it is killed, and prints the revision of every save that has finished.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bridge/store.h"

using namespace ferrovane;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto opened = bridge::openStore(argv[1]);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<bridge::Store> st = *opened;
  // A big member so that each save takes several writes.
  const std::string filler(256 * 1024, 'c');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        int64_t rev = 0;
        base::Error err = st->Update([&](bridge::State& s) {
          rev = s.LocalRev + 1;
          std::string r = std::to_string(rev);
          s = bridge::State{};
          s.Mid = "u0123456789abcdef0123456789abcdef";
          s.AccessToken = "token-" + r;
          s.Certificate = filler;
          s.Email = "rev-" + r;
          for (int k = 0; k < 50; ++k) s.ExportedKeyMap[std::to_string(k)] = r;
          s.LocalRev = rev;
        });
        if (err) {
          std::fprintf(stderr, "%s\n", err.Text().c_str());
          _exit(1);
        }
        base::WriteAll(1, "saved " + std::to_string(rev) + "\n");
      }
    });
  }
  for (auto& t : threads) t.join();
}
