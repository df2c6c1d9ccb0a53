// The method table's checks, shared with the parts that perform the methods.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::bridge {

// Every method a host can call, those without an account first; any other name is
// UNKNOWN_METHOD. docs/openrpc.json describes the same list.
const std::vector<std::string_view>& methodNames();

// docs/openrpc.json as it was at build time, byte for byte: what "rpc.discover" answers.
std::string_view interfaceDescription();

// 33 bytes: one of "ucrUCR", then 32 hexadecimal digits.
bool validChatID(std::string_view id);

// Removes white space (Unicode's, as Go's strings.TrimSpace) at both ends.
std::string_view trimSpace(std::string_view s);
// Equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace ferrovane::bridge
