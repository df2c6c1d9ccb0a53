/*
 * Pins file encryption against fixed vectors and against its own output. Encrypting gives stored
 * bytes, 32 longer than the plaintext in the round-trip test, plus base64 key material; decrypting
 * takes both back. Two paths are held to the same results: decryptFileData on a whole object, and
 * FileDecrypter, fed piece by piece through Update and closed with Finish. In both, a wrong MAC is
 * a verdict and not an error, so callers have to look at the result's value as well as at its
 * ok().
 */
#include "lineproto/ltsm/file_encryption.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace ferrovane::ltsm {
namespace {

using testsupport::B64;
using testsupport::Hex;
using testsupport::Json;
using testsupport::ScriptedRandom;
using testsupport::ToHex;
using testsupport::Vectors;

const Json& F() {
  return Vectors("file_encryption.json");
}

TEST(FileEncryptionVectors, DeriveEncryptDecrypt) {
  ASSERT_FALSE(F()["cases"].empty());
  for (const Json& v : F()["cases"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto keys = deriveFileKeys(Hex(v["key_material"]));
    ASSERT_TRUE(keys.ok()) << keys.error().Text();
    EXPECT_EQ(ToHex(keys->encryption_key.view()), v["encryption_key"].get<std::string>());
    EXPECT_EQ(ToHex(keys->mac_key.view()), v["mac_key"].get<std::string>());
    EXPECT_EQ(ToHex(keys->initial_counter), v["initial_counter_block"].get<std::string>());

    ScriptedRandom random;
    // The script holds just the vector's key material, and ScriptedRandom fails when it runs dry,
    // so a successful encryption has drawn no more bytes than these.
    random.Push(Hex(v["key_material"]));
    auto enc = encryptFileData(Hex(v["plaintext"]), random);
    ASSERT_TRUE(enc.ok()) << enc.error().Text();
    EXPECT_EQ(ToHex(enc->stored), v["stored"].get<std::string>());
    EXPECT_EQ(enc->key_material_b64, v["key_material_b64"].get<std::string>());

    // The input is the vector's own stored object, not the one sealed above, so a mistake shared
    // by both directions can't cancel itself out.
    auto dec = decryptFileData(Hex(v["stored"]), v["key_material_b64"].get<std::string>());
    ASSERT_TRUE(dec.ok()) << dec.error().Text();
    EXPECT_TRUE(dec->mac_ok);
    EXPECT_EQ(ToHex(dec->plaintext), v["plaintext"].get<std::string>());
  }
}

TEST(FileEncryptionVectors, TamperedObjectsStillDecryptButFailTheMac) {
  for (const Json& v : F()["tampered"]) {
    auto dec = decryptFileData(Hex(v["stored"]), v["key_material_b64"].get<std::string>());
    ASSERT_TRUE(dec.ok()) << v["name"];
    // dec.ok() only says that decryption ran; whether the content is authentic stands in mac_ok
    // alone, and plaintext is filled in either case.
    EXPECT_EQ(dec->mac_ok, v["mac_ok"].get<bool>());
    EXPECT_EQ(ToHex(dec->plaintext), v["plaintext_produced"].get<std::string>());
  }
}

TEST(FileEncryptionVectors, ShortObjects) {
  for (const Json& v : F()["errors"]) {
    auto dec = decryptFileData(Hex(v["stored"]), v["key_material_b64"].get<std::string>());
    ASSERT_FALSE(dec.ok());
    EXPECT_EQ(dec.error().Text(), v["error"].get<std::string>());
  }
}

TEST(FileEncryption, LargeObjectsRoundTripAndDetectTampering) {
  // Sizes across the internal chunks and across the size from which decryption uses a second
  // thread.
  for (size_t size : {size_t(600000), size_t(3 * 1024 * 1024 + 17)}) {
    std::string plain(size, '\0');
    // The first bytes are 7, 138 and 13 (269 modulo 256). As 131 is odd, 256 neighbouring bytes
    // are all different.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + 7);
    auto enc = encryptFileData(plain);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(enc->stored.size(), plain.size() + 32);
    EXPECT_EQ(base::Base64Decode(enc->key_material_b64)->size(), 32u);
    auto dec = decryptFileData(enc->stored, enc->key_material_b64);
    ASSERT_TRUE(dec.ok());
    EXPECT_TRUE(dec->mac_ok) << size;
    EXPECT_TRUE(dec->plaintext == plain) << size;

    // For 600000 bytes of plaintext these are offsets 0, 300000 and 600031: the first and a middle
    // byte of the ciphertext and the last byte of the MAC.
    for (size_t at : {size_t(0), size / 2, size + 31}) {
      std::string bad = enc->stored;
      bad[at] ^= 1;
      auto tampered = decryptFileData(bad, enc->key_material_b64);
      ASSERT_TRUE(tampered.ok());
      EXPECT_FALSE(tampered->mac_ok) << size << " at " << at;
    }
  }
}

TEST(FileEncryption, BadKeyMaterialAndFailingRandom) {
  // 40 bytes are more than a 32-byte MAC, so the failure reported is that of the base64 text and
  // not of the object's length.
  auto dec = decryptFileData(std::string(40, 'x'), "!!!");
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().Text(), "illegal base64 data at input byte 0");
  // An exactly 32-byte object with a matching MAC is empty content.
  auto empty = encryptFileData("");
  ASSERT_TRUE(empty.ok());
  auto opened = decryptFileData(empty->stored, empty->key_material_b64);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->mac_ok);
  EXPECT_EQ(opened->plaintext, "");

