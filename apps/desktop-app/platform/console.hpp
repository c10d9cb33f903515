#pragma once
// One line for whoever started the program, also from the Windows build, which is a GUI
// program without a console of its own.
#include <string_view>

namespace tessaryn::platform {

// Writes the text and a line feed to standard output. Windows: to the inherited standard
// output handle when there is one (a pipe or a file), else to the console of the parent
// process after attaching to it; nothing is written when neither exists.
void write_console_line(std::string_view text);

// Writes the text to standard error as it is, and flushes it: on Windows the stream is first put
// in binary mode, so that a line ends in a bare line feed there too (an MCP client reads it so).
void write_error_output(std::string_view text);

}  // namespace tessaryn::platform
