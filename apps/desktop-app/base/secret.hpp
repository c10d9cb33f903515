#pragma once
// Secret bytes and text: the whole buffer is wiped (sodium_memzero) on release, and a secret
// never turns into an ordinary string by accident: copies and views are explicit.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);                 // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  // Takes over the buffer (no copy is left behind); the source ends empty.
  static SecretBytes adopt(std::vector<std::uint8_t>&& bytes);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  SecretBytes clone() const;
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::span<const std::uint8_t> expose() const { return data_; }
  void clear();  // wipes and empties
  // Constant-time comparison of contents (lengths are not hidden).
  bool equals(std::span<const std::uint8_t> other) const;

 private:
  std::vector<std::uint8_t> data_;
};

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  // Takes over the text and wipes the source's buffer.
  static SecretString adopt(std::string&& text);
  // `parts` one after the other, written into a buffer reserved at the final size: growing
  // never moves the text, so no partial copy is left behind.
  static SecretString concat(std::initializer_list<std::string_view> parts);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  SecretString clone() const;
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  std::string_view expose() const { return text_; }
  void clear();  // wipes and empties
  // Constant-time comparison of contents.
  bool equals(std::string_view other) const;

 private:
  std::string text_;
};

// The value of an HTTP Authorization header that carries `credential` as a bearer token.
SecretString bearer_authorization(std::string_view credential);

// Zeroes memory in a way the compiler keeps.
void wipe_memory(void* data, std::size_t size);

// An allocator whose memory is wiped before it is freed, for buffers that grow while they hold
// secrets or copied content (each growth frees the outgrown buffer).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_memory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Wipes the whole capacity of an ordinary buffer that held a secret.
void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);

// Wipes an ordinary string that holds a secret or copied content on every way out of a scope.
struct WipeStringOnExit {
  explicit WipeStringOnExit(std::string& text) : text(text) {}
  WipeStringOnExit(const WipeStringOnExit&) = delete;
  WipeStringOnExit& operator=(const WipeStringOnExit&) = delete;
  ~WipeStringOnExit() { wipe(text); }
  std::string& text;
};

}  // namespace tessaryn
