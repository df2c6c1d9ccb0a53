// The Talk and login record decoders on reply structs read from arbitrary bytes. Byte 0 picks the
// decoder (low nibble) and the wire form (bits 4-5): a bare compact struct, a compact reply, a
// binary reply or a packed (more-compact) reply; a reply's decoder gets its success value, field
// 0. Decoders never fail: nothing may crash or read out of bounds, and the messages decoded write
// back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lineproto/line/login_records.h"
#include "lineproto/line/message.h"
#include "lineproto/line/records.h"
#include "lineproto/thrift/binary.h"
#include "lineproto/thrift/compact.h"
#include "lineproto/thrift/more_compact.h"

using namespace ferrovane;

namespace {

base::Result<thrift::Struct> Read(int form, std::string_view in) {
  switch (form) {
    case 0:
      return thrift::ReadCompactStruct(in);
    case 1: {
      auto r = thrift::ReadCompactReply(in);
      if (!r.ok()) return r.error();
      return std::move(r->Result);
    }
    case 2: {
      auto r = thrift::ReadBinaryReply(in);
      if (!r.ok()) return r.error();
      return std::move(r->Result);
    }
    default:
      return thrift::ReadMoreCompact(in);
  }
}

// Message records must write back: their chunks are valid base64 by construction.
void CheckMessages(const std::vector<line::Message>& ms) {
  for (const line::Message& m : ms) {
    if (!line::encodeMessage(m).ok()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int decoder = data[0] & 0x0f;
  const int form = (data[0] >> 4) & 3;
  auto top = Read(form, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!top.ok()) return 0;
  // A bare struct is the record itself; a reply carries it in field 0.
  const thrift::Struct* rec = form == 0 ? &*top : top->Nested(0);
  static const thrift::Struct kEmpty;
  const thrift::Struct& s = rec != nullptr ? *rec : kEmpty;
  switch (decoder) {
    case 0:
      (void)line::decodeProfile(s);
      break;
    case 1:
      (void)line::decodeContact(s).EffectiveDisplayName();
      break;
    case 2:
      (void)line::decodeChat(s);
      break;
    case 3: {
      CheckMessages(line::decodeMessageBox(s).LastMessages);
      break;
    }
    case 4: {
      // A message list is the reply's field 0 itself, or field 1 of a bare struct.
      const thrift::ValueList& items = form == 0 ? top->List(1) : top->List(0);
      CheckMessages(line::decodeMessageList(items));
      break;
    }
    case 5: {
      line::ContactsResponse r = line::decodeContactsResponse(rec);
      for (const auto& [mid, w] : r.Contacts) (void)w.Contact.EffectiveDisplayName();
      break;
    }
    case 6:
      (void)line::decodeGetChatsResponse(rec);
      break;
    case 7: {
      line::MessageBoxesResponse r = line::decodeMessageBoxesResponse(rec);
      for (const line::MessageBox& b : r.MessageBoxes) CheckMessages(b.LastMessages);
      break;
    }
    case 8:
      (void)line::decodeLoginResult(s);
      break;
    default:
      (void)line::decodeTokenV3IssueResult(s);
      break;
  }
  return 0;
}
