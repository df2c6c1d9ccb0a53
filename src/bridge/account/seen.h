// The message ids already delivered to the host, with the time each was first seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/clock.h"

namespace ferrovane::bridge {

// Not thread-safe: the account guards it with its own lock.
//
// The service's ids are decimal numbers, so those are held as 64-bit integers: about 56 bytes an
// id with the set, its buckets and the order, where two copies of a string in a map and a queue
// took over 180. Any other text is held as it is, so that no two different ids ever meet.
class SeenIDs {
 public:
  // Records id as seen at now; false when it was held already. Then, while more than sweepAbove
  // ids are held, those first seen more than retention before now are forgotten.
  bool Add(std::string_view id, base::MonoTime now, size_t sweepAbove, base::Duration retention);
  size_t size() const { return numbers_.size() + others_.size(); }

  // The number an id is held as: canonical decimal text only (no sign, no leading zero), so that
  // "7" and "07" stay two ids.
  static std::optional<uint64_t> Number(std::string_view id);

 private:
  // Times are monotonic, so each order is oldest first and a sweep looks only at what it removes.
  std::unordered_set<uint64_t> numbers_;
  std::deque<std::pair<base::MonoTime, uint64_t>> numberOrder_;
  std::unordered_set<std::string> others_;
  std::deque<std::pair<base::MonoTime, const std::string*>> otherOrder_;  // into others_
};

}  // namespace ferrovane::bridge
