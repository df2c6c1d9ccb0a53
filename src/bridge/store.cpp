/*
 * Keeps one session record in memory and mirrors it to a JSON file that is replaced whole.
 * openStore loads the record; later changes pass through Modify and Save, or through Commit, which
 * takes its change back when the write fails. Both paths write in saveLocked, turn the result into
 * an Outcome in noteLocked, and hand that to report once the locks are released. A failed Save
 * arms a timer whose retry saves again, until one succeeds or Flush ends the retries. Disk writes
 * of the record run under saveMu alone, so readers of the State do not wait for them. AtomicFile
 * gives other files the same replacement by rename.
 */
#include "bridge/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "bridge/record.h"
#include "lineproto/ltsm/secret.h"

namespace ferrovane::bridge {

// Lowers the first letter so the text reads on after a colon, but leaves a word that starts with
// two capitals, such as an acronym, as it is.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {

// err is passed as a value because a cleanup call such as close may change errno before the text
// is built.
base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the year's end, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day of the March-based year, from 0. For 1970-01-01 the month counts as 10, giving (1530 +
  // 2) / 5 + 0 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 to 1970-01-01. That date has
  // era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365. With doe 135080 this is (135080
  // - 92 + 3 - 0) / 365 = 369, the year within the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0, so 10 and 11 are January and February of the next civil year;
  // the last lines below turn it back.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// C++ division cuts towards zero; this one rounds down, so instants before 1970 keep a remainder
// that is not negative. FloorDiv(-1, 86400) is -1, not 0. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Go's zero time instant, 0001-01-01T00:00:00Z.
const int64_t kZeroTimeSec = DaysFromCivil(1, 1, 1) * 86400;

// m must be 1 to 12, as it indexes the table; Parse checks the month before it calls this.
unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Overwrites the tokens and keys of a State that is about to be dropped.
void WipeSecrets(State& s) {
  for (std::string* secret :
       {&s.AccessToken, &s.RefreshToken, &s.E2EEPublicKey, &s.EncryptedKeyChain}) {
    ltsm::WipeString(*secret);
  }
  // Only the map's values are overwritten; its keys stay readable.
  for (auto& entry : s.ExportedKeyMap) ltsm::WipeString(entry.second);
}

}  // namespace

