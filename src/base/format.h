// Go-style text helpers that error texts and logs rely on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace ferrovane::base {

// Go's %q of a string: double quotes; \a \b \f \n \r \t \v \\ \" escapes; printable runes as they
// are; other runes as \uXXXX or \UXXXXXXXX; bytes that are not valid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Go's %#U of a rune: "U+0067 'g'", or just "U+0000" when the rune is not printable.
std::string QuoteRuneHash(uint32_t rune);

// Whether a rune is printable in Go's sense (letters, marks, numbers, punctuation, symbols and
// the ASCII space). Unassigned code points are treated as printable.
bool IsPrint(uint32_t rune);

// Go's time.Duration text: "2m30s", "1h0m0s", "1.5s", "250ms", "3µs", "0s".
std::string FormatDuration(Duration d);

// Go's unicode.IsSpace.
bool IsSpace(uint32_t rune);
// Go's strings.TrimSpace: white space (IsSpace) removed at both ends.
std::string_view TrimSpace(std::string_view s);
// Equal ignoring the case of ASCII letters (header names, service reason texts).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Decodes one UTF-8 sequence at s[i]; returns the rune and sets *len (1 and U+FFFD when invalid).
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Appends the UTF-8 form of a rune (U+FFFD for surrogates and values beyond U+10FFFF).
void AppendRune(std::string& out, uint32_t rune);

}  // namespace ferrovane::base
