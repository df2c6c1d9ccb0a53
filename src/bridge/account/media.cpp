#include "bridge/account/media.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/sniff.h"
#include "bridge/errors.h"
#include "bridge/store.h"
#include "lineproto/line/decimal_text.h"
#include "lineproto/ltsm/file_encryption.h"
#include "lineproto/ltsm/secret.h"

namespace ferrovane::bridge {

using namespace std::chrono_literals;
using base::Result;

namespace {

constexpr int32_t kImage = 1, kVideo = 2, kAudio = 3, kFile = 14;
// Temporaries older than this belong to no running fetch (each attempt is bounded by
// kMediaAttemptLimit): they are what a process that died mid-write left.
constexpr base::Duration kStaleTemp = 3 * kMediaAttemptLimit + 10min;
// Bytes gathered before each write of a stored file.
constexpr size_t kWriteSize = 256 * 1024;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// From the last "." after the last "/", dot included; empty without one.
std::string_view extensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

std::string meta(const line::Message& m, const char* key) {
  auto it = m.ContentMetadata.find(key);
  return it == m.ContentMetadata.end() ? std::string() : it->second;
}

bool validMessageID(std::string_view id) {
  return !id.empty() && id.find_first_of("/\\.") == std::string_view::npos;
}

// Whether a folder entry is a file being written, now or by a process that died.
bool isTemporary(std::string_view name) {
  return isTempName(name) || (name.size() >= 4 && name.substr(name.size() - 4) == ".tmp");
}

int64_t createdOf(const line::Message& m) {
  return line::text::ParseDecimalOrZero(m.CreatedTime);
}

}  // namespace

std::string extFor(const line::Message& m, std::string_view head) {
  if (m.ContentType == kFile) {
    std::string name = meta(m, "FILE_NAME");
    std::string_view ext = extensionOf(name);
    if (ext.size() >= 1 && ext.size() <= 8 && ext.find_first_of("/\\") == std::string_view::npos) {
      return lower(std::string(ext));
    }
  }
  if (m.ContentType == kAudio) return ".m4a";
  std::string sniffed = base::DetectContentType(head);
  if (sniffed == "image/png") return ".png";
  if (sniffed == "image/gif") return ".gif";
  if (sniffed == "image/webp") return ".webp";
  if (sniffed == "image/jpeg") return ".jpg";
  if (sniffed == "video/mp4") return ".mp4";
  switch (m.ContentType) {
    case kImage:
      return ".jpg";
    case kVideo:
      return ".mp4";
    case kAudio:
      return ".m4a";
    default:
      return ".bin";
  }
}

std::string mimeOf(std::string_view path) {
  std::string ext = lower(std::string(extensionOf(path)));
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".m4a") return "audio/mp4";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

Result<line::Message> findMessage(const base::Context& ctx, const std::string& chatId,
                                  const std::string& messageId, const HistoryCalls& calls) {
  FV_ASSIGN_OR_RETURN(std::vector<line::Message> page, calls.recent(chatId, kFindPageSize));
  for (int fetched = 1;; ++fetched) {
    const line::Message* oldest = nullptr;
    for (const line::Message& m : page) {
      if (m.ID == messageId) return m;
      if (oldest == nullptr || createdOf(m) < createdOf(*oldest)) oldest = &m;
    }
    if (page.empty() || fetched >= kFindPages) return NewError(code::kNotFound, "message");
    // The anchor is copied out: the next page replaces the one it points into.
    std::string time = oldest->DeliveredTime.empty() ? oldest->CreatedTime : oldest->DeliveredTime;
    std::string id = oldest->ID;
    FV_ASSIGN_OR_RETURN(page, calls.previous(ctx, chatId, time, id, kFindPageSize));
  }
}

MediaSource mediaSourceOf(const line::Message& m, const nlohmann::json* payload) {
  MediaSource s;
  if (payload != nullptr && payload->is_object()) {
    auto it = payload->find("keyMaterial");
    if (it != payload->end() && it->is_string()) s.keyMaterial = it->get<std::string>();
  }
  if (s.keyMaterial.empty()) s.keyMaterial = meta(m, "ENC_KM");
  s.object.pop = meta(m, "OBS_POP");
  std::string oid = meta(m, "OID");
  if (!oid.empty()) {
    std::string sid = meta(m, "SID");
    if (sid != "emi" && sid != "emv" && sid != "ema" && sid != "emf") {
      sid = m.ContentType == kVideo   ? "emv"
            : m.ContentType == kAudio ? "ema"
            : m.ContentType == kFile  ? "emf"
                                      : "emi";
    }
    s.object.sid = std::move(sid);
    s.object.oid = std::move(oid);
    s.object.talkMetaId = m.ID;
    return s;
  }
  bool original = m.ContentType == kImage;
  if (!original) {
    nlohmann::json info = nlohmann::json::parse(meta(m, "MEDIA_CONTENT_INFO"), nullptr, false);
    original = info.is_object() && info.contains("category") && info["category"] == "original";
  }
  s.object.sid = "m";
  s.object.oid = m.ID;
  if (original) s.object.variant = "original";
  return s;
}

MediaCache::MediaCache(std::string dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

std::string MediaCache::lookup(const std::string& messageId) const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return {};
  const std::string prefix = messageId + ".";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
        !isTemporary(name)) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir_ + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return {};
}

