// Replays a fuzz target's corpus as an ordinary test, without libFuzzer:
//   tessaryn-fuzz-replay NAME DIR...
// feeds the empty input, then every file below each DIR (in path order) to the target NAME. A
// failed property or a crash ends the program with the file's path printed just before.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "replay.hpp"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr, "usage: tessaryn-fuzz-replay NAME DIR...\ntargets:");
  for (const auto& target : tessaryn::fuzz::replay_targets()) std::fprintf(stderr, " %s", target.name);
  std::fprintf(stderr, "\n");
  return 2;
}

// Each input in a buffer of exactly its size, so that AddressSanitizer sees a read past its end.
void run_one(const tessaryn::fuzz::ReplayTarget& target, const std::string& bytes) {
  auto buffer = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  target.run(buffer.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view name = argv[1];
  const auto& targets = tessaryn::fuzz::replay_targets();
  const auto target = std::find_if(targets.begin(), targets.end(),
                                   [&](const auto& t) { return name == t.name; });
  if (target == targets.end()) return usage();

  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (!fs::is_directory(argv[i], ec)) {
      std::fprintf(stderr, "%s: no corpus folder %s\n", argv[1], argv[i]);
      return 1;
    }
    for (fs::recursive_directory_iterator it(argv[i], ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    if (ec) {
      std::fprintf(stderr, "%s: cannot list %s: %s\n", argv[1], argv[i], ec.message().c_str());
      return 1;
    }
  }
  std::sort(files.begin(), files.end());

  run_one(*target, std::string());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s\n", file.c_str());
    run_one(*target, bytes);
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], files.size() + 1);
  return 0;
}
