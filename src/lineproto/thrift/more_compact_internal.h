// Internal to the thrift library and its tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ferrovane::thrift {

// The whole type sequence of a Huffman-coded type header.
std::vector<uint8_t> decodeTypeSequence(std::string_view header);

}  // namespace ferrovane::thrift
