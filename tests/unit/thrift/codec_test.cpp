// Edge cases of the writers, readers and accessors that the reference vectors do not pin down.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "lineproto/thrift/binary.h"
#include "lineproto/thrift/compact.h"
#include "lineproto/thrift/more_compact.h"
#include "lineproto/thrift/wire.h"
#include "tree_json.h"

namespace ferrovane::thrift {
namespace {

using testing::Hex;
using testing::Unhex;

// The argument struct's bytes of a compact call to "m" (after 82 21 00 01 6d).
std::string CompactBody(const FieldList& fields) {
  // A refusal comes back as "!" plus the error text, so one expected string in a table row can
  // stand for either outcome. No hex string starts with "!", so the two cannot be mixed up.
  auto r = WriteCompactCall("m", fields);
  if (!r.ok()) return "!" + r.error().Text();
  // The five header bytes are the protocol id 82, then 21 for version 1 with message type 1
  // (call), sequence id 00, name length 01 and "m" as 6d. The check is an EXPECT because gtest's
  // fatal ASSERT macros need a function that returns void.
  EXPECT_EQ(Hex(r->substr(0, 5)), "822100016d");
  return Hex(r->substr(5));
}

// The argument struct's bytes of a binary call to "m" with sequence id 0.
std::string BinaryBody(const FieldList& fields) {
  auto r = WriteBinaryCall("m", 0, fields);
  if (!r.ok()) return "!" + r.error().Text();
  // Thirteen bytes are cut off: a four-byte version and type word, a four-byte name length, one
  // byte of name and a four-byte sequence id. A longer method name would move this boundary and
  // the substr below with it.
  EXPECT_EQ(Hex(r->substr(0, 13)), "80010001000000016d00000000");
  return Hex(r->substr(13));
}

// One field list goes through both writers, because they can differ: a row may be an error in
// compact and bytes in binary, as in byte_given_int16.
struct WriteCase {
  const char* name;
  FieldList fields;
  std::string compact;  // hex of the struct, or "!" and the error
  std::string binary;
};

TEST(Writers, AcceptedAlternativesAndErrors) {
  // The kind of struct that readers return. The row that uses it shows that the writers want a
  // FieldList for a struct field and refuse this type.
  const Struct decoded;
  // In i16_not_cut_to_16_bits, compact zigzags 70000 to 140000 and writes the varint e0 c5 08,
  // while binary keeps only the low 16 bits of 0x11170, giving 1170. In
  // i64_from_uint32_and_uint64, 0xFFFFFFFF stays positive and zigzags to fe ff ff ff 1f, but the
  // all-ones uint64 is taken as -1 and becomes 01. In byte_from_uint8_and_int, 300 is 0x12c and
  // leaves 2c.
  const WriteCase cases[] = {
      {"i32_given_text_writes_0", {{1, Type::kI32, "text"}}, "150000", "0800010000000000"},
      {"i32_given_uint8_writes_0", {{1, Type::kI32, uint8_t(7)}}, "150000", "0800010000000000"},
      {"i16_not_cut_to_16_bits", {{1, Type::kI16, int32_t(70000)}}, "14e0c50800", "060001117000"},
      {"i64_from_uint32_and_uint64",
       {{1, Type::kI64, uint32_t(0xFFFFFFFF)}, {2, Type::kI64, ~uint64_t(0)}},
       "16feffffff1f160100",
       "0a000100000000ffffffff0a0002ffffffffffffffff00"},
      {"byte_from_uint8_and_int",
       {{1, Type::kByte, uint8_t(200)}, {2, Type::kByte, Int{300}}},
       "13c8132c00",
       "030001000300022c00"},  // binary: uint8 is not an integer it takes
      {"byte_given_int16",
       {{1, Type::kByte, int16_t(5)}},
       "!thrift: field 1: expected byte, got int16",
       "0300010500"},
      {"byte_given_text",
       {{1, Type::kByte, "x"}},
       "!thrift: field 1: expected byte, got string",
       "0300010000"},
      {"string_given_int",
       {{3, Type::kString, int32_t(5)}},
       "!thrift: field 3: expected string or []byte, got int32",
       "!thrift: field 3: expected string or []byte, got int32"},
      {"bool_field_given_int",
       {{1, Type::kBool, int32_t(1)}},
       "!thrift: field 1 expects bool, got int32",
       "!thrift: field 1: expected bool, got int32"},
      {"double_given_int",
       {{1, Type::kDouble, int32_t(1)}},
       "!thrift: field 1: expected float64, got int32",
       "!thrift: field 1: expected float64, got int32"},
      {"struct_given_decoded_struct",
       {{1, Type::kStruct, decoded}},
       "!thrift: field 1: expected []Field, got Struct",
       "!thrift: field 1: expected []Field, got Struct"},
      {"list_given_set",
       {{1, Type::kList, Set{Type::kI32, {}}}},
       "!thrift: field 1: expected List, got Set",
       "!thrift: field 1: expected List, got Set"},
      {"set_given_list",
       {{1, Type::kSet, List{Type::kI32, {}}}},
       "!thrift: field 1: expected Set, got List",
       "!thrift: field 1: expected Set, got List"},
      {"map_given_entries",
       {{1, Type::kMap, EntryList{}}},
       "!thrift: field 1: expected Map, got []MapEntry",
       "!thrift: field 1: expected Map, got []MapEntry"},
      {"field_type_without_code",
       {{1, Type(7), int32_t(1)}},
       "!thrift: unsupported type 7",
       "!thrift: field 1: unsupported type 7"},
      {"field_type_stop",
       {{1, Type::kStop, int32_t(1)}},
       "!thrift: field 1: unsupported type 0",
       "!thrift: field 1: unsupported type 0"},
      {"nested_struct_error_wrapped_per_level",
       {{1, Type::kStruct, FieldList{{2, Type::kDouble, "x"}}}},
       "!thrift: field 1: thrift: field 2: expected float64, got string",
       "!thrift: field 1: thrift: field 2: expected float64, got string"},
      {"error_inside_list_not_wrapped_again",
       {{1, Type::kList, List{Type::kString, {"a", int32_t(2)}}}},
       "!thrift: field 1: expected string or []byte, got int32",
       "!thrift: field 1: expected string or []byte, got int32"},
      {"struct_in_list_error_wrapped_once_for_it",
       {{4, Type::kList, List{Type::kStruct, {FieldList{{9, Type::kString, 1.5}}}}}},
       "!thrift: field 4: thrift: field 9: expected string or []byte, got float64",
       "!thrift: field 4: thrift: field 9: expected string or []byte, got float64"},
      {"list_element_type_without_code",
       {{1, Type::kList, List{Type(1), {int32_t(1)}}}},
       "!thrift: field 1: thrift: unsupported type 1",
       "!thrift: field 1: unsupported type 1"},
      {"empty_item_in_i32_list_writes_0",
       {{1, Type::kList, List{Type::kI32, {Value()}}}},
       "19150000",
       "0f000108000000010000000000"},
      {"empty_item_in_string_list",
       {{1, Type::kList, List{Type::kString, {Value()}}}},
       "!thrift: field 1: expected string or []byte, got <nil>",
       "!thrift: field 1: expected string or []byte, got <nil>"},
      {"empty_map_skips_its_types",
       {{1, Type::kMap, Map{Type(7), Type(7), {}}}},
       "1b0000",
       "0d000107070000000000"},
      {"map_key_type_without_code",
       {{1, Type::kMap, Map{Type(7), Type::kI32, {{1, 2}}}}},
       "!thrift: field 1: thrift: unsupported type 7",
       "!thrift: field 1: unsupported type 7"},
      {"bool_map_values_as_code_1",
       {{1, Type::kMap, Map{Type::kBool, Type::kBool, {{true, false}}}}},
       "1b0111010000",
       "0d00010202000000010100"
       "00"},
  };
  for (const WriteCase& c : cases) {
    // The trace puts the row's name in the failure output, since the checks below share the same
    // source lines for all rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompactBody(c.fields), c.compact);
    EXPECT_EQ(BinaryBody(c.fields), c.binary);
  }
}

TEST(Writers, MessageHeaders) {
  // The second byte packs the type above the version: 2 << 5 | 1 is 41. The sequence id is a plain
  // varint without zigzag, so 300 becomes ac 02. The last 00 is the STOP of the empty argument
  // struct.
  auto compact = writeCompactMessage("ab", 2, 300, {});
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(Hex(*compact), "8241ac0202616200");
  // The binary form writes the sequence id as a fixed four-byte two's complement number, so -2
  // appears as fffffffe.
  auto binary = WriteBinaryCall("ab", -2, {});
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(Hex(*binary),
            "80010001"
            "00000002"
            "6162"
            "fffffffe"
            "00");
}

struct ReadCase {
  const char* name;
  std::string hex;   // a compact struct body
  // The word "ok" is a third form: the read must succeed, but its printed value is not compared.
  std::string want;  // FormatValue of the struct, or "!" and the error
};

std::string ReadStructText(const std::string& hex) {
  // The hex goes straight to the struct reader, with no message header in front, so a row starts
  // at its first field header.
  auto r = ReadCompactStruct(Unhex(hex));
  if (!r.ok()) return "!" + r.error().Text();
  return FormatValue(Value(*r));
}

TEST(CompactReader, StructBodies) {
  // For n = 2 this gives 19 19 05 00: the field header, an outer list of one list, the empty inner
  // list and STOP. The field header itself does not count as a level, hence n - 1 rounds of the
  // loop.
  auto nested_lists = [](int n) {
    std::string hex = "19";                       // field 1, LIST
    for (int i = 0; i < n - 1; ++i) hex += "19";  // a list of one list
    return hex + "0500";                          // innermost: empty list of i32, then STOP
  };
  // In i16_cut_to_16_bits, ff ff 0b is the varint 196607, which zigzag-decodes to -98304, and its
  // low 16 bits are -32768. In i32_from_low_32_bits_of_a_wide_varint, 35 one-bits are cut to
  // 0xFFFFFFFF before zigzag decoding gives -2147483648. In list_count_before_elements, f4 means
  // i32 with the count in a varint, and c0 c4 07 is 123456, far above the two bytes left.
  const ReadCase cases[] = {
      // id 3 (delta), id 1 and id 3 again (long forms)
      {"out_of_order_and_repeated_ids_keep_last",
       "3502"
       "050204"
       "050606"
       "00",
       "map[1:2 3:3]"},
      // After an id written in the long form, a delta counts from it.
      {"delta_after_long_form",
       "050a02"
       "1504"
       "00",
       "map[5:1 6:2]"},
      {"negative_ids_long_form",
       "050102"
       "050303"
       "00",
       "map[-2:-2 -1:1]"},
      {"bool_fields_in_the_header",
       "1112"
       "00",
       "map[1:true 2:false]"},
      {"i16_cut_to_16_bits",
       "14ffff0b"
       "00",
       "map[1:-32768]"},
      {"i32_from_low_32_bits_of_a_wide_varint", "15ffffffff7f00", "map[1:-2147483648]"},
      {"map_count_0_is_empty_without_types", "1b0000", "map[1:[]]"},
      {"list_count_0_with_type_stop_is_empty", "190000", "map[1:[]]"},
      {"list_of_type_stop_with_items", "19100000", "!thrift: unsupported type 0"},
      {"list_count_before_elements", "19f4c0c4070100",
       "!collection size 123456 exceeds remaining bytes"},
      {"map_count_checked_before_its_type_byte", "1b0255", "!map size 2 exceeds remaining bytes"},
      {"bool_list_any_nonzero_byte_is_true",
       "1931"
       "000280"
       "00",
       "map[1:[false true true]]"},
      {"lists_nested_256_deep_read", nested_lists(256), "ok"},
      {"lists_nested_257_deep_fail", nested_lists(257), "!thrift: max nesting depth exceeded"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ReadStructText(c.hex);
    // The 256-level list would print as a very long run of brackets, so this row checks only that
    // no error came back.
    if (c.want == "ok") {
      EXPECT_NE(got[0], '!') << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(CompactReader, ApplicationExceptionIsATypedError) {
  // EXCEPTION message: field 1 "boom", field 2 i32 7.
  auto r =
      ReadCompactReply(Unhex("8261000178"
                             "1804626f6f6d"
                             "150e"
                             "00"));
  // Stops the test on an unexpected success, because the lines below call error(), which needs a
  // failed result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "thrift application exception (type 7): boom");
  // The extra wrap stands for a caller that adds context. The typed exception must still be found
  // beneath it, so callers can read its fields instead of parsing the text.
  const auto* ex = base::As<ApplicationException>(base::Wrap(r.error(), "decode x"));
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->Message, "boom");
  EXPECT_EQ(ex->Type, 7);
}

TEST(BinaryReader, EdgeCases) {
  struct Case {
    const char* name;
    std::string hex;
    std::string want;
  };
  // The first word decides the form. 80010002 has its top bit set and holds version and type;
  // without that bit the word is the name's length, so 00000004 is followed by "abcd", the type
  // byte 02 and the sequence id 9. In strict_name_truncated, nine bytes are announced and one is
  // left.
  const Case cases[] = {
      {"old_form_with_empty_struct", "0000000461626364020000000900", "map[]"},
      {"strict_name_truncated", "800100020000000961", "!invalid binary length 9"},
      {"strict_seq_missing", "80010002000000016d0000", "!unexpected EOF"},
      {"old_form_type_missing", "000000016d", "!unexpected EOF"},
      {"empty_map_keeps_any_types", "80010002000000016d000000000d0001ffff0000000000", "map[1:[]]"},
      {"map_of_unsupported_key_type", "80010002000000016d000000000d0001070800000001000000000000",
       "!thrift: unsupported binary type 7"},
      {"bool_any_nonzero_is_true", "80010002000000016d00000000020001070000", "map[1:true]"},
      {"duplicate_id_keeps_last",
       "80010002000000016d000000000300010103000102"
       "00",
       "map[1:2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadBinaryReply(Unhex(c.hex));
    // Only the result struct is compared; the name and sequence id read from the header are not
    // checked here.
    EXPECT_EQ(r.ok() ? FormatValue(Value(r->Result)) : "!" + r.error().Text(), c.want);
  }
}

TEST(MoreCompactReader, EdgeCases) {
  struct Case {
    const char* name;
    std::string hex;
    std::string want;
  };
  // In running_total_wraps, the bitmap 06 marks fields 1 and 2. The first delta lifts the total
  // from 0 to 9223372036854775807, and the next adds 1 and wraps to -9223372036854775808. Both
  // come out as decimal text, printed as byte values: 57 is "9" and 45 is "-". In
  // bool_root_from_varint, 80 01 is 128, whose low seven bits are zero, so only the whole varint
  // shows that it is true.
  const Case cases[] = {
      // Header df c0: STRUCT 1101, delta 111, delta 111, then zero fill. Deltas +max, then +1
      // wraps the running total.
      {"running_total_wraps",
       "000000"
       "02dfc0"
       "00"
       "01"
       "06"
       "feffffffffffffffff01"
       "02",
       "map[0:map[1:[57 50 50 51 51 55 50 48 51 54 56 53 52 55 55 53 56 48 55] "
       "2:[45 57 50 50 51 51 55 50 48 51 54 56 53 52 55 55 53 56 48 56]]]"},
      // Header 40: I32, then zero fill.
      {"root_bitmap_3_shows_the_value",
       "000000"
       "0140"
       "00"
       "03"
       "0e",
       "!tmc: unexpected root bitmap 3: 7"},
      // Header b0: BOOL 1011, then zero fill; a bool is a varint.
      {"bool_root_from_varint",
       "000000"
       "01b0"
       "00"
       "01"
       "8001",
       "map[0:true]"},
      {"bool_root_zero",
       "000000"
       "01b0"
       "00"
       "02"
       "00",
       "map[1:false]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadMoreCompact(Unhex(c.hex));
    EXPECT_EQ(r.ok() ? FormatValue(Value(*r)) : "!" + r.error().Text(), c.want);
  }
}

// An announced count is believed only as far as the bytes that follow can hold its elements: a
// short reply announcing millions of 8-byte numbers must not reserve memory for all of them. The
// readers run in a child process under an address-space limit that such a reservation exceeds.
TEST(Readers, ReserveNoMoreThanTheInputCanHold) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GCC announces its sanitizers with these macros, while Clang answers through __has_feature.
  // That test sits in a nested #if because a preprocessor without __has_feature could not parse
  // the call in the same condition.
  GTEST_SKIP() << "an address-space limit does not mix with the sanitizers' shadow memory";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "an address-space limit does not mix with the sanitizers' shadow memory";
#endif
#endif
  // The number serves both as the announced element count and as the count of data bytes. One byte
  // per announced element passes a plain count-against-bytes check, yet at 8 bytes each the data
  // holds only 1048576 of the 8388608 numbers. A reservation must therefore take the element size
  // into account.
  constexpr uint32_t kCount = 8 << 20;
  // Writes the count high byte first, as the binary protocol stores it: the shifts are 24, 16, 8
  // and 0.
  auto be32 = [](uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
    return out;
  };
  const std::string data(kCount, '\0');
  const std::string reply = Unhex("800100020000000000000000");  // REPLY, empty name, seqid 0
  // Field 0 is a list (0f) of i64 (0a). The zero bytes are valid numbers, so reading goes on until
  // the data runs out and must then end in an error.
  const std::string binaryList = reply +
                                 Unhex(
                                     "0f0000"
                                     "0a") +
                                 be32(kCount) + data;
  // Field 0 is a map (0d) from i64 to i64, so an entry takes 16 bytes and the data can hold 524288
  // of them.
  const std::string binaryMap = reply +
                                Unhex(
                                    "0d0000"
                                    "0a0a") +
                                be32(kCount) + data;
  // Field 1: a list of doubles with the count in a varint (8388608).
  const std::string compactList = Unhex(
                                      "19f7"
                                      "80808004") +
                                  data;
  // With 8388608 elements this needs a Value of more than 32 bytes. If Value shrinks to that size
  // or less, the test stops here, and the count or the limit has to be chosen again.
  ASSERT_GT(kCount * sizeof(Value), size_t{256} << 20) << "the limit below would not catch it";

  // The limit holds for a whole process, so it is set in a child and the other tests keep their
  // memory. The inputs are built before the fork, so the child already has them when it measures
  // its size.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    // The first number in statm is the process's total virtual size in pages. The limit is that
    // size plus 128 MiB, so it bounds what the readers add and does not depend on how large the
    // test program already is.
    std::ifstream("/proc/self/statm") >> pages;
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max =
        static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (128 << 20);
    // Exit codes tell the parent what happened: 0 when all three reads fail as they should, 2 when
    // one succeeds, 3 when the limit could not be set and 4 for an exception. _exit leaves without
    // running the exit handlers or flushing the output buffers copied from the parent.
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
    try {
      // The chain stops at the first read that succeeds, which gives code 2. Running out of input
      // has to come back as an error result; an exception ends in the handler below.
      bool failed = !ReadBinaryReply(binaryList).ok() && !ReadBinaryReply(binaryMap).ok() &&
                    !ReadCompactStruct(compactList).ok();
      ::_exit(failed ? 0 : 2);
    } catch (...) {
      ::_exit(4);  // std::bad_alloc: a reservation beyond the limit
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked apart from the code. The
  // signal number in the message has a meaning only when the check fails.
  EXPECT_TRUE(WIFEXITED(status)) << "the readers died (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MoreCompactReader, TablePrefixByteIsACodePoint) {
  // Header d9 00: STRUCT 1101, ref 100, ref 100, then zero fill. Entries with the prefix bytes
  // 0x00 (one byte) and 0xff (U+00FF, the two UTF-8 bytes c3 bf).
  const std::string payload = Unhex(
      "000000"
      "02d900"
      "02" +
      std::string(34, '0') +
      "ff0102030405060708090a0b0c0d0e0f10"
      "01"
      "03"
      "0001");
  auto r = ReadMoreCompact(payload);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_NE(r->Nested(0), nullptr);
  // The text is the prefix character followed by the 16 bytes as 32 hex digits. The NUL is built
  // with a count because a plain literal would be taken as ending there.
  EXPECT_EQ(r->Nested(0)->Str(0), std::string(1, '\0') + std::string(32, '0'));
  // The literal is split after bf because a hex escape takes as many hex digits as follow it and
  // would swallow the "01".
  EXPECT_EQ(r->Nested(0)->Str(1),
            "\xc3\xbf"
            "0102030405060708090a0b0c0d0e0f10");
}

TEST(Struct, AccessorsTakeTheirAlternatives) {
  // Each id holds a different alternative, and the checks below read many of them through an
  // accessor of another kind. A mismatch gives zero, false, empty or null and not an error, so a
  // caller needs Has to tell an absent field from a zero.
  Struct s;
  s.Set(1, int8_t(-1));
  s.Set(2, int16_t(300));
  s.Set(3, int64_t(0x100000005));
  s.Set(4, Int{-7});
  s.Set(5, uint32_t(9));
  s.Set(6, Binary{"bytes"});
  s.Set(7, std::string("text"));
  s.Set(8, true);
  s.Set(9, 2.5);
  s.Set(10, ValueList{int32_t(1), "x", Int{3}, int64_t(-4)});
  // The key "k" appears twice and one key is an integer, to show what the map accessors do with
  // each.
  s.Set(11, EntryList{{Binary{"k"}, std::string("v")},
                      {int32_t(1), Binary{"w"}},
                      {Binary{"k"}, Binary{"v2"}}});
  s.Set(12, Struct());
  s.Set(13, Value());

  EXPECT_TRUE(s.Has(13));  // present with an empty value
  EXPECT_FALSE(s.Has(14));
  EXPECT_EQ(s.Byte(1), -1);
  EXPECT_EQ(s.Byte(2), 44);  // low 8 bits of 300
  // I32 does take the same value, see the check of id 4 below, so the integer accessors do not all
  // accept the same alternatives.
  EXPECT_EQ(s.Byte(4), 0);   // the natural integer is not taken
  EXPECT_EQ(s.I32(3), 5);    // cut to 32 bits
  EXPECT_EQ(s.I64(3), 0x100000005);
  EXPECT_EQ(s.I32(4), -7);
  EXPECT_EQ(s.I64(1), -1);  // sign-extended
  EXPECT_EQ(s.I64(5), 0);   // unsigned alternatives are the writers' only
  EXPECT_EQ(s.Str(6), "bytes");
  EXPECT_EQ(s.Str(7), "text");
  EXPECT_EQ(s.Bytes(7), "text");
  EXPECT_EQ(s.Str(1), "");
  EXPECT_TRUE(s.Bool(8));
  // The stored -1 is not zero, but only a real bool counts as true here.
  EXPECT_FALSE(s.Bool(1));
  EXPECT_EQ(s.F64(9), 2.5);
  EXPECT_EQ(s.F64(4), 0.0);
  // The text item becomes 0 and is not dropped, so positions in the result still match those in
  // the stored list.
  EXPECT_EQ(s.IntList(10), (std::vector<int64_t>{1, 0, 3, -4}));
  EXPECT_TRUE(s.IntList(11).empty());
  // For the repeated key the later entry wins, and the integer key turns into an empty string.
  // Several keys that are not text would thus fall together into one entry.
  EXPECT_EQ(s.StringMap(11), (std::map<std::string, std::string>{{"k", "v2"}, {"", "w"}}));
  EXPECT_TRUE(s.StringMap(10).empty());
  ASSERT_NE(s.Nested(12), nullptr);
  EXPECT_TRUE(s.Nested(12)->empty());
  EXPECT_EQ(s.Nested(6), nullptr);
  EXPECT_EQ(s.List(10).size(), 4u);
  EXPECT_TRUE(s.List(11).empty());
  // Map returns the entries as stored, so the repeated key counts twice and the total is 3, where
  // StringMap gives 2.
  EXPECT_EQ(s.Map(11).size(), 3u);

  // Setting an existing id replaces the value and its alternative and adds no field, so the size
  // stays at the 13 ids set above.
  s.Set(2, "replaced");
  EXPECT_EQ(s.Str(2), "replaced");
  EXPECT_EQ(s.size(), 13u);
}

TEST(Struct, I64TakesExactDecimalTexts) {
  struct Case {
    // A std::string rather than a character pointer, because the last row holds a NUL that must
    // count as part of the text.
    std::string text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"1700000000123", 1700000000123},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
      {"18446744073709551617", 0},
      {"007", 0},
      {"-0", 0},
      {"-", 0},
      {"", 0},
      {"+1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"12a", 0},
      {std::string("1\0", 2), 0},
  };
  // Only the exact form a printed integer has is accepted. One past the maximum gives 0 and is not
  // clamped, and 18446744073709551617, which is 2^64 + 1, must not wrap to 1. Leading zeros, "-0",
  // a plus sign and spaces also give 0.
  for (const Case& c : cases) {
    Struct s;
    // The same text is stored as Binary and as a string, since both alternatives must be parsed
    // alike.
    s.Set(1, Binary{c.text});
    s.Set(2, c.text);
    EXPECT_EQ(s.I64(1), c.want) << c.text;
    EXPECT_EQ(s.I64(2), c.want) << c.text;
  }
}

TEST(Conversions, TypeCodesAndZigzag) {
  // Walks all 256 byte values, so a type either has a compact code that leads back to the same
  // type or is refused with its number in the message. A new type with only one direction filled
  // in fails here.
  for (int t = 0; t < 256; ++t) {
    auto code = compactTypeOf(Type(t));
    if (!code.ok()) {
      EXPECT_EQ(code.error().Text(), "thrift: unsupported type " + std::to_string(t));
      continue;
    }
    auto back = ttypeFromCompact(*code);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(int(*back), t);
  }
  EXPECT_EQ(*ttypeFromCompact(1), Type::kBool);
  EXPECT_EQ(ttypeFromCompact(13).error().Text(), "thrift: unknown compact type 13");
  EXPECT_EQ(ttypeFromCompact(255).error().Text(), "thrift: unknown compact type 255");

  // Zigzag puts the sign in the lowest bit: 0, -1, 1, -2 become 0, 1, 2, 3. The extremes matter
  // because doubling them overflows a signed type; the 32-bit minimum must map to 0xFFFFFFFF and
  // 0xFFFFFFFE back to 2147483647.
  EXPECT_EQ(zigzagEncode32(-1), 1u);
  EXPECT_EQ(zigzagEncode32(std::numeric_limits<int32_t>::min()), 0xFFFFFFFFu);
  EXPECT_EQ(zigzagDecode32(0xFFFFFFFE), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(zigzagEncode64(std::numeric_limits<int64_t>::min()), ~uint64_t(0));
  EXPECT_EQ(zigzagDecode64(~uint64_t(0)), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace ferrovane::thrift

namespace ferrovane::thrift {
namespace {

// The tagged union's own copy, move and assignment across every pair of alternatives (the
// sanitizer build catches a leak or a use after free).
TEST(Value, CopyMoveAndAssignAcrossAlternatives) {
  Struct nested;
  nested.Set(1, Binary{std::string(40, 'b')});
  // One sample for each alternative, in the order of Value::Kind, because the loop compares a
  // sample's index with its kind. Several texts are long so that they own heap memory, where a
  // shallow copy or a missed release would show.
  const std::vector<Value> samples = {
      Value(),
      true,
      int8_t(-3),
      int16_t(-300),
      int32_t(7),
      int64_t(-1) << 40,
      Int{9},
      uint8_t(200),
      uint32_t(4000000000u),
      ~uint64_t(0),
      2.5,
      std::string(64, 't'),  // past the short-string buffer
      Binary{"short"},
      FieldList{{1, Type::kString, std::string(50, 'f')}},
      nested,
      List{Type::kI32, {int32_t(1), int32_t(2)}},
      Set{Type::kString, {std::string(30, 's')}},
      Map{Type::kString, Type::kI32, {{std::string(20, 'k'), int32_t(1)}}},
      ValueList{nested, std::string(33, 'v')},
      EntryList{{Binary{std::string(17, 'e')}, nested}},
  };
  // Ties the list to the last enumerator: a kind added before kEntries fails here until it gets a
  // sample at its place.
  ASSERT_EQ(samples.size(), size_t(Value::Kind::kEntries) + 1);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(size_t(samples[i].kind()), i);
    for (size_t j = 0; j < samples.size(); ++j) {
      SCOPED_TRACE(std::string(samples[i].TypeName()) + " over " +
                   std::string(samples[j].TypeName()));
      Value copy(samples[i]);
      EXPECT_EQ(copy, samples[i]);
      // Values of different alternatives must never be equal, so the comparison is true only when
      // both indexes are the same.
      EXPECT_EQ(copy == samples[j], i == j);
      Value moved(std::move(copy));
      EXPECT_EQ(moved, samples[i]);

      // The target first holds sample j, so the assignment has to release that alternative before
      // or while taking on i. With 20 samples this covers 400 pairs, including those where both
      // sides have the same kind.
      Value target = samples[j];
      target = samples[i];
      EXPECT_EQ(target, samples[i]);
      Value other = samples[j];
      // Target is not read again after the move, so the test asks nothing about what a moved-from
      // Value holds.
      other = std::move(target);
      EXPECT_EQ(other, samples[i]);
      // Assigning through a reference reaches the same object. An assignment that released the old
      // content first would then copy from memory it had just freed.
      Value& alias = other;
      other = alias;  // self-assignment keeps the value
      EXPECT_EQ(other, samples[i]);
    }
  }
}

}  // namespace
}  // namespace ferrovane::thrift
