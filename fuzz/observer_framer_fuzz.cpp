// The pipe client's line framer. Beyond not crashing: fed the input in reads of the sizes the
// first bytes choose, it gives exactly the lines a plain split at line feeds gives, never holds
// more than its limit, and refuses exactly when an unfinished line grows past it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "guard/file_observer_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two bytes pick the read size (1 to 65536); big inputs stand in for long lines.
  const std::size_t block = 1 + (static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8));
  const auto text = tessaryn::fuzz::as_text(data + 2, size - 2);
  // Long runs are made by repeating the input, so the limit itself is reached.
  std::string input(text);
  if (!text.empty() && (data[0] & 1) != 0) {
    while (input.size() < tessaryn::observer_buffer_limit + 4096) input += text;
  }

  tessaryn::ObserverLineFramer framer;
  std::vector<std::string> got;
  std::size_t fed = 0;
  bool refused = false;
  std::size_t pending = 0;  // bytes since the last line feed, as a plain split sees them
  std::size_t accepted = 0;  // bytes of the chunks the framer took
  while (fed < input.size()) {
    const auto chunk = std::string_view(input).substr(fed, block);
    fed += chunk.size();
    const auto last_feed = chunk.rfind('\n');
    const std::size_t expected_pending = pending + chunk.size();
    const bool ok = framer.append(chunk);
    FUZZ_CHECK(ok == (expected_pending <= tessaryn::observer_buffer_limit));
    if (!ok) {
      refused = true;
      break;
    }
    accepted = fed;
    while (auto line = framer.next_line()) {
      FUZZ_CHECK(line->find('\n') == std::string_view::npos);
      got.emplace_back(*line);
    }
    pending = last_feed == std::string_view::npos ? pending + chunk.size() : chunk.size() - last_feed - 1;
    FUZZ_CHECK(framer.buffered() == pending);
  }
  // What a plain split of the bytes taken gives.
  const std::string taken = input.substr(0, accepted);
  std::vector<std::string> expected;
  std::size_t start = 0;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (taken[i] == '\n') {
      expected.push_back(taken.substr(start, i - start));
      start = i + 1;
    }
  }
  FUZZ_CHECK(got == expected);
  FUZZ_CHECK(refused || accepted == input.size());
  return 0;
}