  ScriptedRandom random;
  random.FailAfter(0);
  auto enc = encryptFileData("x", random);
  ASSERT_FALSE(enc.ok());
  EXPECT_NE(enc.error().Text().find("scripted random source failure"), std::string::npos);
}

// The decryption of an object that arrives in pieces, against the vectors and the whole-object
// call, whatever the pieces' sizes (also pieces smaller than the MAC that is kept back).
struct Streamed {
  // Carries two answers: an error when decryption could not be carried out, otherwise whether the
  // MAC matched. Tests therefore check s.ok.ok() before *s.ok.
  base::Result<bool> ok = false;
  std::string plain;
  size_t largest = 0;
};
// Feeds the object in slices of `step` bytes, which must not be 0 or the loop would not advance.
// 100 bytes at step 33 arrive as 33, 33, 33 and 1. The sink receives plaintext during Update,
// before Finish gives the MAC verdict, so what it collects is provisional until then.
Streamed DecryptStreamed(std::string_view stored, std::string_view km, size_t step) {
  Streamed s;
  auto d = FileDecrypter::New(km);
  if (!d.ok()) {
    s.ok = d.error();
    return s;
  }
  auto sink = [&](std::string_view piece) {
    s.largest = std::max(s.largest, piece.size());
    s.plain.append(piece);
    return base::Error{};
  };
  for (size_t at = 0; at < stored.size(); at += step) {
    if (base::Error e = d->Update(stored.substr(at, step), sink)) {
      s.ok = e;
      return s;
    }
  }
  s.ok = d->Finish();
  return s;
}

TEST(FileDecrypterStreamed, MatchesTheVectorsAndTheWholeObjectCall) {
  // Steps of 1 and 7 spread the 32-byte MAC over several updates, 32 matches its length and 33 is
  // just above it.
  for (size_t step : {size_t(1), size_t(7), size_t(32), size_t(33), size_t(1000)}) {
    SCOPED_TRACE(step);
    for (const Json& v : F()["cases"]) {
      Streamed s =
          DecryptStreamed(Hex(v["stored"]), v["key_material_b64"].get<std::string>(), step);
      ASSERT_TRUE(s.ok.ok()) << s.ok.error().Text();
      EXPECT_TRUE(*s.ok) << v["name"];
      EXPECT_EQ(ToHex(s.plain), v["plaintext"].get<std::string>());
    }
    for (const Json& v : F()["tampered"]) {
      Streamed s =
          DecryptStreamed(Hex(v["stored"]), v["key_material_b64"].get<std::string>(), step);
      ASSERT_TRUE(s.ok.ok());
      EXPECT_EQ(*s.ok, v["mac_ok"].get<bool>()) << v["name"];
    }
    for (const Json& v : F()["errors"]) {
      Streamed s =
          DecryptStreamed(Hex(v["stored"]), v["key_material_b64"].get<std::string>(), step);
      ASSERT_FALSE(s.ok.ok());
      EXPECT_EQ(s.ok.error().Text(), v["error"].get<std::string>());
    }
  }
  Streamed bad = DecryptStreamed(std::string(40, 'x'), "!!!", 8);
  ASSERT_FALSE(bad.ok.ok());
  EXPECT_EQ(bad.ok.error().Text(), "illegal base64 data at input byte 0");
  // Nothing at all is also too short.
  Streamed none = DecryptStreamed("", std::string(44, 'A'), 8);
  // An empty object makes no Update call at all, so it is Finish that reports the missing bytes.
  ASSERT_FALSE(none.ok.ok());
  EXPECT_EQ(none.ok.error().Text(), "encrypted file too short");
}

TEST(FileDecrypterStreamed, LargeObjectsInNetworkSizedPieces) {
  std::string plain(3 * kFilePieceSize + 5, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + 7);
  auto enc = encryptFileData(plain);
  ASSERT_TRUE(enc.ok());
  for (size_t step : {size_t(16384), kFilePieceSize + 3, enc->stored.size()}) {
    Streamed s = DecryptStreamed(enc->stored, enc->key_material_b64, step);
    ASSERT_TRUE(s.ok.ok());
    EXPECT_TRUE(*s.ok) << step;
    EXPECT_TRUE(s.plain == plain) << step;
    // This holds even at the last step, where the whole object goes into a single Update: the
    // decrypter splits its output itself.
    EXPECT_LE(s.largest, kFilePieceSize);
    for (size_t at : {size_t(0), plain.size() / 2, enc->stored.size() - 1}) {
      std::string tampered = enc->stored;
      tampered[at] ^= 1;
      Streamed t = DecryptStreamed(tampered, enc->key_material_b64, step);
      ASSERT_TRUE(t.ok.ok());
      EXPECT_FALSE(*t.ok) << step << " at " << at;
    }
  }
}

TEST(FileDecrypterStreamed, ASinkErrorStopsTheDecryption) {
  // With at most kFilePieceSize bytes for each sink call, this plaintext needs three calls or
  // more, so stopping after the second is visible in the count.
  auto enc = encryptFileData(std::string(3 * kFilePieceSize, 'a'));
  ASSERT_TRUE(enc.ok());
  auto d = FileDecrypter::New(enc->key_material_b64);
  ASSERT_TRUE(d.ok());
  int calls = 0;
  base::Error err = d->Update(enc->stored, [&](std::string_view) {
    return ++calls == 2 ? base::Error::New("disk full") : base::Error{};
  });
  EXPECT_EQ(err.Text(), "disk full");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ferrovane::ltsm
