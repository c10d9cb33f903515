#pragma once
// A check that secrets and copied content leave no copy behind in freed memory. Linking this
// library into a test program replaces the global operator new and delete there (and, on Linux
// outside the sanitizer build, the C library's free and realloc); every block is zeroed when it
// is freed, so a block handed out again never carries an earlier owner's bytes. While a check
// is armed, each block freed by the code under test is first scanned for the test's markers:
// as they are, in UTF-16, base64, base64url and hex.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::testing {

class FreedMemoryCheck {
 public:
  // Arms the check for `markers` (each at least 12 bytes). One check at a time per program.
  // `c_allocator` also scans what is freed through the C library (Linux outside the sanitizer
  // build only; elsewhere only operator delete is scanned): for paths whose own code or a
  // library they call frees secret bytes through `free` (Xlib's property buffers), and not for
  // those whose HTTP stack keeps copies of its own in C memory.
  explicit FreedMemoryCheck(std::initializer_list<std::string_view> markers, bool c_allocator = false);
  ~FreedMemoryCheck();
  FreedMemoryCheck(const FreedMemoryCheck&) = delete;
  FreedMemoryCheck& operator=(const FreedMemoryCheck&) = delete;

  // Disarms the check and says what it found, one line per freed block that held a marker:
  // "a freed block of N bytes held marker 0 (base64)". Empty when nothing was found.
  std::vector<std::string> finish();

  // Whether this build scans what the C library frees.
  static bool scans_c_allocator();
};

// The peak of the calling thread's live operator-new bytes while `run` runs: this allocator is
// the program's, so a test that measures what a path costs asks it.
std::size_t heap_peak_while(const std::function<void()>& run);

// The files under `root` (and their folders' files, recursively) that hold one of `markers` in
// any of the forms the check scans for: "name (form)" for each.
std::vector<std::string> files_holding_markers(const std::filesystem::path& root,
                                               std::initializer_list<std::string_view> markers);

// The same, for one text (a log, say).
std::vector<std::string> text_holding_markers(std::string_view text, std::initializer_list<std::string_view> markers);

}  // namespace tessaryn::testing
