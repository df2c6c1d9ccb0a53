#include "bridge/account/pictures.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/sniff.h"
#include "bridge/errors.h"
#include "bridge/store.h"
#include "net/engine.h"

namespace ferrovane::bridge {

using namespace std::chrono_literals;
using base::Result;

namespace {

constexpr base::Duration kDownloadLimit = 60s;
// A marker (or an old picture) younger than this is answered from the folder.
constexpr base::Duration kMarkerAge = 24h;
// Temporaries older than this belong to no running download (each is bounded by
// kDownloadLimit): they are leftovers of a process that died mid-write.
constexpr base::Duration kStaleTemp = 10min;

// Built once, at start-up, and never changed.
const std::regex kPicturePath("^/[A-Za-z0-9._~/-]{1,300}$");
const std::regex kStickerID("^[0-9]{1,15}$");

// Service ids are 33 bytes; this leaves room for the temporary's suffix within 255.
constexpr size_t kMaxAvatarID = 200;

struct FileInfo {
  bool exists = false;
  bool regular = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

FileInfo StatFile(const std::string& path) {
  struct stat st {};
  FileInfo fi;
  if (::stat(path.c_str(), &st) != 0) return fi;
  fi.exists = true;
  fi.regular = S_ISREG(st.st_mode);
  fi.size = st.st_size;
  fi.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fi;
}

int64_t ParseLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// An empty file saying that there is no picture. Put in place by a rename like a picture, so
// that replacing an expired picture never truncates a file a reader has open.
base::Error WriteMarker(const std::string& path) {
  return writeFileAtomic(path, {});
}

// The body into path, whole or not at all: more than max bytes is refused, and so is a body
// that is no image when one is required (what names the kind in the failures).
base::Error StoreBody(Download& d, const std::string& path, int64_t max, std::string_view what,
                      bool mustBeImage) {
  auto tooLarge = [&] { return base::Errorf("{}: larger than {} bytes", what, max); };
  if (d.length > max) return tooLarge();
  FV_ASSIGN_OR_RETURN(AtomicFile f, AtomicFile::Create(path));
  std::string head;
  int64_t total = 0;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    FV_ASSIGN_OR_RETURN(size_t n, d.read(buf.data(), buf.size()));
    if (n == 0) break;
    total += static_cast<int64_t>(n);
    if (total > max) return tooLarge();
    std::string_view piece(buf.data(), n);
    if (head.size() < base::kSniffLen) head.append(piece.substr(0, base::kSniffLen - head.size()));
    FV_TRY(f.Write(piece));
  }
  if (mustBeImage && base::DetectContentType(head).rfind("image/", 0) != 0) {
    return base::Errorf("{}: not a picture", what);
  }
  return f.Commit();
}

}  // namespace

bool validAvatarID(std::string_view mid) {
  // The id is the file's name: nothing that leaves the folder or names another file (a dot
  // would allow "..", and every temporary name holds one), no control bytes, and short enough
  // that its temporary ("<id>.tmp-XXXXXX") is still a valid file name.
  if (mid.empty() || mid.size() > kMaxAvatarID) return false;
  for (char c : mid) {
    auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '.' || b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

bool validStickerID(std::string_view id) {
  return std::regex_match(id.begin(), id.end(), kStickerID);
}

bool validPicturePath(std::string_view path) {
  return std::regex_match(path.begin(), path.end(), kPicturePath);
}

Getter cdnGetter(std::shared_ptr<net::Engine> http, std::string userAgent) {
  net::Client client(std::move(http), kDownloadLimit);
  return [client, ua = std::move(userAgent)](const base::Context& ctx,
                                             const std::string& url) -> Result<Download> {
    net::Request req;
    req.url = url;
    req.headers = {{"User-Agent", ua}};
    FV_ASSIGN_OR_RETURN(std::unique_ptr<net::StreamingResponse> r,
                        client.Send(ctx, std::move(req)));
    std::shared_ptr<net::StreamingResponse> body(std::move(r));
    Download d;
    d.status = body->status();
    d.length = ParseLength(body->Header("Content-Length"));
    d.read = [body](char* buf, size_t n) { return body->Read(buf, n); };
    return d;
  };
}

PictureCache::PictureCache(Options opts) : o(std::move(opts)) {
  if (o.clock == nullptr) o.clock = &base::SystemClock();
}

bool PictureCache::youngerThanADay(int64_t mtimeNs) const {
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(o.clock->Now().time_since_epoch())
          .count();
  return now - mtimeNs < std::chrono::nanoseconds(kMarkerAge).count();
}

base::Error PictureCache::ensureDir(const std::string& dir, std::once_flag& swept) {
  FV_TRY(makeDirs(dir, 0700));
  // Once per account, before its first write there: temporaries that a killed process left.
  std::call_once(swept, [&] {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (o.clock->Now() - kStaleTemp).time_since_epoch())
                        .count();
    while (dirent* e = ::readdir(d)) {
      if (!isTempName(e->d_name)) continue;
      std::string p = dir + "/" + e->d_name;
      FileInfo fi = StatFile(p);
      if (fi.regular && fi.mtimeNs < limit) ::unlink(p.c_str());
    }
    ::closedir(d);
  });
  return {};
}

Result<std::string> PictureCache::Avatar(const base::Context& ctx, const std::string& mid,
                                         const Resolver& picturePath) {
  if (!validAvatarID(mid)) return NewError(code::kBadParams, "mid");
  const std::string path = o.avatarDir + "/" + mid;
  if (FileInfo fi = StatFile(path); fi.exists && fi.regular && youngerThanADay(fi.mtimeNs)) {
    return fi.size > 0 ? path : std::string();
  }
  FV_ASSIGN_OR_RETURN(std::string pp, picturePath());
  FV_TRY(ensureDir(o.avatarDir, avatarsSwept));
  if (!validPicturePath(pp)) {
    FV_TRY(WriteMarker(path));
    return std::string();
  }
  FV_ASSIGN_OR_RETURN(Download d, o.get(ctx, o.profileCDN + pp + "/preview"));
  if (d.status == 404) {
    FV_TRY(WriteMarker(path));
    return std::string();
  }
  if (d.status != 200) return base::Errorf("profile picture: HTTP {}", d.status);
  FV_TRY(StoreBody(d, path, kAvatarMaxBytes, "profile picture", false));
  return path;
}

Result<std::string> PictureCache::Sticker(const base::Context& ctx, const std::string& id) {
  if (!validStickerID(id)) return NewError(code::kBadParams, "stickerId");
  const std::string path = o.stickerDir + "/" + id + ".png";
  if (FileInfo fi = StatFile(path); fi.exists && fi.regular) {
    // Stickers never change: a picture is kept for good, a marker for a day.
    if (fi.size > 0) return path;
    if (youngerThanADay(fi.mtimeNs)) return std::string();
  }
  FV_ASSIGN_OR_RETURN(Download d, o.get(ctx, o.stickerCDN + "/stickershop/v1/sticker/" + id +
                                                 "/android/sticker.png"));
  FV_TRY(ensureDir(o.stickerDir, stickersSwept));
  if (d.status == 200) {
    FV_TRY(StoreBody(d, path, kStickerMaxBytes, "sticker", true));
    return path;
  }
  if (d.status == 403 || d.status == 404) {
    FV_TRY(WriteMarker(path));
    return std::string();
  }
  return base::Errorf("sticker: HTTP {}", d.status);
}

}  // namespace ferrovane::bridge
