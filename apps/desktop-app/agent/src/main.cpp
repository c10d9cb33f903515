// Entry of the desktop agent.
#include "lib.hpp"

int main(int argc, char** argv) { return tessaryn::agent_main(argc, argv); }
