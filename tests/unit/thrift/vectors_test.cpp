// The reference vectors: exact bytes written, exact values and errors read.
#include <gtest/gtest.h>

#include "lineproto/thrift/binary.h"
#include "lineproto/thrift/compact.h"
#include "lineproto/thrift/more_compact.h"
#include "lineproto/thrift/more_compact_internal.h"
#include "tree_json.h"

namespace ferrovane::thrift {
namespace {

using testing::FieldsFromJson;
using testing::Hex;
using testing::json;
using testing::LoadVectors;
using testing::StructFromJson;
using testing::Unhex;

// Checks a decoded reply against a vector record with "result" struct or application exception.
template <class ReadFn>
void CheckReply(const json& c, ReadFn read) {
  // The reader is a parameter so that the compact and binary tests share these checks. A failed
  // ASSERT returns from this function alone, so the caller's loop goes on to the next vector.
  SCOPED_TRACE(c.at("name").get<std::string>());
  auto got = read(Unhex(c.at("bytes")));
  if (c.at("result") == "application_exception") {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.at("exception").at("error"));
    // The generic error must also carry the typed exception. The null check has to stay fatal,
    // since the lines after it dereference the pointer.
    const auto* ex = base::As<ApplicationException>(got.error());
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->Message, c.at("exception").at("message"));
    EXPECT_EQ(ex->Type, c.at("exception").at("type").get<int32_t>());
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The method name is compared just for records that list one.
  if (c.contains("method")) {
    EXPECT_EQ(got->Method, c.at("method"));
  }
  EXPECT_EQ(got->Result, StructFromJson(c.at("struct")));
}

TEST(CompactVectors, CallsWriteExactBytesAndReadBack) {
  const json v = LoadVectors("thrift_compact.json");
  // Without this check an empty group would skip the loop and the test would pass having compared
  // nothing.
  ASSERT_FALSE(v["calls"].empty());
  for (const json& c : v["calls"]) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const FieldList fields = FieldsFromJson(c.at("fields"));
    auto bytes = WriteCompactCall(c.at("method").get<std::string>(), fields);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(Hex(*bytes), c.at("bytes"));

    // Reads the vector's bytes, not the ones just written, so the reader is checked against the
    // reference independently of the writer.
    auto read = ReadCompactReply(Unhex(c.at("bytes")));
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read->Method, c.at("method"));
    // The same "fields" array served as writer input above. Wrapped as a struct tree it gives the
    // decoded form, in which null fields are gone, so this also checks that unset fields don't
    // come back from the wire.
    EXPECT_EQ(read->Result, StructFromJson(json{{"t", "struct"}, {"fields", c.at("fields")}}));
  }
}

TEST(CompactVectors, RepliesAndDecodeOnly) {
  const json v = LoadVectors("thrift_compact.json");
  for (const char* group : {"replies", "decode_only"}) {
    ASSERT_FALSE(v[group].empty()) << group;
    for (const json& c : v[group]) CheckReply(c, ReadCompactReply);
  }
}

TEST(CompactVectors, BareStructsIgnoreTrailingBytes) {
  const json v = LoadVectors("thrift_compact.json");
  ASSERT_FALSE(v["bare_structs"].empty());
  for (const json& c : v["bare_structs"]) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // The input is a struct with no message header around it. Success and the value are checked,
    // not how many bytes were consumed.
    auto got = ReadCompactStruct(Unhex(c.at("bytes")));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, StructFromJson(c.at("struct")));
  }
}

TEST(CompactVectors, DecodeErrors) {
  const json v = LoadVectors("thrift_compact.json");
  ASSERT_FALSE(v["decode_errors"].empty());
  for (const json& c : v["decode_errors"]) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto got = ReadCompactReply(Unhex(c.at("bytes")));
    ASSERT_FALSE(got.ok());
    // The whole message is compared, so rewording a reader's error text means changing the vectors
    // too.
    EXPECT_EQ(got.error().Text(), c.at("error"));
  }
}

TEST(BinaryVectors, CallsWriteExactBytesAndReadBack) {
  const json v = LoadVectors("thrift_binary.json");
  ASSERT_FALSE(v["calls"].empty());
  for (const json& c : v["calls"]) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    FieldList fields = FieldsFromJson(c.at("fields"));
    if (c.contains("writer_input_value")) {
      ASSERT_EQ(fields.size(), 1u);
      // Replaces the value with an Int while the field keeps its declared type, so the writer has
      // to encode by that type. The expected result below still comes from the record's own
      // "fields".
      fields[0].Value = Int{c.at("writer_input_value").get<int64_t>()};
    }
    // The sequence id is part of the expected bytes, so it is taken from the record.
    auto bytes = WriteBinaryCall(c.at("method").get<std::string>(), c.at("seqid"), fields);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(Hex(*bytes), c.at("bytes"));

    auto read = ReadBinaryReply(Unhex(c.at("bytes")));
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read->Method, c.at("method"));
    EXPECT_EQ(read->Result, StructFromJson(json{{"t", "struct"}, {"fields", c.at("fields")}}));
  }
}

