/*
 * Replaces the global operator new and delete family, and on Linux glibc's free and realloc, so
 * every freed block can be searched for test markers before it is wiped to zero. A
 * FreedMemoryCheck turns each marker into byte patterns (plain, UTF-16, base64, base64url, hex),
 * stores them in fixed static arrays and arms scanning. release and free then call scan, which
 * records at most one Finding per block without allocating. finish disarms scanning and turns the
 * findings into text. The same operator new also tracks per-thread live and peak bytes for
 * heap_peak_while, and text_holding_markers and files_holding_markers apply the same forms to
 * strings and files.
 */
#include "freed_memory_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>

#include "base/encoding.hpp"
#include "testing/support/test_support.hpp"

#if defined(__linux__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// Scanning the C allocator is off whenever AddressSanitizer is detected, by either the GCC macro
// or Clang's __has_feature.
#define TESSARYN_SCAN_C_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARYN_SCAN_C_ALLOCATOR 0
#endif
#endif
#if !defined(TESSARYN_SCAN_C_ALLOCATOR)
#if defined(__linux__)
// Without a sanitizer, scanning is on only for Linux, the one platform where glibc's __libc_malloc
// and __libc_free are declared and used below.
#define TESSARYN_SCAN_C_ALLOCATOR 1
#else
#define TESSARYN_SCAN_C_ALLOCATOR 0
#endif
#endif

