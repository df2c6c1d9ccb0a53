// The "e2eeInfo" member of a QR login reply is the service's JSON text.
#include <cstdint>
#include <string>

#include "lineproto/line/login_records.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  line::LoginResult r;
  if (size > 0 && (data[0] & 1)) r.EncryptedKeyChain = "set";
  std::map<std::string, std::string> meta{
      {"e2eeInfo", std::string(reinterpret_cast<const char*>(data), size)}};
  line::applyQRE2EEMeta(r, meta);
  return 0;
}
