#include "base/secret.hpp"

#include <sodium.h>

namespace tessaryn {

namespace {

bool equal_in_constant_time(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
  if (a_size != b_size) return false;
  if (a_size == 0) return true;
  return sodium_memcmp(a, b, a_size) == 0;
}

}  // namespace

// Growing to the capacity never reallocates, so the whole buffer the string or vector owns
// (the short-string buffer included) becomes addressable and is zeroed, without writing past
// the end of the live object.
void wipe_memory(void* data, std::size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

void wipe(std::string& text) {
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) {
  bytes.resize(bytes.capacity());
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

SecretBytes::SecretBytes(std::size_t size) : data_(size, 0) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}

SecretBytes SecretBytes::adopt(std::vector<std::uint8_t>&& bytes) {
  SecretBytes secret;
  secret.data_ = std::move(bytes);
  // A moved-from vector owns nothing; this only makes sure the source holds no copy.
  wipe(bytes);
  return secret;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) {
  wipe(other.data_);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe(data_);
    data_ = std::move(other.data_);
    wipe(other.data_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(data_); }

SecretBytes SecretBytes::clone() const { return SecretBytes(expose()); }

void SecretBytes::clear() { wipe(data_); }

bool SecretBytes::equals(std::span<const std::uint8_t> other) const {
  return equal_in_constant_time(data_.data(), data_.size(), other.data(), other.size());
}

SecretString::SecretString(std::string_view text) : text_(text) {}

SecretString SecretString::adopt(std::string&& text) {
  SecretString secret;
  secret.text_ = std::move(text);
  // A short string is copied, not moved: its characters stay in the source's own buffer.
  wipe(text);
  return secret;
}

SecretString SecretString::concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  SecretString secret;
  secret.text_.reserve(size);
  for (std::string_view part : parts) secret.text_.append(part);
  return secret;
}

SecretString bearer_authorization(std::string_view credential) {
  return SecretString::concat({"Bearer ", credential});
}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  wipe(other.text_);
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    // Wiped first: a move assignment may hand this object's old buffer to the source.
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

SecretString::~SecretString() { wipe(text_); }

SecretString SecretString::clone() const { return SecretString(expose()); }

void SecretString::clear() { wipe(text_); }

bool SecretString::equals(std::string_view other) const {
  return equal_in_constant_time(text_.data(), text_.size(), other.data(), other.size());
}

}  // namespace tessaryn
