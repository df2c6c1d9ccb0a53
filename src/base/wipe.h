// Wiping secrets that pass through the host channel (the login password) so that no copy of them
// stays in memory once they are used: a freed buffer keeps its bytes until something reuses it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrovane::base {

// Overwrites n bytes in a way the compiler does not drop.
void Wipe(void* p, size_t n) noexcept;
// Wipes the string's whole buffer (its capacity, not only its size) and empties it.
void WipeString(std::string& s) noexcept;

// A text that is wiped when it is dropped. Its buffer is always on the heap (a short string would
// otherwise sit inside the object, and every move would leave a copy behind) and never moves while
// it is filled through Reserve and Buffer; it can be neither copied nor moved.
class SecretText {
 public:
  SecretText();
  explicit SecretText(std::string_view text);
  ~SecretText() { Wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

  // Makes room for n bytes before the text is written into Buffer(); only while it is empty, so
  // that the growth copies nothing.
  void Reserve(size_t n);
  std::string& Buffer() { return s_; }
  void Wipe() noexcept;

 private:
  std::string s_;
};

}  // namespace ferrovane::base
