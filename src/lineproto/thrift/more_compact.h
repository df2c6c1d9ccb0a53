// The packed "more-compact" sync-reply form of the push stream ("tmc"): a Huffman-coded type
// header, a string table of one-letter-prefixed identifiers, field bitmaps and delta-coded
// numbers. Only a reader exists.
#pragma once

#include <string_view>

#include "base/result.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::thrift {

// Decodes a payload into a struct that is empty (root bitmap 0) or holds the result under id 0
// (bitmap 1) or the declared exception under id 1 (bitmap 2). Delta-coded numbers and string
// table references read as byte strings.
base::Result<Struct> ReadMoreCompact(std::string_view payload);

}  // namespace ferrovane::thrift
