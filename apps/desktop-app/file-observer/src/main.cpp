// Entry of the file-observation service.
#include "service_host.hpp"

int main(int argc, char** argv) { return tessaryn::observer::start_file_observer(argc, argv); }
