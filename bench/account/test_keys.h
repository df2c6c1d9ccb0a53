// The key pairs and user ids both account benchmarks seal between: ours (raw key id 1) and the
// peer's (raw key id 123456).
#pragma once

#include <string>

namespace ferrovane::bridge::benchkeys {

inline constexpr char kMyKey[] =
    "TEtFWQAAAAEAAAABWCZLzgnBNgXiRzq4ZwPXvOGLwYrooyN9mtNbKWM+u2E2e9zt4unDNF8saJzCZcllVSsTVl/"
    "lw6faK1VNnNz5VA==";  // raw key id 1
inline constexpr char kPeerKey[] =
    "TEtFWQAAAAIAAeJAaJw9WQ4cyMT4MmE1ZeoOYTKl7UqyMO1FbirmP3D2SXxw1NTBHn6R0TZCFA1zCouQ7r6w98HNn2EgFo"
    "lBWfS7Zw==";  // raw key id 123456
inline const std::string kMe = "u0123456789abcdef0123456789abcdef";
inline const std::string kPeer = "ufedcba9876543210fedcba9876543210";

}  // namespace ferrovane::bridge::benchkeys
