// The runner's sealing and opening, and the media file decryption, against raw OpenSSL doing
// the same cryptographic work (SHA-256 key derivation plus the cipher). After the Google
// Benchmark runs, a paired table gives the ratios reference time / our time; 1.0 means no
// overhead at all.
//
// Two raw references: "raw" is the usual EVP code (EVP_sha256(), EVP_aes_256_gcm(), a fresh
// context per call); "raw_fetched" also fetches the algorithms once, the cheapest way EVP offers.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "lineproto/gen/exported_key.h"
#include "lineproto/gen/fast_base64.h"
#include "lineproto/gen/runner.h"
#include "lineproto/ltsm/file_encryption.h"
#include "lineproto/ltsm/ltsm.h"
#include "lineproto/ltsm/primitives.h"

using namespace ferrovane;

namespace {

// Both ids go into the additional authenticated data of V2 messages. The runner calls and the raw
// references must pass them in the same order, or the GCM tag check fails.
const char kRecipient[] = "u8786985cde9049e099e9d8da98fd4743";
const char kSender[] = "u16f79676c394e0a517df91d73831e673";

// Holds one conversation in two forms: a channel handle for the runner and the bare shared secret
// for the OpenSSL references. The maps are keyed by plaintext length and keep each sealed message
// both as base64, which the runner takes, and as bytes, which the references take.
struct Fixture {
  gen::Runner runner;
  gen::Handle channel = 0;
  ltsm::Key32 shared;
  std::map<size_t, std::string> v2_b64, v2_raw, v1_b64, v1_raw;

