#include "bridge/account/seen.h"

namespace ferrovane::bridge {

std::optional<uint64_t> SeenIDs::Number(std::string_view id) {
  // Nineteen digits always fit; twenty may not, and ids that long are not the service's.
  if (id.empty() || id.size() > 19 || (id[0] == '0' && id.size() > 1)) return std::nullopt;
  uint64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool SeenIDs::Add(std::string_view id, base::MonoTime now, size_t sweepAbove,
                  base::Duration retention) {
  if (std::optional<uint64_t> n = Number(id)) {
    if (!numbers_.insert(*n).second) return false;
    numberOrder_.emplace_back(now, *n);
  } else {
    auto [it, added] = others_.emplace(id);
    if (!added) return false;
    otherOrder_.emplace_back(now, &*it);
  }
  if (size() <= sweepAbove) return true;
  size_t before = size();
  while (!numberOrder_.empty() && now - numberOrder_.front().first > retention) {
    numbers_.erase(numberOrder_.front().second);
    numberOrder_.pop_front();
  }
  while (!otherOrder_.empty() && now - otherOrder_.front().first > retention) {
    others_.erase(others_.find(*otherOrder_.front().second));
    otherOrder_.pop_front();
  }
  if (size() < before) {
    // Buckets stay at the largest size ever reached unless asked: after a burst has aged out,
    // give back what the ids that are left do not need.
    if (numbers_.bucket_count() > 4 * numbers_.size() + 64) numbers_.rehash(0);
    if (others_.bucket_count() > 4 * others_.size() + 64) others_.rehash(0);
  }
  return true;
}

}  // namespace ferrovane::bridge
