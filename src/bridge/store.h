// The session store: the State record kept in <data>/state.json, snapshots of it, changes with a
// save after each, and the atomic file replacement (temporary file, then rename).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace ferrovane::bridge {

// A point in time as state.json keeps it: RFC 3339 with nanoseconds and a zone offset. The zero
// value is "no time" (left out of the file).
struct Time {
  int64_t sec = 0;     // Unix seconds
  int32_t nsec = 0;    // 0..999999999
  int32_t offset = 0;  // zone offset east of UTC, in seconds, used when written
  bool set = false;

  bool IsZero() const { return !set; }
  // A time in the local zone (its offset at that instant).
  static Time Local(base::WallTime t);
  // "2025-03-01T12:00:05.123456789+01:00", trailing zeros of the fraction left out, "Z" for UTC.
  std::string Format() const;
  static base::Result<Time> Parse(std::string_view text);
  bool operator==(const Time& o) const {
    return set == o.set && (!set || (sec == o.sec && nsec == o.nsec && offset == o.offset));
  }
};

struct State {
  std::string Mid;
  std::string AccessToken;
  std::string RefreshToken;
  std::string Certificate;
  std::string DurationUntilRefreshSec;
  std::string TokenIssueTimeEpochSec;
  std::string LastPrimaryBindTime;
  std::string E2EEPublicKey;
  std::string EncryptedKeyChain;
  std::string E2EEVersion;
  std::string E2EEKeyID;
  std::map<std::string, std::string> ExportedKeyMap;
  bool NoE2EE = false;
  std::string LoginMethod;
  std::string Email;
  int64_t LocalRev = 0;
  Time LastRevAt;
  Time LoggedInAt;
  Time LastRefreshAt;

  // Access token and mid both present.
  bool loggedIn() const { return !AccessToken.empty() && !Mid.empty(); }
  // When the access token is due for a refresh, Unix ms; 0 when unknown.
  int64_t tokenExpiresAt() const;

  bool operator==(const State&) const = default;
};

// The file form of a State (two-blank indent, HTML escapes, no trailing newline).
std::string encodeState(const State& s);
// Reads the file form; the failure is the JSON reader's description.
base::Result<State> decodeState(std::string_view text);

// What the store needs to keep retrying a save that failed, and to say so.
struct StoreKeeping {
  base::Clock* clock = nullptr;
  // One log line (no secrets: the texts name the file and the reason only).
  std::function<void(const std::string&)> log;
  // Called, with no lock of the store held, whenever unsaved() changes.
  std::function<void()> changed;
  // Runs a retry off the clock's timer thread (a save writes and syncs a file); on that thread
  // when unset.
  std::function<void(std::function<void()>)> run;
};

// First wait before a failed save is tried again; it doubles up to the maximum.
inline constexpr std::chrono::milliseconds kSaveRetryStart{500};
inline constexpr std::chrono::seconds kSaveRetryMax{60};

class Store : public std::enable_shared_from_this<Store> {
 public:
  explicit Store(std::string dir) : Dir(std::move(dir)) {}
  ~Store();

  // A full copy of the current State, tokens and keys included: for callers that need most of it.
  State Get() const;
  // f(the current State) under the lock, for callers that need a field or two: no copy of the
  // session's secrets is made.
  template <class F>
  auto Read(F&& f) const {
    std::lock_guard lock(mu);
    return std::forward<F>(f)(static_cast<const State&>(S));
  }
  // Applies change under the lock, then saves; returns the save's failure (the change stays in
  // memory and the save is retried).
  base::Error Update(const std::function<void(State&)>& change, std::string_view why = {});
  // As Update, but a failed save undoes the change, so that the State still shows what the file
  // holds (a new session that could not be written is not one).
  base::Error Commit(const std::function<void(State&)>& change);
  // Applies change under the lock without saving (revision bookkeeping saves later on its own).
  void Modify(const std::function<void(State&)>& change);
  // Writes state.json from the current State; saves never overlap. A failure leaves the State
  // unsaved: the first failure of a streak is logged (with why, the change it was to write), and
  // the save is tried again after a growing wait until one succeeds.
  base::Error Save(std::string_view why = {});
  // Keeps only Mid, Certificate and Email, and saves; the ids delivered under the session go.
  base::Error ClearSession();

  // Turns on the retries and their log; until then a failed save is only returned.
  void Keep(StoreKeeping keeping);
  // At a clean stop: no more retries; one last save when the State is unsaved, its outcome logged.
  base::Error Flush();
  // Memory holds changes that state.json does not: the last save failed.
  bool unsaved() const;

  std::string avatarDir() const { return Dir + "/avatars"; }
  std::string mediaDir() const { return Dir + "/media"; }
  std::string stickerDir() const { return Dir + "/stickers"; }
  std::string statePath() const { return Dir + "/state.json"; }
  // The ids of messages delivered since the stored revision (kept by the running account).
  std::string deliveredPath() const { return Dir + "/delivered"; }
  // Removes that file, with the session it belongs to.
  void removeDelivered() const;

  const std::string Dir;

 private:
  friend base::Result<std::shared_ptr<Store>> openStore(const std::string& dir);
  base::Error saveLocked();  // Save with saveMu held
  // What a finished save leaves to do once saveMu is released: a log line, a change to report.
  struct Outcome {
    std::string line;
    bool flipped = false;
    std::shared_ptr<base::Timer> stale;  // a retry no longer needed
  };
  // Records a save's result (saveMu held); kept is false for a Commit, whose failure is undone.
  Outcome noteLocked(const base::Error& err, std::string_view why, bool kept);
  void report(Outcome o);
  void scheduleLocked();  // keepMu held
  void retry();

  std::mutex saveMu;  // taken before mu and keepMu
  mutable std::mutex mu;
  State S;

  mutable std::mutex keepMu;  // guards the fields below
  StoreKeeping keeping;
  bool dirty = false;    // the last save failed
  int failures = 0;      // failed saves of the current streak
  bool stopped = false;  // Flush ran: no more retries
  base::Duration wait = kSaveRetryStart;
  std::shared_ptr<base::Timer> timer;
};

// Creates the folder (mode 0700, with parents) and loads state.json if there is one.
base::Result<std::shared_ptr<Store>> openStore(const std::string& dir);

// Replaces path with bytes: writes a temporary file of its own beside path (mode 0600), then
// renames it over path. Safe for concurrent writers of the same path: the last rename wins whole.
base::Error writeFileAtomic(const std::string& path, std::string_view bytes);

// The same replacement for data that arrives in pieces (a download): the pieces go to a
// temporary file of its own beside path (mode 0600), and Commit renames it over path. Until
// then path is untouched; a file dropped without Commit removes its temporary.
class AtomicFile {
 public:
  // "open <path>.tmp: <reason>" when the temporary cannot be made.
  static base::Result<AtomicFile> Create(const std::string& path);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  base::Error Write(std::string_view bytes);
  base::Error Commit();
  // The temporary's name while the file is open.
  const std::string& tempPath() const { return tmp_; }

 private:
  AtomicFile(std::string path, std::string tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  void Discard();
  std::string path_, tmp_;
  int fd_ = -1;
};

// Whether a file name is one AtomicFile or writeFileAtomic gives its temporaries.
bool isTempName(std::string_view name);

// Creates dir and its missing parents with the given mode ("mkdir <path>: <reason>" on failure).
base::Error makeDirs(const std::string& dir, unsigned mode);

// Go-style text of an errno value ("permission denied").
std::string errnoText(int err);

}  // namespace ferrovane::bridge
