#pragma once
// Text from files, modules, servers and the command line, made safe to show on a terminal.

#include <cstddef>
#include <string>

// The bytes with every one outside printable ASCII (0x20-0x7E) written as "\xNN" and every
// backslash doubled, so control sequences cannot reach the terminal and the original bytes
// can still be read off the result.
std::string aText_Printable(const char* bytes, size_t length);
std::string aText_Printable(const std::string& text);
