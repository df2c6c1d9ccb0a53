// Exported key texts as they come from state.json: loading never crashes, and whatever loads
// encodes back to a text that loads to the same key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lineproto/gen/exported_key.h"
#include "lineproto/gen/runner.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = gen::decodeExportedKey(text);
  gen::Runner runner;
  auto handle = runner.KeyLoad(text);
  if (key.ok() != handle.ok()) std::abort();
  if (!key.ok()) return 0;
  std::string again =
      gen::encodeExportedKey(key->version, key->raw_key_id, key->private_key, key->public_key);
  if (again.size() != gen::kExportedKeyText) std::abort();
  auto reloaded = gen::decodeExportedKey(again);
  if (!reloaded.ok() || reloaded->version != key->version ||
      reloaded->raw_key_id != key->raw_key_id ||
      reloaded->private_key.view() != key->private_key.view()) {
    std::abort();
  }
  auto id = runner.KeyGetID(*handle);
  if (!id.ok() || *id != static_cast<int64_t>(key->raw_key_id)) std::abort();
  return 0;
}
