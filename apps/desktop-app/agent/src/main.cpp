// Entry of the desktop agent.
#include "lib.hpp"
#ifdef TESSARYN_TEST_HOOKS
#include "app/test_hooks.hpp"
#endif

int main(int argc, char** argv) {
#ifdef TESSARYN_TEST_HOOKS
  return tessaryn::test_hooks_main(argc, argv);
#else
  return tessaryn::agent_main(argc, argv);
#endif
}