TEST(BinaryVectors, Replies) {
  const json v = LoadVectors("thrift_binary.json");
  ASSERT_FALSE(v["replies"].empty());
  for (const json& c : v["replies"]) CheckReply(c, ReadBinaryReply);
}

TEST(BinaryVectors, DecodeErrors) {
  const json v = LoadVectors("thrift_binary.json");
  ASSERT_FALSE(v["decode_errors"].empty());
  for (const json& c : v["decode_errors"]) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto got = ReadBinaryReply(Unhex(c.at("bytes")));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.at("error"));
  }
}

// The type header of a payload: H at offset 3, then H bytes.
std::string HeaderBytes(const std::string& payload) {
  // H is a varint with the low seven bits first: bytes 0x85 0x01 give 5 + (1 << 7) = 133. A
  // payload that ends inside it makes at() throw.
  size_t pos = 3;
  uint64_t h = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<uint8_t>(payload.at(pos++));
    h |= uint64_t(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return payload.substr(pos, h);
}

TEST(MoreCompactVectors, HuffmanCodeTable) {
  const json v = LoadVectors("more_compact.json");
  ASSERT_EQ(v["huffman_code"].size(), 13u);
  for (const json& c : v["huffman_code"]) {
    // The code followed by zero bits: being a prefix code, the first symbol is the code's.
    const std::string bits = c.at("bits");
    // A code must be no longer than 16 bits, or the unsigned subtraction wraps.
    std::string padded = bits + std::string(16 - bits.size(), '0');
    std::string header(2, '\0');
    for (size_t i = 0; i < 16; ++i) {
      // Bits fill each byte from the top: index 0 is 0x80 of the first byte and index 9 is 0x40 of
      // the second. The code "101" becomes 0xA0 0x00.
      if (padded[i] == '1') header[i / 8] = static_cast<char>(header[i / 8] | (0x80 >> (i % 8)));
    }
    const std::vector<uint8_t> seq = decodeTypeSequence(header);
    ASSERT_FALSE(seq.empty()) << bits;
    // The zero padding can decode to further symbols, so nothing after the first one is compared.
    EXPECT_EQ(seq.front(), c.at("symbol").get<int>()) << bits;
  }
}

TEST(MoreCompactVectors, Cases) {
  const json v = LoadVectors("more_compact.json");
  ASSERT_FALSE(v["cases"].empty());
  for (const json& c : v["cases"]) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::string payload = Unhex(c.at("payload"));
    auto got = ReadMoreCompact(payload);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, StructFromJson(c.at("struct")));

    // Decodes the type header on its own, so a wrong symbol shows up here directly and not just as
    // a wrong struct.
    const std::vector<uint8_t> seq = decodeTypeSequence(HeaderBytes(payload));
    const std::vector<uint8_t> want = c.at("type_sequence").get<std::vector<uint8_t>>();
    if (c.contains("type_sequence_note")) {
      // The zero fill of the last byte adds I64 symbols after the listed ones.
      ASSERT_GE(seq.size(), want.size());
      EXPECT_EQ(std::vector<uint8_t>(seq.begin(), seq.begin() + want.size()), want);
      for (size_t i = want.size(); i < seq.size(); ++i) EXPECT_EQ(seq[i], 10);
    } else {
      EXPECT_EQ(seq, want);
    }

    // Some cases carry the same data as a compact reply. Both decoders must agree on the struct,
    // which ties the two formats together beyond the JSON tree.
    if (c.contains("equivalent_compact_reply")) {
      auto compact = ReadCompactReply(Unhex(c.at("equivalent_compact_reply")));
      ASSERT_TRUE(compact.ok()) << compact.error().Text();
      EXPECT_EQ(compact->Method, "sync");
      EXPECT_EQ(compact->Result, *got);
    }
  }
}

TEST(MoreCompactVectors, Errors) {
  const json v = LoadVectors("more_compact.json");
  ASSERT_FALSE(v["errors"].empty());
  for (const json& c : v["errors"]) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto got = ReadMoreCompact(Unhex(c.at("payload")));
    ASSERT_FALSE(got.ok());
    // A record gives either the full error text or just its start, for messages whose ending is
    // not fixed by the vector.
    if (c.contains("error")) {
      EXPECT_EQ(got.error().Text(), c.at("error"));
    } else {
      const std::string prefix = c.at("error_prefix");
      EXPECT_EQ(got.error().Text().substr(0, prefix.size()), prefix) << got.error().Text();
      // The message must go on past the prefix, so an error that lost its detail fails here.
      EXPECT_GT(got.error().Text().size(), prefix.size());
    }
  }
}

}  // namespace
}  // namespace ferrovane::thrift