  Fixture() {
    auto me = ltsm::GenerateKeyPair();
    auto peer = ltsm::GenerateKeyPair();
    gen::Handle key =
        *runner.KeyLoad(gen::encodeExportedKey(1, 7, me->private_key, me->public_key));
    channel = *runner.ChannelCreate(key, base::Base64Encode(ltsm::View(peer->public_key)));
    // A second channel from the same keys, made outside the runner, gives the secret that the raw
    // code hashes. It must match the runner's channel, since the references open what the runner
    // sealed.
    shared = ltsm::NewChannel(me->private_key.view(), ltsm::View(peer->public_key))->SharedSecret();
    // These sizes must cover each Arg used by the decryption benchmarks and the sizes in
    // PairedTable. They look messages up with operator[], which would insert an empty string for a
    // missing size.
    for (size_t n : {size_t(200), size_t(16384)}) {
      std::string plain(n, 'm');
      v2_b64[n] = *runner.ChannelEncryptV2(channel, kRecipient, kSender, 7, 9, 0, 1, plain);
      v2_raw[n] = *base::Base64Decode(v2_b64[n]);
      v1_b64[n] = *runner.ChannelEncryptV1(channel, plain);
      v1_raw[n] = *base::Base64Decode(v1_b64[n]);
    }
  }
};

Fixture& F() {
  // Built on the first call and then shared by the benchmarks and the paired table, so keys and
  // sealed messages stay the same throughout.
  static Fixture f;
  return f;
}

// ---- raw references ----

template <bool kFetched>
const EVP_MD* Sha256() {
  if constexpr (kFetched) {
    // Fetched once and kept for the life of the process. The other branch returns the built-in
    // object, for which OpenSSL 3 looks up an implementation again at each init.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
  } else {
    return EVP_sha256();
  }
}
template <bool kFetched>
const EVP_CIPHER* Cipher(const char* name, const EVP_CIPHER* (*implicit)()) {
  if constexpr (kFetched) {
    static std::map<std::string, EVP_CIPHER*> cache;
    // A reference into the map, so the assignment below stores the fetched cipher for later calls.
    // name and implicit must mean the same algorithm, because each branch uses just one of them.
    auto& c = cache[name];
    if (c == nullptr) c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    return c;
  } else {
    return implicit();
  }
}

// Hashes the parts in order as one joined message, with no separators or lengths between them.
// Creating and freeing the context on each call is part of the measured reference cost.
template <bool kFetched>
void Sha(std::initializer_list<std::string_view> parts, unsigned char out[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, Sha256<kFetched>(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
}

std::string_view SharedView() {
  return F().shared.view();
}

// Opens salt (16 bytes), nonce (12), ciphertext and tag (16), which makes 44 bytes around the
// text. A 200-byte message is thus 244 bytes sealed, with its ciphertext at 28 and its tag at 228.
// The key is the SHA-256 of the shared secret, the salt and the word "Key".
template <bool kFetched>
std::string RawDecryptV2(std::string_view sealed) {
  unsigned char key[32];
  Sha<kFetched>({SharedView(), sealed.substr(0, 16), "Key"}, key);
  ltsm::AADv2 aad = ltsm::buildAADv2(kRecipient, kSender, 7, 9, 0);
  // The input must hold at least 44 bytes, as the unsigned subtraction would wrap on less.
  const size_t n = sealed.size() - 44;
  std::string out(n, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The nonce starts at offset 16. Twelve bytes is the GCM default in OpenSSL, so no call sets its
  // length.
  EVP_DecryptInit_ex(ctx, Cipher<kFetched>("AES-256-GCM", EVP_aes_256_gcm), nullptr, key, in + 16);
  // A null output pointer marks these bytes as authenticated but not encrypted. They have to go in
  // before any ciphertext.
  EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in + 28,
                    static_cast<int>(n));
  // The expected tag must be set before the final call, which does the comparison. The cast is
  // there because the control call takes a non-const pointer for reading and writing tags alike.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 28 + n));
  int ok = EVP_DecryptFinal_ex(ctx, nullptr, &len);
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  // Until the final call succeeds, out holds unauthenticated text, so it is returned only after
  // this check.
  if (ok != 1) std::abort();
  return out;
}

// Writes the layout that RawDecryptV2 reads, directly into one buffer sized for the text plus 44
// bytes. The result stays binary, whereas the runner's sealed text is base64.
template <bool kFetched>
std::string RawEncryptV2(std::string_view plain) {
  std::string out(plain.size() + 44, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  RAND_bytes(p, 16);
  // The nonce is seven zero bytes and a one, which read as the big-endian number 1, followed by
  // four random bytes. That number stays fixed here, while the fresh random salt changes the key
  // from call to call.
  for (int i = 0; i < 7; ++i) p[16 + i] = 0;
  p[23] = 1;
  RAND_bytes(p + 24, 4);
  unsigned char key[32];
  // substr makes a temporary string, which lives until the end of this statement, so the view
  // taken of it is valid for the whole hash.
  Sha<kFetched>({SharedView(), out.substr(0, 16), "Key"}, key);
  ltsm::AADv2 aad = ltsm::buildAADv2(kRecipient, kSender, 7, 9, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, Cipher<kFetched>("AES-256-GCM", EVP_aes_256_gcm), nullptr, key, p + 16);
  EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, p + 28, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM has no bytes left to write at this point, hence the null output, but the tag can be read
  // only after this call.
  EVP_EncryptFinal_ex(ctx, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p + 28 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

// Opens salt (8 bytes), CBC ciphertext and tag (16). The tag is checked first, then the IV is
// derived and the text decrypted. A 200-byte message pads to 208 bytes and takes 232 sealed.
template <bool kFetched>
std::string RawDecryptV1(std::string_view sealed) {
  std::string_view salt = sealed.substr(0, 8);
  std::string_view ct = sealed.substr(8, sealed.size() - 24);
  unsigned char key[32], ivh[32], h[32], iv[16], folded[16], tag[16];
  Sha<kFetched>({SharedView(), salt, "Key"}, key);
  Sha<kFetched>({ct}, h);
  // The 32-byte hash of the ciphertext is folded to one AES block by XORing its halves. Encrypting
  // that block under the message key gives the expected tag.
  for (int i = 0; i < 16; ++i) folded[i] = h[i] ^ h[i + 16];
  int len = 0;
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ecb, Cipher<kFetched>("AES-256-ECB", EVP_aes_256_ecb), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  // One full block goes in and one comes out at once, so no final call is needed.
  EVP_EncryptUpdate(ecb, tag, &len, folded, 16);
  EVP_CIPHER_CTX_free(ecb);
  if (CRYPTO_memcmp(tag, sealed.data() + sealed.size() - 16, 16) != 0) std::abort();
  // The same secret and salt with the label "IV" give a second hash, folded in the same way to the
  // 16 bytes CBC needs.
  Sha<kFetched>({SharedView(), salt, "IV"}, ivh);
  for (int i = 0; i < 16; ++i) iv[i] = ivh[i] ^ ivh[i + 16];
  std::string out(ct.size(), '\0');
  EVP_CIPHER_CTX* cbc = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(cbc, Cipher<kFetched>("AES-256-CBC", EVP_aes_256_cbc), nullptr, key, iv);
  // With padding on, OpenSSL would hold back the last block until a final call. With it off, the
  // update writes all blocks and the padding is cut by hand below.
  EVP_CIPHER_CTX_set_padding(cbc, 0);
  EVP_DecryptUpdate(cbc, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size()));
  EVP_CIPHER_CTX_free(cbc);
  OPENSSL_cleanse(key, sizeof key);
  // The last byte tells how many bytes to drop, from 1 to 16. A 200-byte text ends in 8; a
  // 16384-byte text is already a multiple of 16 and carries a whole extra block of 16.
  size_t pad = static_cast<unsigned char>(out.back());
  if (pad == 0 || pad > 16) std::abort();
  out.resize(out.size() - pad);
  return out;
}

// ---- benchmarks ----

void BM_ChannelDecryptV2(benchmark::State& state) {
  // The runner gets base64 and the raw counterpart gets bytes, so the gap between the two also
  // contains the decoding.
  const std::string& text = F().v2_b64[state.range(0)];
  for (auto _ : state) {
    auto r = F().runner.ChannelDecryptV2(F().channel, kRecipient, kSender, 7, 9, 0, text);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
template <bool kFetched>
void BM_RawDecryptV2(benchmark::State& state) {
  const std::string& raw = F().v2_raw[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(RawDecryptV2<kFetched>(raw));
}

void BM_ChannelEncryptV2(benchmark::State& state) {
  std::string plain(state.range(0), 'm');
  // Each sealing gets a new sequence number, so no two iterations ask for the same one.
  uint64_t seq = 1;
  for (auto _ : state) {
    auto r = F().runner.ChannelEncryptV2(F().channel, kRecipient, kSender, 7, 9, 0, seq++, plain);
    benchmark::DoNotOptimize(r);
  }
}
template <bool kFetched>
void BM_RawEncryptV2(benchmark::State& state) {
  std::string plain(state.range(0), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(RawEncryptV2<kFetched>(plain));
}

void BM_ChannelDecryptV1(benchmark::State& state) {
  const std::string& text = F().v1_b64[state.range(0)];
  for (auto _ : state) {
    auto r = F().runner.ChannelDecryptV1(F().channel, 7, 9, text);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
template <bool kFetched>
void BM_RawDecryptV1(benchmark::State& state) {
  const std::string& raw = F().v1_raw[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(RawDecryptV1<kFetched>(raw));
}

BENCHMARK(BM_ChannelDecryptV2)->Arg(200)->Arg(16384);
// The template argument picks the reference: false for the usual EVP calls, true for algorithms
// fetched once.
BENCHMARK_TEMPLATE(BM_RawDecryptV2, false)->Arg(200)->Arg(16384);
BENCHMARK_TEMPLATE(BM_RawDecryptV2, true)->Arg(200)->Arg(16384);
BENCHMARK(BM_ChannelEncryptV2)->Arg(200)->Arg(16384);
BENCHMARK_TEMPLATE(BM_RawEncryptV2, false)->Arg(200)->Arg(16384);
BENCHMARK_TEMPLATE(BM_RawEncryptV2, true)->Arg(200)->Arg(16384);
BENCHMARK(BM_ChannelDecryptV1)->Arg(200)->Arg(16384);
BENCHMARK_TEMPLATE(BM_RawDecryptV1, false)->Arg(200)->Arg(16384);
BENCHMARK_TEMPLATE(BM_RawDecryptV1, true)->Arg(200)->Arg(16384);

// The base64 steps alone, to see their share.
void BM_Base64Encode(benchmark::State& state) {
  std::string data(state.range(0), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(gen::detail::Base64EncodeStd(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
void BM_Base64Decode(benchmark::State& state) {
  std::string text = base::Base64Encode(std::string(state.range(0), 'm'));
  // Declared outside the loop so that its storage can be reused between iterations.
  std::string buf;
  for (auto _ : state) benchmark::DoNotOptimize(gen::detail::Base64DecodeStdInto(text, buf));
  // Counts decoded bytes, not base64 characters: 200 bytes for a text of 268. The rate can then be
  // compared with the encoder's.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(200)->Arg(16384);
BENCHMARK(BM_Base64Decode)->Arg(200)->Arg(16384);

// ---- media files ----

struct FileFixture {
  std::string stored, key_b64;
  FileFixture() {
    std::string plain(25 * 1024 * 1024, '\0');
    // The multiplication comes before the shift, and the cast keeps the low byte. The contents are
    // varied but the same on every run.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 2654435761u >> 13);
    auto enc = ltsm::encryptFileData(plain);
    stored = std::move(enc->stored);
    key_b64 = std::move(enc->key_material_b64);
  }
};
FileFixture& FF() {
  static FileFixture f;
  return f;
}

void BM_DecryptFileData(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ltsm::decryptFileData(FF().stored, FF().key_b64);
    // The MAC verdict is a flag inside a successful result, separate from the error, so both have
    // to be checked.
    if (!r.ok() || !r->mac_ok) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FF().stored.size()));
}

// HMAC over the whole ciphertext, then CTR over the whole of it.
std::string TwoPassDecrypt() {
  std::string material = *base::Base64Decode(FF().key_b64);
  auto keys = ltsm::deriveFileKeys(material);
  const std::string& stored = FF().stored;
  // The last 32 bytes are the HMAC-SHA256 of everything before them.
  const size_t n = stored.size() - 32;
  const auto* in = reinterpret_cast<const unsigned char*>(stored.data());
  unsigned char mac[32];
  size_t mac_len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keys->mac_key.data(), 32, in, n, mac,
            sizeof mac, &mac_len);
  std::string out(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // CTR turns each input byte into one output byte without padding, so the single update below
  // completes the work and no final call follows.
  EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, keys->encryption_key.data(),
                     keys->initial_counter.data());
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in,
                    static_cast<int>(n));
  EVP_CIPHER_CTX_free(ctx);
  // The comparison comes after decryption, but a mismatch aborts before the text can be returned.
  if (CRYPTO_memcmp(mac, in + n, 32) != 0) std::abort();
  return out;
}

void BM_TwoPassFileDecrypt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TwoPassDecrypt());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FF().stored.size()));
}

BENCHMARK(BM_DecryptFileData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoPassFileDecrypt)->Unit(benchmark::kMillisecond);

// Paired measurement: rounds of a batch of ours, then a batch of the reference, back to back,
// so both see the same load on a shared machine. The ratio is the median over rounds of
// (reference batch time / our batch time); the least batch times give a second figure.
struct Paired {
  // Times are nanoseconds per call. In both ratios the reference is divided by ours, so a value
  // above 1 means ours was faster.
  double median_ratio = 0, min_ratio = 0, ours_ns = 0, raw_ns = 0;
};

template <class Ours, class Raw>
Paired Measure(Ours ours, Raw raw, int batch, int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  double best_ours = 1e300, best_raw = 1e300;
  // Two extra rounds run first and are dropped, leaving exactly `rounds` ratios. At least one is
  // needed for the median.
  for (int r = 0; r < rounds + 2; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) ours();
    auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) raw();
    auto t2 = Clock::now();
    if (r < 2) continue;  // warm-up
    double a = std::chrono::duration<double, std::nano>(t1 - t0).count() / batch;
    double b = std::chrono::duration<double, std::nano>(t2 - t1).count() / batch;
    // If ours took 800 ns and the reference 1000 ns, the ratio is 1.25.
    ratios.push_back(b / a);
    best_ours = std::min(best_ours, a);
    best_raw = std::min(best_raw, b);
  }
  std::sort(ratios.begin(), ratios.end());
  // With 400 ratios this takes index 200, the upper of the two middle values; with 15 it takes
  // index 7, the exact middle. The second figure divides least times that may come from different
  // rounds.
  return {ratios[ratios.size() / 2], best_raw / best_ours, best_ours, best_raw};
}

void Print(const char* name, const Paired& p) {
  std::printf("  %-26s ratio %.3f (least times: ours %9.0f ns, raw %9.0f ns, ratio %.3f)\n", name,
              p.median_ratio, p.ours_ns, p.raw_ns, p.min_ratio);
}

void PairedTable() {
  Fixture& f = F();
  std::printf("\nvectorised base64: %s\n", gen::detail::Base64Vectorised() ? "yes" : "no");
  // fetched is known only at run time, while the references take it as a template argument. The
  // conditionals below therefore name both instantiations.
  for (bool fetched : {false, true}) {
    std::printf("paired ratios, reference time / our time, reference %s:\n",
                fetched ? "raw_fetched (algorithms fetched once)" : "raw (usual EVP calls)");
    for (size_t n : {size_t(200), size_t(16384)}) {
      // Short calls get a larger batch, so that the timed span stays long compared with the
      // clock's own cost.
      const int batch = n == 200 ? 64 : 8;
      const int rounds = 400;
      std::string plain(n, 'm');
      const std::string& v2 = f.v2_b64[n];
      const std::string& v2raw = f.v2_raw[n];
      const std::string& v1 = f.v1_b64[n];
      const std::string& v1raw = f.v1_raw[n];
      uint64_t seq = 1;
      auto dec2 = [&] {
        benchmark::DoNotOptimize(
            f.runner.ChannelDecryptV2(f.channel, kRecipient, kSender, 7, 9, 0, v2));
      };
      auto enc2 = [&] {
        benchmark::DoNotOptimize(
            f.runner.ChannelEncryptV2(f.channel, kRecipient, kSender, 7, 9, 0, seq++, plain));
      };
      auto dec1 = [&] { benchmark::DoNotOptimize(f.runner.ChannelDecryptV1(f.channel, 7, 9, v1)); };
      std::string label;
      label = "ChannelDecryptV2/" + std::to_string(n);
      Print(label.c_str(),
            fetched ? Measure(
                          dec2, [&] { benchmark::DoNotOptimize(RawDecryptV2<true>(v2raw)); }, batch,
                          rounds)
                    : Measure(
                          dec2, [&] { benchmark::DoNotOptimize(RawDecryptV2<false>(v2raw)); },
                          batch, rounds));
      label = "ChannelEncryptV2/" + std::to_string(n);
      Print(label.c_str(),
            fetched ? Measure(
                          enc2, [&] { benchmark::DoNotOptimize(RawEncryptV2<true>(plain)); }, batch,
                          rounds)
                    : Measure(
                          enc2, [&] { benchmark::DoNotOptimize(RawEncryptV2<false>(plain)); },
                          batch, rounds));
      label = "ChannelDecryptV1/" + std::to_string(n);
      Print(label.c_str(),
            fetched ? Measure(
                          dec1, [&] { benchmark::DoNotOptimize(RawDecryptV1<true>(v1raw)); }, batch,
                          rounds)
                    : Measure(
                          dec1, [&] { benchmark::DoNotOptimize(RawDecryptV1<false>(v1raw)); },
                          batch, rounds));
    }
  }
  std::printf("paired ratio, two-pass reference time / our time:\n");
  // One call per batch and 15 counted rounds, plus the two dropped ones, make 17 decryptions on
  // each side. If no file benchmark ran before, the test file is created inside the first dropped
  // round.
  Print("decryptFileData/25MiB",
        Measure([&] { benchmark::DoNotOptimize(ltsm::decryptFileData(FF().stored, FF().key_b64)); },
                [&] { benchmark::DoNotOptimize(TwoPassDecrypt()); }, 1, 15));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The table is not a registered benchmark, so it is printed whatever benchmark filter was given.
  PairedTable();
  benchmark::Shutdown();
  return 0;
}
