// Downloaded bytes are sniffed, and ids and picture paths from the host and the service become
// file names and URLs: any input must be judged without a crash, and the judgement of the bytes
// must depend on their first 512 only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/sniff.h"
#include "bridge/account/pictures.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string type = base::DetectContentType(in);
  if (type.empty() || type != base::DetectContentType(in.substr(0, base::kSniffLen))) std::abort();
  bool mid = bridge::validAvatarID(in);
  if (mid && (in.find('/') != std::string_view::npos || in.find('.') != std::string_view::npos ||
              in.find('\0') != std::string_view::npos)) {
    std::abort();
  }
  if (bridge::validStickerID(in) && (in.empty() || in.size() > 15)) std::abort();
  (void)bridge::validPicturePath(in);
  return 0;
}
