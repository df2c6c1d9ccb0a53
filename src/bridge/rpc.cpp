#include "bridge/rpc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/wipe.h"

namespace ferrovane::bridge {

ssize_t FdSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool FdSink::Write(std::string_view data) {
  return base::WriteAll(fd_, data);
}

void writer::send(const Json& value) {
  sendLine(base::DumpJson(value, base::JsonStyle::kChannel));
}

void writer::sendLine(std::string line, bool untilWritten) {
  line += '\n';
  std::unique_lock lock(mu_);
  drained_.wait(lock, [&] { return pending_.size() < kMaxPending; });
  pending_ += line;
  queued_ += line.size();
  if (writing_) {
    // The task that writes now takes this line along.
    uint64_t end = queued_;
    if (untilWritten) drained_.wait(lock, [&] { return written_ >= end; });
    return;
  }
  writing_ = true;
  while (!pending_.empty()) {
    std::string batch;
    batch.swap(pending_);
    lock.unlock();
    drained_.notify_all();
    out_->Write(batch);
    lock.lock();
    written_ += batch.size();
    drained_.notify_all();
  }
  writing_ = false;
}

void notify(writer& w, std::string_view method, const Json& params) {
  std::string line = R"({"jsonrpc":"2.0","method":)";
  base::AppendJsonString(line, method, false);
  line += R"(,"params":)";
  base::AppendJson(line, params, base::JsonStyle::kChannel);
  line += '}';
  w.sendLine(std::move(line));
}

std::optional<rpcRequest> parseRequest(std::string_view line) {
  // Bytes that are not UTF-8 can only sit inside strings in a valid line; they read as U+FFFD.
  std::string fixed;
  // The line may carry a password: the repaired copy does not outlive the parsing.
  struct WipeFixed {
    std::string& s;
    ~WipeFixed() { base::WipeString(s); }
  } wipeFixed{fixed};
  if (!base::IsValidUTF8(line)) {
    fixed = base::ToValidUTF8(line);
    line = fixed;
  }
  if (base::ValidateJson(line)) return std::nullopt;
  base::RawValue top = base::TrimmedValue(line);
  if (top.kind() != base::JsonKind::kObject) return std::nullopt;
  rpcRequest req;
  for (const base::RawMember& m : base::ObjectMembers(top)) {
    if (m.key == "id") {
      req.ID = base::CompactJson(m.value.text);
    } else if (m.key == "method") {
      if (m.value.kind() == base::JsonKind::kString) {
        req.Method = base::DecodeJsonString(m.value);
      } else if (!m.value.isNull()) {
        return std::nullopt;
      }
    } else if (m.key == "params") {
      req.Params.assign(m.value.text.data(), m.value.text.size());
    }
  }
  if (req.Method.empty()) return std::nullopt;
  return req;
}

std::string responseLine(std::string_view id, const HandlerResult& outcome) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += id;
  if (outcome.ok()) {
    line += R"(,"result":)";
    const std::optional<Json>& result = outcome.value();
    if (result) {
      base::AppendJson(line, *result, base::JsonStyle::kChannel);
    } else {
      line += "{}";
    }
    line += '}';
    return line;
  }
  Error e = classify(outcome.error());
  line += R"(,"error":{"code":-32000,"message":)";
  base::AppendJsonString(line, e.Text(), false);
  line += R"(,"data":{"code":)";
  base::AppendJsonString(line, e.Code, false);
  line += "}}}";
  return line;
}

void reply(writer& w, std::string_view id, const HandlerResult& outcome) {
  w.sendLine(responseLine(id, outcome));
}

