#pragma once
// Small helpers the updater's flows share; not part of its interface.

#include <string>

// The text without trailing white space: server answers may end their lines in CR LF.
std::string TrimRight(std::string text);
// The local time as ctime gives it, without its newline: the history's date format.
std::string NowText();
