// The chunk layout of sealed messages and the error values shared by both message kinds.
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/format.h"
#include "lineproto/e2ee/manager.h"

namespace ferrovane::e2ee {

using base::Error;
using base::Result;

const Error kErrMissingOwnKey = Error::New("missing my private key");
const Error kErrWasmAbort = Error::New("ltsm: wasm abort");
const Error kErrKeyNotLoaded = Error::New("e2ee key not loaded");

std::string MissingOwnKeyError::Text() const {
  return fmt::format("{} for {}", kErrMissingOwnKey.Text(), KeyID);
}

Error MissingOwnKeyError::ToError() const {
  return Error::WithPayload(Text(), *this, {kErrMissingOwnKey});
}

bool isFatalLTSMError(const Error& err) {
  return err && (base::Is(err, gen::kErrRunnerClosed) || base::Is(err, kErrWasmAbort));
}

Result<int64_t> DecodeKeyID(std::string_view chunk) {
  FV_ASSIGN_OR_RETURN(std::string raw, base::Base64Decode(chunk));
  if (raw.size() != 4) return Error::New("invalid key id length");
  uint32_t v = 0;
  for (unsigned char c : raw) v = (v << 8) | c;
  return static_cast<int64_t>(v);
}

Result<int> cipherVersion(const std::vector<std::string>& chunks) {
  if (chunks.empty()) return Error::New("not enough chunks");
  FV_ASSIGN_OR_RETURN(std::string salt, base::Base64Decode(base::TrimSpace(chunks[0])));
  return salt.size() == 16 ? 2 : 1;
}

int ChunksVersion(const std::vector<std::string>& chunks) {
  if (chunks.empty()) return 2;
  auto v = cipherVersion(chunks);
  return v.ok() ? *v : 2;
}

namespace {

// Chunks 0, 1 and 2 trimmed and decoded, concatenated in the given order.
Result<std::string> assemble(const std::vector<std::string>& chunks, const int (&order)[3]) {
  if (chunks.size() < 3) return Error::New("not enough chunks");
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    FV_ASSIGN_OR_RETURN(parts[i], base::Base64Decode(base::TrimSpace(chunks[i])));
  }
  std::string out;
  out.reserve(parts[0].size() + parts[1].size() + parts[2].size());
  for (int i : order) out += parts[i];
  return out;
}

}  // namespace

Result<std::string> assembleCipher(const std::vector<std::string>& chunks) {
  static const int kOrder[3] = {0, 2, 1};
  return assemble(chunks, kOrder);
}

Result<std::string> assembleCipherV1(const std::vector<std::string>& chunks) {
  static const int kOrder[3] = {0, 1, 2};
  return assemble(chunks, kOrder);
}

}  // namespace ferrovane::e2ee