namespace tessaryn::testing {

namespace {

constexpr std::size_t max_markers = 4;
constexpr std::size_t max_marker = 128;
constexpr std::size_t min_marker = 12;
// UTF-16 and hex forms are twice the marker's length, so a 128-byte marker needs 256 pattern
// bytes; the base64 forms are shorter.
constexpr std::size_t max_pattern = 2 * max_marker;
// forms_of yields 10 forms per marker: plain, UTF-16, three base64 and three base64url, and two
// hex, so four markers fill 40 slots.
constexpr std::size_t max_patterns = max_markers * 10;
constexpr std::size_t max_findings = 64;

struct Pattern {
  std::size_t size = 0;
  std::size_t marker = 0;
  const char* form = "";
  unsigned char bytes[max_pattern] = {};
};

struct Finding {
  std::size_t size = 0;
  std::size_t marker = 0;
  const char* form = "";
  bool c_allocator = false;
};

// Written only while disarmed; read by every free while armed. No allocation happens in the
// freeing path: patterns and findings live here.
Pattern patterns[max_patterns];
std::size_t pattern_count = 0;
Finding findings[max_findings];
std::atomic<std::size_t> finding_count{0};
std::atomic<bool> armed{false};
std::atomic<bool> c_armed{false};
std::atomic<bool> in_use{false};

struct Form {
  std::string bytes;
  const char* name;
};

// The forms a marker may take in memory. Base64 and base64url depend on where the marker falls
// among the 3-byte groups of what is encoded: each of the three offsets gives the characters
// that only the marker's bytes decide.
std::vector<Form> forms_of(std::string_view marker) {
  std::vector<Form> forms;
  forms.push_back({std::string(marker), "plain"});
  std::string utf16;
  for (char c : marker) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  forms.push_back({utf16, "UTF-16"});
  for (std::size_t offset = 0; offset < 3; ++offset) {
    std::string padded(offset, '\0');
    padded += marker;
    const std::string encoded = base64_encode(padded);
    // Example with a 12-byte marker at offset 1: padded is 13 bytes and encodes to 20 characters.
    // Characters 0 and 1 mix in the zero padding, so begin is 2. end is (13/3)*4 = 16, which drops
    // the last partial group. The result keeps characters 2 through 15.
    const std::size_t begin = offset == 0 ? 0 : offset + 1;
    const std::size_t end = (padded.size() / 3) * 4;
    const std::string stable = encoded.substr(begin, end - begin);
    forms.push_back({stable, "base64"});
    std::string url = stable;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    forms.push_back({url, "base64url"});
  }
  static constexpr char lower[] = "0123456789abcdef";
  static constexpr char upper[] = "0123456789ABCDEF";
  std::string hex_lower;
  std::string hex_upper;
  for (unsigned char c : marker) {
    hex_lower += lower[c >> 4];
    hex_lower += lower[c & 15];
    hex_upper += upper[c >> 4];
    hex_upper += upper[c & 15];
  }
  forms.push_back({hex_lower, "hex"});
  forms.push_back({hex_upper, "hex"});
  return forms;
}

bool contains(const unsigned char* data, std::size_t size, const Pattern& pattern) {
  // Slides a window over the block: memchr jumps to the next byte matching the pattern's first
  // byte, and memcmp checks the rest. The window's last start is size - pattern.size, so the
  // comparison never reads past the block.
  if (pattern.size == 0 || size < pattern.size) return false;
  const unsigned char first = pattern.bytes[0];
  const unsigned char* at = data;
  const unsigned char* last = data + (size - pattern.size);
  while (at <= last) {
    at = static_cast<const unsigned char*>(std::memchr(at, first, static_cast<std::size_t>(last - at) + 1));
    if (at == nullptr) return false;
    if (std::memcmp(at, pattern.bytes, pattern.size) == 0) return true;
    ++at;
  }
  return false;
}

// Called for every block about to be freed, before it is zeroed.
void scan(const void* block, std::size_t size, bool c_allocator) {
  // Checks the armed flag for the allocator the block came from before doing any work, so an
  // unarmed free costs one atomic load.
  if (block == nullptr || size == 0) return;
  if (!(c_allocator ? c_armed : armed).load(std::memory_order_acquire)) return;
  if (on_peer_thread()) return;
  const auto* data = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < pattern_count; ++i) {
    if (!contains(data, size, patterns[i])) continue;
    // The counter keeps growing past max_findings even though only 64 findings are stored, so
    // finish can report how many were dropped.
    const std::size_t slot = finding_count.fetch_add(1, std::memory_order_relaxed);
    if (slot < max_findings) findings[slot] = Finding{size, patterns[i].marker, patterns[i].form, c_allocator};
    return;  // one finding per block
  }
}

// Blocks of operator new carry their size (and, for over-aligned ones, the distance to the
// start of what malloc gave) in the 16 bytes in front of them.
constexpr std::size_t header_size = 16;
struct Header {
  std::size_t size;
  std::size_t offset;
};
static_assert(sizeof(Header) <= header_size);

void* raw_malloc(std::size_t size);
void raw_free(void* block);

// The calling thread's live and peak bytes of operator new, while heap_peak_while counts.
thread_local bool t_counting = false;
thread_local std::size_t t_live = 0;
thread_local std::size_t t_peak = 0;

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  // Alignment is raised to at least 16 so the header always fits in front of the user pointer. An
  // over-aligned request reserves alignment extra bytes for rounding. Example with alignment 64
  // and raw at 0x1008: start is 0x1018, rounded up to 0x1040, so offset is 56, which fits inside
  // the 80 extra bytes.
  if (alignment < header_size) alignment = header_size;
  const std::size_t extra = header_size + (alignment > header_size ? alignment : 0);
  if (size > SIZE_MAX - extra) return nullptr;
  auto* raw = static_cast<unsigned char*>(raw_malloc(size + extra));
  if (raw == nullptr) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(raw) + header_size;
  start = (start + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
  auto* user = reinterpret_cast<unsigned char*>(start);
  Header header{size, static_cast<std::size_t>(user - raw)};
  std::memcpy(user - header_size, &header, sizeof header);
  // Counting follows only the calling thread's thread_local flag, so allocations made by other
  // threads during heap_peak_while are not counted.
  if (t_counting) {
    t_live += size;
    if (t_live > t_peak) t_peak = t_live;
  }
  return user;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  auto* user = static_cast<unsigned char*>(block);
  Header header;
  std::memcpy(&header, user - header_size, sizeof header);
  // Clamped at zero because a block allocated before counting began may be freed while counting is
  // on.
  if (t_counting) t_live -= std::min(header.size, t_live);
  scan(user, header.size, false);
  // The block is scanned before it is wiped, and wiped before it goes back to the allocator, so a
  // marker is reported once and never survives into reused memory.
  std::memset(user, 0, header.size);
  raw_free(user - header.offset);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  for (;;) {
    // A zero-size request becomes 1 byte so each call returns a distinct pointer. On failure the
    // installed new_handler is called and the allocation is retried until it succeeds or no
    // handler is left.
    if (void* block = allocate(size == 0 ? 1 : size, alignment)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

}  // namespace tessaryn::testing

#if TESSARYN_SCAN_C_ALLOCATOR
// glibc's own entry points, which the replacements below pass to.
extern "C" void* __libc_malloc(std::size_t size);
// raw_malloc and raw_free call these directly, so blocks from operator new are scanned once by
// release and not a second time by the free replacement.
extern "C" void __libc_free(void* block);

extern "C" void free(void* block) {
  if (block == nullptr) return;
  // The whole usable size is scanned and wiped, which can exceed what the caller asked for.
  const std::size_t size = malloc_usable_size(block);
  tessaryn::testing::scan(block, size, true);
  std::memset(block, 0, size);
  __libc_free(block);
}

// A block that moves goes through free above, so that the copy left behind is scanned and wiped.
extern "C" void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return __libc_malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  const std::size_t room = malloc_usable_size(block);
  // Shrinking, or growing within the usable room, keeps the block in place; moving copies the full
  // usable room.
  if (size <= room) return block;
  void* moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, room);
  free(block);
  return moved;
}

namespace tessaryn::testing {
namespace {
void* raw_malloc(std::size_t size) { return __libc_malloc(size); }
void raw_free(void* block) { __libc_free(block); }
}  // namespace
}  // namespace tessaryn::testing
#else
namespace tessaryn::testing {
namespace {
void* raw_malloc(std::size_t size) { return std::malloc(size); }
void raw_free(void* block) { std::free(block); }
}  // namespace
}  // namespace tessaryn::testing
#endif

namespace tt = tessaryn::testing;

void* operator new(std::size_t size) { return tt::allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return tt::allocate_or_throw(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return tt::allocate(size == 0 ? 1 : size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return tt::allocate(size == 0 ? 1 : size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return tt::allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return tt::allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return tt::allocate(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return tt::allocate(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { tt::release(block); }
void operator delete[](void* block) noexcept { tt::release(block); }
void operator delete(void* block, std::size_t) noexcept { tt::release(block); }
void operator delete[](void* block, std::size_t) noexcept { tt::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { tt::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { tt::release(block); }
void operator delete(void* block, std::align_val_t) noexcept { tt::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { tt::release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { tt::release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { tt::release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { tt::release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { tt::release(block); }

namespace tessaryn::testing {

FreedMemoryCheck::FreedMemoryCheck(std::initializer_list<std::string_view> markers, bool c_allocator) {
  // in_use is set first, so a second live check throws before it touches the patterns the first
  // one is using.
  if (in_use.exchange(true)) throw std::logic_error("one freed-memory check at a time");
  if (markers.size() == 0 || markers.size() > max_markers) throw std::invalid_argument("one to four markers");
  // Patterns are rewritten while scanning is disarmed. The release stores to armed and c_armed
  // below publish them to frees on other threads, which load with acquire.
  pattern_count = 0;
  std::size_t index = 0;
  for (std::string_view marker : markers) {
    if (marker.size() < min_marker || marker.size() > max_marker) throw std::invalid_argument("marker length");
    for (const Form& form : forms_of(marker)) {
      Pattern& pattern = patterns[pattern_count++];
      pattern.size = form.bytes.size();
      pattern.marker = index;
      pattern.form = form.name;
      std::memcpy(pattern.bytes, form.bytes.data(), form.bytes.size());
    }
    ++index;
  }
  finding_count.store(0);
  armed.store(true, std::memory_order_release);
  // C-allocator scanning needs both the caller's request and a build that scans the C allocator.
  c_armed.store(c_allocator && TESSARYN_SCAN_C_ALLOCATOR, std::memory_order_release);
}

FreedMemoryCheck::~FreedMemoryCheck() {
  armed.store(false);
  c_armed.store(false);
  in_use.store(false);
}

std::vector<std::string> FreedMemoryCheck::finish() {
  // Scanning is disarmed first, so the strings built and freed here are not scanned and cannot add
  // findings.
  armed.store(false);
  c_armed.store(false);
  const std::size_t count = std::min(finding_count.load(), max_findings);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines.push_back("a freed block of " + std::to_string(findings[i].size) + " bytes" +
                    (findings[i].c_allocator ? " (C library)" : "") + " held marker " +
                    std::to_string(findings[i].marker) + " (" + findings[i].form + ")");
  }
  // Only the first 64 findings are described; the rest are summarised as a count.
  if (finding_count.load() > max_findings)
    lines.push_back("and " + std::to_string(finding_count.load() - max_findings) + " more");
  return lines;
}

bool FreedMemoryCheck::scans_c_allocator() { return TESSARYN_SCAN_C_ALLOCATOR != 0; }

// Resets the calling thread's counters and returns the highest live byte count reached while run
// executed on this thread.
std::size_t heap_peak_while(const std::function<void()>& run) {
  t_live = 0;
  t_peak = 0;
  t_counting = true;
  run();
  t_counting = false;
  return t_peak;
}

std::vector<std::string> text_holding_markers(std::string_view text, std::initializer_list<std::string_view> markers) {
  std::vector<std::string> found;
  std::size_t index = 0;
  for (std::string_view marker : markers) {
    for (const Form& form : forms_of(marker)) {
      // Stops at the first form found in forms_of order, so each marker yields at most one entry.
      // Plain wins over the encoded forms.
      if (text.find(form.bytes) != std::string_view::npos) {
        found.push_back("marker " + std::to_string(index) + " (" + form.name + ")");
        break;
      }
    }
    ++index;
  }
  return found;
}

std::vector<std::string> files_holding_markers(const std::filesystem::path& root,
                                               std::initializer_list<std::string_view> markers) {
  std::vector<std::string> found;
  std::error_code ec;
  // A missing root gives an empty result. A filesystem error while iterating ends the walk
  // quietly, keeping the hits found so far.
  if (!std::filesystem::exists(root, ec)) return found;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& hit : text_holding_markers(text, markers))
      found.push_back(it->path().lexically_relative(root).generic_string() + ": " + hit);
  }
  return found;
}

}  // namespace tessaryn::testing
