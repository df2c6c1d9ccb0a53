// Test doubles for the bridge: an account whose behaviour each test sets, a sink that collects
// output lines, and a fresh data folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/account.h"
#include "bridge/bridge.h"
#include "bridge/rpc.h"

namespace ferrovane::bridge::testing {

// Collects everything written, split into lines; waits for lines to arrive.
class CaptureSink final : public Sink {
 public:
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    buf_.append(data);
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(buf_.substr(start, nl - start));
    }
    buf_.erase(0, start);
    cv_.notify_all();
    return true;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (in real time, bounded) until at least n lines have arrived.
  bool WaitLines(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }
  // Waits until a line containing needle has arrived; returns it (empty when none came).
  std::string WaitFor(const std::string& needle,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::string Partial() {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::vector<std::string> lines_;
};

// A latch a test opens to let a blocked fake call go on.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until opened or ctx ends; returns ctx's error in that case.
  base::Error Wait(const base::Context& ctx) {
    uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    lock.unlock();
    ctx.RemoveOnDone(id);
    return open_ ? base::Error{} : ctx.Err();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FakeAccount final : public Account {
 public:
  std::function<base::Result<AccountInfo>(const base::Context&)> profile = [](const auto&) {
    AccountInfo a;
    a.Mid = "u0123456789abcdef0123456789abcdef";
    a.Name = "Alice";
    return base::Result<AccountInfo>(a);
  };
  std::function<base::Result<Json>(const base::Context&)> messages;
  std::function<base::Result<Json>()> chats = [] { return base::Result<Json>(Json::array()); };
  std::function<base::Error(const base::Context&)> logoutCall = [](const auto&) {
    return base::Error{};
  };
  // listen() blocks until the account context ends.
  std::atomic<bool> loggedOut{false};
  std::atomic<int> closed{0}, listened{0}, seeded{0}, refreshLoops{0}, healthLoops{0};
  std::atomic<int> logoutCalls{0}, profileCalls{0};

  std::mutex mu;
  std::vector<std::string> calls;  // "method args" of the account methods
  void Record(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  base::Result<AccountInfo> Profile(const base::Context& ctx) override {
    ++profileCalls;
    return profile(ctx);
  }
  bool isLoggedOut() const override { return loggedOut; }
  void close() override { ++closed; }
  void seedRev(const base::Context&) override { ++seeded; }
  void refreshLoop(const base::Context& ctx) override {
    ++refreshLoops;
    ctx.Wait();
  }
  void health(const base::Context& ctx) override {
    ++healthLoops;
    ctx.Wait();
  }
  void listen(const base::Context& ctx) override {
    ++listened;
    ctx.Wait();
  }
  base::Result<Json> ListChats() override {
    Record("chats.list");
    return chats();
  }
  base::Result<Json> Messages(const base::Context& ctx, const std::string& chatId,
                              const std::string& beforeId, int64_t beforeAt,
                              int64_t limit) override {
    Record(fmt::format("messages.list {} {} {} {}", chatId, beforeId, beforeAt, limit));
    if (messages) return messages(ctx);
    return Json::array();
  }
  base::Result<Json> SendText(const std::string& chatId, const std::string& text,
                              const std::string& replyTo) override {
    Record(fmt::format("send.text {} {} {}", chatId, text.size(), replyTo));
    Json j = Json::object();
    j["id"] = "1";
    return j;
  }
  base::Result<Json> SendImage(const std::string& chatId, const std::string& path) override {
    Record(fmt::format("send.image {} {}", chatId, path));
    return Json::object();
  }
  base::Result<Json> SendFile(const std::string& chatId, const std::string& path,
                              const std::string& name) override {
    Record(fmt::format("send.file {} {} {}", chatId, path, name));
    return Json::object();
  }
  base::Error MarkRead(const std::string& chatId, const std::string& messageId) override {
    Record(fmt::format("read {} {}", chatId, messageId));
    return {};
  }
  base::Result<MediaFile> FetchMedia(const base::Context&, const std::string& chatId,
                                     const std::string& messageId) override {
    Record(fmt::format("media.get {} {}", chatId, messageId));
    return MediaFile{"image/jpeg", "/data/media/x.jpg"};
  }
  base::Result<std::string> Avatar(const base::Context&, const std::string& mid) override {
    Record("avatar.get " + mid);
    return std::string("/data/avatars/a.jpg");
  }
  base::Result<std::string> Sticker(const base::Context&, const std::string& id) override {
    Record("sticker.get " + id);
    return std::string();
  }
  base::Result<Json> lookupContacts(const std::vector<std::string>& mids) override {
    Record(fmt::format("contacts.get {}", mids.size()));
    return Json::array();
  }
  base::Error refreshNow(const std::string& token) override {
    Record("refresh " + token);
    return {};
  }
  base::Error Logout(const base::Context& ctx) override {
    ++logoutCalls;
    return logoutCall(ctx);
  }
};

// A fresh folder under the test's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fvtest.XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline nlohmann::ordered_json Parse(const std::string& line) {
  return nlohmann::ordered_json::parse(line);
}

inline constexpr char kChat[] = "u0123456789abcdef0123456789abcdef";

}  // namespace ferrovane::bridge::testing
