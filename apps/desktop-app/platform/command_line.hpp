#pragma once
// The process's command line as UTF-8 arguments, program name excluded.
#include <string>
#include <vector>

namespace tessaryn::platform {

// On Windows the arguments are read from the wide command line (argv is in the ANSI code page);
// elsewhere argv is taken as it is.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace tessaryn::platform