void handleLine(std::string_view line, const std::shared_ptr<writer>& w, const Handler& handler,
                std::vector<std::function<void()>>& batch,
                const std::shared_ptr<const RequestWatch>& watch) {
  std::optional<rpcRequest> req = parseRequest(line);
  if (!req) {
    w->sendLine(kParseErrorLine);
    if (watch && watch->unparsable) watch->unparsable(line.size());
    return;
  }
  batch.push_back([w, handler, watch, r = std::move(*req)]() mutable {
    base::Clock* clock = nullptr;
    base::MonoTime start;
    if (watch) {
      clock = watch->clock != nullptr ? watch->clock : &base::SystemClock();
      start = clock->Monotonic();
    }
    // A method that throws is a fault of this program; the host still gets its answer.
    HandlerResult outcome = NewError(code::kInternal, "the request ended by an exception");
    RunGuarded([&] { outcome = handler(r.Method, r.Params); });
    base::Duration took = clock != nullptr ? clock->Monotonic() - start : base::Duration{};
    if (!r.ID.empty() && r.ID != "null") reply(*w, r.ID, outcome);
    // After the answer: a host waiting for it is not held up by the log.
    if (watch && watch->done) watch->done(r, outcome, took);
    // Parameters may hold a password; handlers take what they keep.
    base::WipeString(r.Params);
  });
}

bool readLines(Source& in, size_t startSize, size_t maxSize,
               const std::function<void(std::string_view)>& onLine,
               const std::function<void()>& onIdle) {
  std::string buf;
  buf.reserve(startSize);
  size_t start = 0;    // first byte of the current line
  size_t scanned = 0;  // bytes of the current line known to hold no newline
  for (;;) {
    const char* base = buf.data();
    const void* nl = std::memchr(base + scanned, '\n', buf.size() - scanned);
    if (nl != nullptr) {
      size_t end = static_cast<const char*>(nl) - base;
      std::string_view line(base + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) onLine(line);
      // A handled line may have carried a password: its bytes do not stay in the buffer.
      base::Wipe(buf.data() + start, end + 1 - start);
      start = scanned = end + 1;
      continue;
    }
    onIdle();
    scanned = buf.size();
    if (buf.size() - start >= maxSize) {  // the line does not fit
      base::WipeString(buf);
      return false;
    }
    if (start > 0) {
      // Moved down by hand, so that the bytes past the new end are wiped, not left behind.
      size_t rest = buf.size() - start;
      std::memmove(buf.data(), buf.data() + start, rest);
      base::Wipe(buf.data() + rest, start);
      buf.resize(rest);
      scanned -= start;
      start = 0;
    }
    size_t want = std::min(startSize, maxSize - buf.size());
    size_t old = buf.size();
    // Growth and shrinking copy into a new buffer; the old one is wiped before it is freed. A long
    // line is done with: its room is not kept for the rest of the session.
    bool shrink = buf.capacity() > 4 * startSize && buf.size() < startSize;
    if (shrink || buf.capacity() < old + want) {
      std::string moved;
      moved.reserve(shrink ? std::max(startSize, old + want)
                           : std::max(old + want, 2 * buf.capacity()));
      moved.assign(buf);
      base::WipeString(buf);
      buf.swap(moved);
    }
    buf.resize(old + want);
    ssize_t n = in.Read(buf.data() + old, want);
    if (n <= 0) {
      buf.resize(old);
      if (n == 0 && !buf.empty()) {
        std::string_view line(buf);
        if (line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) onLine(line);
        onIdle();
      }
      base::WipeString(buf);
      return true;
    }
    buf.resize(old + static_cast<size_t>(n));
  }
}

bool serve(Source& in, const std::shared_ptr<writer>& w, const Handler& handler, TaskGroup& tasks,
           std::shared_ptr<const RequestWatch> watch) {
  // Requests read in one go start together, once no complete line is left in the buffer.
  std::vector<std::function<void()>> batch;
  return readLines(
      in, kLineBufferStart, kLineBufferMax,
      [&](std::string_view line) { handleLine(line, w, handler, batch, watch); },
      [&] {
        if (!batch.empty()) tasks.GoAll(std::move(batch));
        batch.clear();
      });
}

}  // namespace ferrovane::bridge
