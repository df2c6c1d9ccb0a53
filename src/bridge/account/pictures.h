// The picture caches of an account: profile pictures of contacts, groups, rooms and the own
// profile in <data>/avatars, sticker images in <data>/stickers. A picture is downloaded once and
// then served from the folder; a picture the CDN does not have is remembered by an empty marker
// file for a day. Every file is put in place by a rename, so a reader sees a whole file or none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace ferrovane::net {
class Engine;
}  // namespace ferrovane::net

namespace ferrovane::bridge {

// Largest bodies kept; a longer one is refused rather than stored cut off.
inline constexpr int64_t kAvatarMaxBytes = 8 << 20;
inline constexpr int64_t kStickerMaxBytes = 4 << 20;

// One answer of a CDN: its status, the announced length (-1 when none) and the body, read piece
// by piece (0 at its end). Dropping it closes the body.
struct Download {
  int status = 0;
  int64_t length = -1;
  std::function<base::Result<size_t>(char* buf, size_t n)> read;
};
using Getter =
    std::function<base::Result<Download>(const base::Context& ctx, const std::string& url)>;

// GET requests over the shared transport with the device's User-Agent ("Line/" and the app
// version) and a 60-second limit per download.
Getter cdnGetter(std::shared_ptr<net::Engine> http, std::string userAgent);

// The checks every id passes before anything is looked up or downloaded.
bool validAvatarID(std::string_view mid);
bool validStickerID(std::string_view id);
bool validPicturePath(std::string_view path);

class PictureCache {
 public:
  struct Options {
    std::string avatarDir, stickerDir;   // the folders, created when first needed
    std::string profileCDN, stickerCDN;  // base URLs without a trailing slash
    base::Clock* clock = nullptr;        // ages of the files
    Getter get;
  };
  explicit PictureCache(Options o);

  // The picture path of an id: empty when it has none. Looked up only when the folder has
  // nothing younger than a day for the id.
  using Resolver = std::function<base::Result<std::string>()>;

  // The file of mid's picture, "" when there is none; "BAD_PARAMS" "mid" for an id that cannot
  // be a file name of the folder.
  base::Result<std::string> Avatar(const base::Context& ctx, const std::string& mid,
                                   const Resolver& picturePath);
  // The file of a sticker's image, "" when the CDN has none; "BAD_PARAMS" "stickerId" unless the
  // id is 1 to 15 digits.
  base::Result<std::string> Sticker(const base::Context& ctx, const std::string& id);

 private:
  base::Error ensureDir(const std::string& dir, std::once_flag& swept);
  bool youngerThanADay(int64_t mtimeNs) const;

  Options o;
  std::once_flag avatarsSwept, stickersSwept;
};

}  // namespace ferrovane::bridge
