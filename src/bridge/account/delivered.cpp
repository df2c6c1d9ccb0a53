#include "bridge/account/delivered.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "bridge/store.h"

namespace ferrovane::bridge {

namespace {
// Ids are short decimal numbers; a file far beyond the bound is not one this process wrote whole,
// and a line this long is no id.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxIdBytes = 256;
}  // namespace

DeliveredLog::~DeliveredLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool DeliveredLog::open(std::string* problem) {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    if (problem) *problem = "open " + path_ + ": " + errnoText(errno);
    return false;
  }
  ::fchmod(fd_, 0600);  // a file left by an older umask or copied in
  return true;
}

std::vector<std::string> DeliveredLog::Load(std::string* problem) {
  std::vector<std::string> ids;
  struct stat sb {};
  if (::lstat(path_.c_str(), &sb) != 0 && errno == ENOENT) return ids;
  if (!open(problem)) return ids;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (problem) *problem = "read " + path_ + ": " + errnoText(errno);
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileBytes) {
      if (problem)
        *problem = path_ + " is larger than any this program writes; its ids are ignored";
      // Cleared at the next stored revision; until then new ids follow the old ones.
      return ids;
    }
  }
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    // "<revision> <id>"; a line without its revision counts as covered by any stored one.
    std::string_view line(text.data() + start, nl - start);
    int64_t rev = 0;
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view digits = line.substr(0, sp);
      if (!digits.empty() && digits.size() <= 18 &&
          digits.find_first_not_of("0123456789") == std::string_view::npos) {
        rev = std::stoll(std::string(digits));
        line.remove_prefix(sp + 1);
      }
    }
    if (!line.empty() && line.size() <= kMaxIdBytes) {
      ids.emplace_back(line);
      loaded_.emplace_back(rev, std::string(line));
    }
  }
  // A cut line goes, so that the next id starts a line of its own and the cut one never reads
  // back as another id.
  if (start < text.size() && ::ftruncate(fd_, static_cast<off_t>(start)) != 0 && problem)
    *problem = "truncate " + path_ + ": " + errnoText(errno);
  count_ = ids.size();
  return ids;
}

void DeliveredLog::Append(std::string_view id, int64_t rev, std::string* problem) {
  std::string line = std::to_string(rev);
  line += ' ';
  line += id;
  line += '\n';
  std::string why;
  if (open(&why)) {
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) {
      ++count_;
      failing_ = false;
      return;
    }
    why = "write " + path_ + ": " + (n < 0 ? errnoText(errno) : "short write");
    if (n > 0) (void)::write(fd_, "\n", 1);  // the next id starts on its own line
  }
  if (!failing_ && problem) *problem = why;
  failing_ = true;
}

void DeliveredLog::Clear(int64_t storedRev) {
  std::vector<std::pair<int64_t, std::string>> left;
  for (auto& e : loaded_)
    if (e.first > storedRev) left.push_back(std::move(e));
  if (left.empty()) {
    if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) return;  // the ids stay; cleared next time
    loaded_.clear();
    count_ = 0;
    return;
  }
  // Ids an earlier run delivered past the stored revision stay until a revision covers them;
  // replaced whole, so that a kill meanwhile keeps either file.
  std::string text;
  for (const auto& [rev, id] : left) text += std::to_string(rev) + ' ' + id + '\n';
  if (writeFileAtomic(path_, text)) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  loaded_ = std::move(left);
  count_ = loaded_.size();
}

}  // namespace ferrovane::bridge
