// The RSA password payload of LINE's password login: the session key, the e-mail and the
// password, each as one length byte and its bytes, encrypted with RSA PKCS#1 v1.5 under the key
// the service hands out (modulus and exponent as hexadecimal text).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ferrovane::line::password {

// The ciphertext as lower-case hexadecimal (twice the modulus length in digits).
base::Result<std::string> EncryptPassword(std::string_view email, std::string_view password,
                                          std::string_view session_key,
                                          std::string_view modulus_hex,
                                          std::string_view exponent_hex);

}  // namespace ferrovane::line::password
