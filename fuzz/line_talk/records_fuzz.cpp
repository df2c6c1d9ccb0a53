// The Talk and login record decoders on reply structs read from arbitrary bytes. Byte 0 picks the
// decoder (low nibble) and the wire form (bits 4-5): a bare compact struct, a compact reply, a
// binary reply or a packed (more-compact) reply; a reply's decoder gets its success value, field
// 0. Decoders never fail: nothing may crash, and decoding is a function of the struct alone.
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

template <class F>
void Same(const F& decode) {
  if (!(decode() == decode())) std::abort();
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
      Same([&] { return line::decodeProfile(s); });
      break;
    case 1:
      Same([&] { return line::decodeContact(s); });
      break;
    case 2:
      Same([&] { return line::decodeChat(s); });
      break;
    case 3: {
      line::MessageBox b = line::decodeMessageBox(s);
      if (!(b == line::decodeMessageBox(s))) std::abort();
      CheckMessages(b.LastMessages);
      break;
    }
    case 4: {
      // A message list is the reply's field 0 itself, or field 1 of a bare struct.
      const thrift::ValueList& items = form == 0 ? top->List(1) : top->List(0);
      std::vector<line::Message> ms = line::decodeMessageList(items);
      if (!(ms == line::decodeMessageList(items))) std::abort();
      CheckMessages(ms);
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
    case 8: {
      line::LoginResult r = line::decodeLoginResult(s);
      if (r.Attempt) std::abort();  // only a login attempt sets it, never a reply
      break;
    }
    default:
      Same([&] { return line::decodeTokenV3IssueResult(s); });
      break;
  }
  return 0;
}
