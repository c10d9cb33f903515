// Entry of the file-observation service.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  bool console = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--console") console = true;
  }
  (void)console;
  std::fputs("Tessaryn file observation is not available in this build.\n", stderr);
  return 1;
}
