// Encrypting a media file where it lies gives the same object as encrypting it into a new buffer.
#include <gtest/gtest.h>

#include "lineproto/ltsm/file_encryption.h"
#include "test_support.h"

namespace ferrovane::ltsm {
namespace {

using testsupport::Hex;
using testsupport::Json;
using testsupport::ScriptedRandom;
using testsupport::ToHex;

TEST(FileEncryptionInPlace, MatchesTheVectorsAndTheCopyingForm) {
  const Json& f = testsupport::Vectors("file_encryption.json");
  ASSERT_FALSE(f["cases"].empty());
  for (const Json& v : f["cases"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    ScriptedRandom random;
    random.Push(Hex(v["key_material"]));
    std::string data = Hex(v["plaintext"]);
    auto km = encryptFileDataInPlace(data, random);
    ASSERT_TRUE(km.ok()) << km.error().Text();
    EXPECT_EQ(ToHex(data), v["stored"].get<std::string>());
    EXPECT_EQ(*km, v["key_material_b64"].get<std::string>());
  }

  // Several of the passes' chunks, with a partial one at the end; no reallocation when the
  // caller reserved the MAC's room.
  std::string plain(3 * 256 * 1024 + 17, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + 5);
  std::string material(32, '\x42');
  ScriptedRandom r1, r2;
  r1.Push(material);
  r2.Push(material);
  auto copied = encryptFileData(plain, r1);
  ASSERT_TRUE(copied.ok());
  std::string data;
  data.reserve(plain.size() + 32);
  data = plain;
  const char* before = data.data();
  auto km = encryptFileDataInPlace(data, r2);
  ASSERT_TRUE(km.ok());
  EXPECT_EQ(data.data(), before);
  EXPECT_TRUE(data == copied->stored);
  auto back = decryptFileData(data, *km);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->mac_ok);
  EXPECT_TRUE(back->plaintext == plain);
}

}  // namespace
}  // namespace ferrovane::ltsm
