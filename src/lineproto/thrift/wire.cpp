/*
 * Turns the sentinel results of the header's type-code lookups into errors, and holds the fixed
 * error values that failing reads share.
 */
#include "lineproto/thrift/wire.h"

namespace ferrovane::thrift {

base::Error unsupportedType(Type t) {
  return base::Errorf("thrift: unsupported type {}", static_cast<int>(t));
}

base::Error unknownCompactType(uint8_t code) {
  return base::Errorf("thrift: unknown compact type {}", code);
}

base::Result<uint8_t> compactTypeOf(Type t) {
  const int code = compactCode(t);
  // Must come before the narrowing cast, which would turn -1 into 255.
  if (code < 0) return unsupportedType(t);
  return static_cast<uint8_t>(code);
}

base::Result<Type> ttypeFromCompact(uint8_t code) {
  const uint8_t t = typeOfCompactCode(code);
  if (t == kInvalidCode) return unknownCompactType(code);
  return static_cast<Type>(t);
}

const base::Error& errUnexpectedEOF() {
  // Built on the first call, with thread-safe initialization; later calls return a reference to
  // the same object.
  static const base::Error e = base::Error::New("unexpected EOF");
  return e;
}

const base::Error& errInvalidVarint() {
  static const base::Error e = base::Error::New("invalid varint");
  return e;
}

const base::Error& errMaxDepth() {
  static const base::Error e = base::Error::New("thrift: max nesting depth exceeded");
  return e;
}

}  // namespace ferrovane::thrift