Time Time::Local(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Time out;
  // Rounding down keeps nsec within 0..999999999 before 1970 too: -1 ns becomes sec -1 and nsec
  // 999999999.
  out.sec = FloorDiv(ns, 1'000'000'000);
  out.nsec = static_cast<int32_t>(ns - out.sec * 1'000'000'000);
  std::time_t tt = static_cast<std::time_t>(out.sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The offset belongs to this instant, daylight saving included, so two times from one zone may
  // carry different offsets.
  out.offset = static_cast<int32_t>(tm.tm_gmtoff);
  out.set = true;
  return out;
}

std::string Time::Format() const {
  // Shifting by the offset first lets plain UTC calendar arithmetic yield the local date and clock
  // time.
  int64_t local = sec + offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (nsec != 0) {
    // Padded to nine digits before the zeros are cut: 120000000 gives ".12" and 5 gives
    // ".000000005". nsec is not 0 here, so the loop stops at a digit.
    std::string frac = fmt::format("{:09d}", nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on the absolute value: -19800 gives
    // "-05:30".
    int32_t off = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

base::Result<Time> Time::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Error::New(fmt::format("parsing time {} as RFC 3339: {}", base::Quote(text), why));
  };
  // Reads exactly len digits at the position, with no sign or blank allowed, and checks the length
  // first, so a short text fails instead of being read past its end.
  auto num = [&](size_t at, size_t len, int64_t* out) {
    if (at + len > text.size()) return false;
    int64_t v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  // The order matters: the size test comes before the first direct index into text. The 19
  // characters up to the seconds have fixed places.
  if (!num(0, 4, &y) || text.size() < 19 || text[4] != '-' || !num(5, 2, &mo) || text[7] != '-' ||
      !num(8, 2, &d) || text[10] != 'T' || !num(11, 2, &h) || text[13] != ':' || !num(14, 2, &mi) ||
      text[16] != ':' || !num(17, 2, &s)) {
    return fail("bad layout");
  }
  if (mo < 1 || mo > 12) return fail("month out of range");
  if (d < 1 || d > DaysIn(y, static_cast<unsigned>(mo))) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (s > 59) return fail("second out of range");
  size_t i = 19;
  int64_t nsec = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the ninth are read but dropped, so a longer fraction is cut, not rounded.
      if (digits < 9) nsec = nsec * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return fail("bad fraction");
    // Scales a short fraction up to nanoseconds: ".5" has one digit and becomes 500000000.
    for (size_t k = digits; k < 9; ++k) nsec *= 10;
  }
  int64_t offset = 0;
  if (i < text.size() && text[i] == 'Z') {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int64_t oh, om;
    // The size test guards text[i + 3]. Only the form with a colon is accepted, six characters
    // such as "+01:00", which is what i then skips.
    if (!num(i + 1, 2, &oh) || i + 3 >= text.size() || text[i + 3] != ':' || !num(i + 4, 2, &om))
      return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail("missing zone");
  }
  if (i != text.size()) return fail("extra text");
  Time t;
  // The text holds local time, so the offset is subtracted to get Unix time: 12:00 at +01:00 is
  // 11:00 UTC.
  t.sec = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
          mi * 60 + s - offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = static_cast<int32_t>(offset);
  // Go's zero instant counts as "no time" whatever zone it was written in. The reset below also
  // clears its seconds and offset, and encodeState then leaves the key out.
  t.set = !(t.sec == kZeroTimeSec && t.nsec == 0);
  if (!t.set) t = Time{};
  return t;
}

int64_t State::tokenExpiresAt() const {
  // The whole string must be one number: from_chars stops at the first other character, so "3600s"
  // fails the test on ptr.
  auto parse = [](const std::string& s, int64_t* out) {
    auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
    return !s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size();
  };
  int64_t issued, duration;
  if (!parse(TokenIssueTimeEpochSec, &issued) || !parse(DurationUntilRefreshSec, &duration))
    return 0;
  if (issued <= 0 || duration <= 0) return 0;
  // A time that does not fit in milliseconds is as unknown as a missing one.
  int64_t sum, ms;
  // "1740000000" and "3600" give 1740003600000. Both the sum and the product are checked, because
  // signed overflow is undefined in C++.
  if (__builtin_add_overflow(issued, duration, &sum) || __builtin_mul_overflow(sum, 1000, &ms))
    return 0;
  return ms;
}

std::string encodeState(const State& s) {
  // The ordered object keeps keys in the order they are added, so the same State gives the same
  // text each time.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto time = [&](const char* key, const Time& t) {
    if (!t.IsZero()) j[key] = t.Format();
  };
  str("mid", s.Mid);
  str("accessToken", s.AccessToken);
  str("refreshToken", s.RefreshToken);
  str("certificate", s.Certificate);
  str("durationUntilRefreshSec", s.DurationUntilRefreshSec);
  str("tokenIssueTimeEpochSec", s.TokenIssueTimeEpochSec);
  str("lastPrimaryBindTime", s.LastPrimaryBindTime);
  str("e2eePublicKey", s.E2EEPublicKey);
  str("encryptedKeyChain", s.EncryptedKeyChain);
  str("e2eeVersion", s.E2EEVersion);
  str("e2eeKeyId", s.E2EEKeyID);
  if (!s.ExportedKeyMap.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.ExportedKeyMap) m[k] = v;  // std::map: ascending bytes
    j["exportedKeyMap"] = std::move(m);
  }
  if (s.NoE2EE) j["noE2ee"] = true;
  str("loginMethod", s.LoginMethod);
  str("email", s.Email);
  if (s.LocalRev != 0) j["localRev"] = s.LocalRev;
  time("lastRevAt", s.LastRevAt);
  time("loggedInAt", s.LoggedInAt);
  time("lastRefreshAt", s.LastRefreshAt);
  return base::DumpJson(j, base::JsonStyle::kState);
}

base::Result<State> decodeState(std::string_view text) {
  State s;
  // Builds a handler for one key. key and out are captured by value, since the handler outlives
  // this call; out points into s, which lives until decoding is done.
  auto time = [](const char* key, Time* out) {
    return [key, out](base::RawValue v) -> base::Error {
      if (v.kind() != base::JsonKind::kString) {
        return RecordDecoder::TypeError(base::JsonKindName(v.kind()), key, "time");
      }
      FV_ASSIGN_OR_RETURN(*out, Time::Parse(base::DecodeJsonString(v)));
      return {};
    };
  };
  RecordDecoder dec("state");
  dec.Str("mid", &s.Mid)
      .Str("accessToken", &s.AccessToken)
      .Str("refreshToken", &s.RefreshToken)
      .Str("certificate", &s.Certificate)
      .Str("durationUntilRefreshSec", &s.DurationUntilRefreshSec)
      .Str("tokenIssueTimeEpochSec", &s.TokenIssueTimeEpochSec)
      .Str("lastPrimaryBindTime", &s.LastPrimaryBindTime)
      .Str("e2eePublicKey", &s.E2EEPublicKey)
      .Str("encryptedKeyChain", &s.EncryptedKeyChain)
      .Str("e2eeVersion", &s.E2EEVersion)
      .Str("e2eeKeyId", &s.E2EEKeyID)
      .StrMap("exportedKeyMap", &s.ExportedKeyMap)
      .Bool("noE2ee", &s.NoE2EE)
      .Str("loginMethod", &s.LoginMethod)
      .Str("email", &s.Email)
      .Int64("localRev", &s.LocalRev)
      .Custom("lastRevAt", time("lastRevAt", &s.LastRevAt))
      .Custom("loggedInAt", time("loggedInAt", &s.LoggedInAt))
      .Custom("lastRefreshAt", time("lastRefreshAt", &s.LastRefreshAt));
  // An error returns here, so a partly filled State never reaches the caller.
  FV_TRY(dec.Decode(text));
  return s;
}

State Store::Get() const {
  std::lock_guard lock(mu);
  return S;
}

// change runs with mu held, and mu is not recursive: it must not call Get, Read, Modify or a save
// on the same store.
void Store::Modify(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu);
  change(S);
}

// mu is released between the two steps. A change made by another thread in between is simply
// written as well, because a save encodes the whole State.
base::Error Store::Update(const std::function<void(State&)>& change, std::string_view why) {
  Modify(change);
  return Save(why);
}

namespace {

// Writes bytes to tmp and renames it over path; with durable set, the data and the rename are
// flushed to the disk first, so that a crash of the machine cannot leave an empty file. fd is tmp,
// open for writing; it is closed here.
base::Error ReplaceFile(const std::string& path, const std::string& tmp, int fd,
                        std::string_view bytes, bool durable) {
  // A file left by an earlier run keeps its mode through O_TRUNC.
  ::fchmod(fd, 0600);
  // errno is copied before close, which may overwrite it. On failure the temporary stays behind,
  // and path still holds its old content.
  if (!base::WriteAll(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return PathError("write", tmp, err);
  }
  if (durable && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return PathError("sync", tmp, err);
  }
  // close can report a write error that was held back, so the rename waits for its success.
  if (::close(fd) != 0) return PathError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Error::New(fmt::format("rename {} {}: {}", tmp, path, errnoText(errno)));
  }
  // The rename changes the folder, not the file, so the folder needs an fsync of its own. The
  // result of this step is not reported, as path already has its new content.
  if (durable) {
    // "data/state.json" gives "data/". Without a slash, npos + 1 wraps to 0 and the empty result
    // becomes the current folder.
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

}  // namespace

// A callback already on its way does no harm: it holds a weak pointer and finds the store gone.
Store::~Store() {
  if (timer) timer->Stop();
}

base::Error Store::Save(std::string_view why) {
  base::Error err;
  Outcome o;
  {
    // Held over both the write and the note, so results are recorded in the order of the saves.
    // The report comes after it, which lets the callbacks use the store.
    std::lock_guard saving(saveMu);
    err = saveLocked();
    o = noteLocked(err, why, true);
  }
  report(std::move(o));
  return err;
}

// Two failed saves and then a good one give a line for the first failure, none for the second, and
// "saved after 2 failed attempts" at the end; flipped is set on the first and the last. A Commit
// that succeeds ends a streak too, since it writes the earlier changes along with its own.
Store::Outcome Store::noteLocked(const base::Error& err, std::string_view why, bool kept) {
  std::lock_guard lock(keepMu);
  Outcome o;
  const bool was = dirty;
  if (!err) {
    if (failures > 0) {
      o.line = fmt::format("state.json saved after {} failed attempt{}", failures,
                           failures == 1 ? "" : "s");
    }
    dirty = false;
    failures = 0;
    wait = kSaveRetryStart;
    // Only moved out here; report stops it once keepMu is free.
    o.stale = std::move(timer);
  } else if (kept) {
    dirty = true;
    // A full disk fails every save until it has room: one line for the whole streak. The error
    // names the file and the reason only.
    if (failures++ == 0) {
      o.line = fmt::format(
          "cannot save state.json{}: {}; the change is kept in memory and the save retried",
          why.empty() ? std::string() : fmt::format(" ({})", why), err.Text());
    }
    scheduleLocked();
  } else if (dirty) {
    ++failures;  // an undone Commit over a State that was already unsaved
  }
  o.flipped = was != dirty;
  return o;
}

void Store::report(Outcome o) {
  std::function<void(const std::string&)> log;
  std::function<void()> changed;
  {
    // The callbacks are copied under the lock because Keep may replace them, and called without it
    // because they may ask unsaved(), which takes keepMu.
    std::lock_guard lock(keepMu);
    log = keeping.log;
    changed = keeping.changed;
  }
  // Stopped with no lock held: a timer's callback takes keepMu.
  if (o.stale) o.stale->Stop();
  if (!o.line.empty() && log) log(o.line);
  if (o.flipped && changed) changed();
}

void Store::scheduleLocked() {
  // At most one retry is pending. Further failures while it waits neither add a timer nor lengthen
  // the wait.
  if (stopped || keeping.clock == nullptr || timer) return;
  const base::Duration d = wait;
  // The waits run 0.5, 1, 2, 4, 8, 16 and 32 seconds, then stay at 60; a successful save sets them
  // back to the start.
  wait = std::min<base::Duration>(wait * 2, kSaveRetryMax);
  // The weak pointer keeps a pending retry from holding the store alive.
  timer = keeping.clock->AfterFunc(d, [self = weak_from_this()] {
    if (auto s = self.lock()) s->retry();
  });
}

void Store::retry() {
  std::function<void(std::function<void()>)> run;
  {
    std::lock_guard lock(keepMu);
    // Cleared first, because scheduleLocked does nothing while timer is set and a new failure
    // could not arm the next retry. Another save may have succeeded meanwhile, hence the test of
    // dirty.
    timer.reset();
    if (!dirty || stopped) return;
    run = keeping.run;
  }
  // Called after keepMu is released, since Save takes it again. The result can be dropped: Save
  // has already recorded it and armed the next timer if needed.
  auto save = [self = weak_from_this()] {
    if (auto s = self.lock()) (void)s->Save();
  };
  if (run) {
    run(std::move(save));
  } else {
    save();
  }
}

void Store::Keep(StoreKeeping k) {
  std::lock_guard lock(keepMu);
  keeping = std::move(k);
  // A save that failed before the clock was known could not be scheduled, so its retry starts now.
  if (dirty) scheduleLocked();
}

bool Store::unsaved() const {
  std::lock_guard lock(keepMu);
  return dirty;
}

base::Error Store::Flush() {
  std::shared_ptr<base::Timer> pending;
  bool unsavedNow;
  std::function<void(const std::string&)> log;
  {
    std::lock_guard lock(keepMu);
    // Set before the last save, so that a failure there arms no new timer and a retry already
    // under way gives up.
    stopped = true;
    pending = std::move(timer);
    unsavedNow = dirty;
    log = keeping.log;
  }
  if (pending) pending->Stop();
  if (!unsavedNow) return {};
  base::Error err = Save();
  // Save logs just the first failure of a streak, which has usually passed by now, so the final
  // loss gets its own line.
  if (err && log) {
    log(fmt::format(
        "state.json not saved at the stop: {}; the changes since its last save are lost",
        err.Text()));
  }
  return err;
}

base::Error Store::Commit(const std::function<void(State&)>& change) {
  // The save lock across the change and its undo: no other save can publish the change meanwhile.
  std::unique_lock saving(saveMu);
  State other;
  {
    std::lock_guard lock(mu);
    other = S;
    change(S);
  }
  // saveLocked rather than Save, which would lock saveMu a second time and hang.
  base::Error err = saveLocked();
  if (err) {
    std::lock_guard lock(mu);
    // A swap, not an assignment: the rejected change lands in other and is wiped there.
    std::swap(S, other);
  }
  // The copy not kept (the old State, or the change that was not written) holds tokens and keys.
  WipeSecrets(other);
  // Undone, the change leaves nothing to retry: the caller reports the failure.
  Outcome o = noteLocked(err, {}, false);
  saving.unlock();
  report(std::move(o));
  return err;
}

base::Error Store::saveLocked() {
  std::string bytes;
  {
    // mu covers the encoding only, so the slow write works on a fixed snapshot.
    std::lock_guard lock(mu);
    bytes = encodeState(S);
  }
  // The file's text holds every token and key: wiped once written.
  struct Wiper {
    std::string& s;
    // The destructor runs on every way out, a failed open included, and before bytes is freed,
    // because wipe was declared after it.
    ~Wiper() { ltsm::WipeString(s); }
  } wipe{bytes};
  // The one temporary name is safe here: saves are serialised by saveMu.
  const std::string path = statePath();
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears what a failed save left under this name. From here on ReplaceFile owns fd and
  // closes it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", tmp, errno);
  return ReplaceFile(path, tmp, fd, bytes, true);
}

void Store::removeDelivered() const {
  ::unlink(deliveredPath().c_str());
}

base::Error Store::ClearSession() {
  removeDelivered();
  return Update(
      [](State& s) {
        // Starts from an empty State, so a field added later is dropped with the session unless it
        // is copied here. The copies must be made before the wipe.
        State kept;
        kept.Mid = s.Mid;
        kept.Certificate = s.Certificate;
        kept.Email = s.Email;
        // The dropped tokens and keys do not linger in freed memory.
        WipeSecrets(s);
        s = std::move(kept);
      },
      "the ended session");
}

namespace {
constexpr std::string_view kTempMark = ".tmp-";
}  // namespace

// The mark may stand anywhere in the name: "a.jpg.tmp-Ab12Cd" matches, while "state.json.tmp" does
// not, as it lacks the dash.
bool isTempName(std::string_view name) {
  return name.find(kTempMark) != std::string_view::npos;
}

base::Result<AtomicFile> AtomicFile::Create(const std::string& path) {
  // Each writer gets a temporary file of its own in the target's folder (so the rename stays on
  // one file system): with one shared name, a second writer would truncate the first one's file
  // and a short file could be published.
  std::string tmp = path + std::string(kTempMark) + "XXXXXX";
  // mkostemp replaces the six X in place and creates the file exclusively, so two writers cannot
  // get the same name.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path + ".tmp", errno);
  ::fchmod(fd, 0600);
  return AtomicFile(path, std::move(tmp), fd);
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(o.fd_) {
  // The source gives up both the descriptor and the name; otherwise its destructor would close the
  // file and delete the temporary under the new owner.
  o.fd_ = -1;
  o.tmp_.clear();
}

AtomicFile::~AtomicFile() {
  Discard();
}

// May run more than once. After a good Commit nothing is left to do; after a failed one the
// descriptor is gone but the temporary is still removed.
void AtomicFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

base::Error AtomicFile::Write(std::string_view bytes) {
  if (fd_ < 0) return PathError("write", path_ + ".tmp", EBADF);
  if (!base::WriteAll(fd_, bytes)) return PathError("write", tmp_, errno);
  return {};
}

base::Error AtomicFile::Commit() {
  if (fd_ < 0) return PathError("close", path_ + ".tmp", EBADF);
  int fd = fd_;
  // Given up before close, so Discard cannot close the number again after another thread has
  // reused it. A second Commit, or a later Write, fails with EBADF.
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", tmp_, errno);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    return base::Error::New(fmt::format("rename {} {}: {}", tmp_, path_, errnoText(errno)));
  }
  tmp_.clear();  // now the file itself: nothing to remove
  return {};
}

base::Error writeFileAtomic(const std::string& path, std::string_view bytes) {
  FV_ASSIGN_OR_RETURN(AtomicFile f, AtomicFile::Create(path));
  // A failed write returns before Commit; the destructor of f then removes the temporary and path
  // keeps its old content.
  FV_TRY(f.Write(bytes));
  return f.Commit();
}

base::Error makeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  // Parents first, then the folder itself.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  // Trailing slashes are skipped, so "/a/b/" has the parent "/a". A bare name has no parent to
  // make, and a slash at position 0 is the root, which ends the recursion.
  size_t slash = dir.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    FV_TRY(makeDirs(dir.substr(0, slash), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made the folder since the first stat, which is as good. err keeps the
    // reason from mkdir, as stat may overwrite errno.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, err);
  }
  return {};
}

base::Result<std::shared_ptr<Store>> openStore(const std::string& dir) {
  FV_TRY(makeDirs(dir, 0700));
  // Must be owned by a shared_ptr: the retries reach the store through weak_from_this, which would
  // otherwise be empty.
  auto store = std::make_shared<Store>(dir);
  const std::string path = store->statePath();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet means a first run: the store starts with an empty State.
    if (errno == ENOENT) return store;
    return PathError("open", path, errno);
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure, so the read is repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // buf still holds pieces of tokens and keys after they were copied into bytes.
  ltsm::Wipe(buf, sizeof buf);
  base::Result<State> s = decodeState(bytes);
  // Wiped before the result is looked at, so a file that fails to decode leaves no text behind
  // either.
  ltsm::WipeString(bytes);
  if (!s.ok()) return base::Errorf("state.json: {}", base::W(s.error()));
  // Set without mu: no other thread can know the store before it is returned.
  store->S = std::move(*s);
  return store;
}

}  // namespace ferrovane::bridge