void MediaCache::sweepOnce() {
  std::call_once(swept_, [&] {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return;
    const auto limit = clock_.Now() - kStaleTemp;
    while (dirent* e = ::readdir(d)) {
      if (!isTemporary(e->d_name)) continue;
      std::string p = dir_ + "/" + e->d_name;
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime < limit) ::unlink(p.c_str());
    }
    ::closedir(d);
  });
}

namespace {

// One download attempt's way into the folder: the object's bytes, decrypted as they come when
// the media is encrypted, go to a temporary of the atomic write, which is put in place only
// once the whole object is there and its MAC matched. Dropped unfinished, it leaves nothing.
class MediaWriter {
 public:
  // prepare runs before the file is made (the folder, its sweep).
  MediaWriter(const std::string& dir, const line::Message& m, std::function<void()> prepare)
      : dir_(dir), m_(m), prepare_(std::move(prepare)) {}

  base::Error Open(const std::string& keyMaterial) {
    if (keyMaterial.empty()) return {};
    FV_ASSIGN_OR_RETURN(ltsm::FileDecrypter d, ltsm::FileDecrypter::New(keyMaterial));
    dec_.emplace(std::move(d));
    return {};
  }
  base::Error Write(std::string_view stored) {
    if (!dec_) return Plain(stored);
    return dec_->Update(stored, [this](std::string_view plain) { return Plain(plain); });
  }
  // The stored file's path.
  Result<std::string> Finish() {
    if (dec_) {
      FV_ASSIGN_OR_RETURN(bool macOK, dec_->Finish());
      if (!macOK) return NewError(code::kDecryptFailed, "file HMAC mismatch");
    }
    FV_TRY(Start());
    FV_TRY(Flush());
    FV_TRY(file_->Commit());
    return path_;
  }

 private:
  // The name needs the content's first bytes: they are held until there are enough to sniff.
  base::Error Plain(std::string_view plain) {
    if (file_) return Emit(plain);
    size_t take = std::min(plain.size(), base::kSniffLen - head_.size());
    head_.append(plain.substr(0, take));
    if (head_.size() < base::kSniffLen) return {};
    FV_TRY(Start());
    return Emit(plain.substr(take));
  }
  // Downloads arrive in network-sized pieces: gathered into large writes, the file costs far
  // fewer system calls.
  base::Error Emit(std::string_view plain) {
    if (out_.size() + plain.size() > kWriteSize) FV_TRY(Flush());
    if (plain.size() >= kWriteSize) return file_->Write(plain);
    out_.append(plain);
    return {};
  }
  base::Error Flush() {
    base::Error err = file_->Write(out_);
    out_.clear();
    return err;
  }
  base::Error Start() {
    if (file_) return {};
    path_ = dir_ + "/" + m_.ID + extFor(m_, head_);
    prepare_();
    FV_ASSIGN_OR_RETURN(AtomicFile f, AtomicFile::Create(path_));
    file_.emplace(std::move(f));
    out_.reserve(kWriteSize);
    out_.append(head_);
    head_.clear();
    return {};
  }

  const std::string& dir_;
  const line::Message& m_;
  std::function<void()> prepare_;
  std::optional<ltsm::FileDecrypter> dec_;
  std::optional<AtomicFile> file_;
  std::string head_, path_;
  std::string out_;  // plaintext not yet written
};

}  // namespace

Result<MediaFile> MediaCache::Fetch(const base::Context& ctx, const std::string& chatId,
                                    const std::string& messageId, const MediaCalls& calls) {
  if (!validMessageID(messageId)) return NewError(code::kBadParams, "messageId");
  if (std::string path = lookup(messageId); !path.empty()) return MediaFile{mimeOf(path), path};

  FV_ASSIGN_OR_RETURN(line::Message m, findMessage(ctx, chatId, messageId, calls.history));
  std::optional<Decrypted> opened;
  if (!m.Chunks.empty() && calls.decrypt) opened = calls.decrypt(m);
  MediaSource src = mediaSourceOf(m, opened && !opened->err ? &opened->payload : nullptr);
  // An object of the encrypted store is never plain: without its key, its bytes are no media.
  if (!src.object.talkMetaId.empty() && src.keyMaterial.empty()) {
    if (opened && opened->err) return NewError(code::kDecryptFailed, opened->err.Text());
    return NewError(code::kDecryptFailed, "no key material for the encrypted media");
  }

  auto prepare = [this] {
    // A failure here shows when the file is made.
    (void)makeDirs(dir_, 0700);
    sweepOnce();
  };
  std::optional<MediaWriter> done;
  base::Error err;
  for (int attempt = 1; attempt <= kMediaAttempts; ++attempt) {
    {
      // What a failed attempt wrote is gone before the next one starts.
      MediaWriter w(dir_, m, prepare);
      FV_TRY(w.Open(src.keyMaterial));
      auto [actx, cancel] = base::WithTimeout(ctx, kMediaAttemptLimit);
      base::ScopedCancel release(cancel);
      err = calls.download(actx, src.object, [&w](std::string_view b) { return w.Write(b); });
      if (!err) {
        done.emplace(std::move(w));
        break;
      }
    }
    if (attempt == kMediaAttempts || ctx.Done()) break;
    if (base::Sleep(ctx, attempt * 2s)) break;
  }
  if (!done) return err;
  FV_ASSIGN_OR_RETURN(std::string path, done->Finish());
  return MediaFile{mimeOf(path), path};
}

}  // namespace ferrovane::bridge
