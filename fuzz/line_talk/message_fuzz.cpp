// The message record from arbitrary wire bytes and arbitrary JSON text: decoding never fails,
// and whatever decodes writes JSON that reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lineproto/line/message.h"
#include "lineproto/thrift/compact.h"

using namespace ferrovane;

namespace {

// The JSON form is stable after one trip: what was read once reads back the same. (The first
// trip may change a record: empty decimal texts become 0, invalid UTF-8 becomes U+FFFD.)
void CheckJSONRoundTrip(const line::Message& m) {
  for (const auto& [k, v] : m.ContentMetadata) {
    if (!base::IsValidUTF8(k)) return;  // keys that differ only there merge into one
  }
  auto text = line::MessageJSON(m);
  if (!text.ok()) return;  // a decimal text that is not a number, or a NaN coordinate
  auto once = line::MessageFromJSON(*text);
  if (!once.ok()) std::abort();
  auto again = line::MessageJSON(*once);
  if (!again.ok()) std::abort();
  auto twice = line::MessageFromJSON(*again);
  if (!twice.ok() || !(*twice == *once)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto s = thrift::ReadCompactStruct(in);
    if (!s.ok()) return 0;
    line::Message m = line::decodeMessage(*s);
    auto fields = line::encodeMessage(m);
    if (!fields.ok()) std::abort();  // decoded chunks are always valid base64
    CheckJSONRoundTrip(m);
  } else {
    auto m = line::MessageFromJSON(in);
    if (m.ok()) {
      (void)line::encodeMessage(*m);
      CheckJSONRoundTrip(*m);
    }
  }
  return 0;
}
