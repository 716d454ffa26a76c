#pragma once
// End-to-end figures of `updater -U` over the emulated USB bus and over TCP/IP (EndToEnd.cpp).

#include <string>

// Runs the rounds (through qwsim and tests/netns-run, which start this program again as
// endToEndChild) and prints the figures. `before`: an older updater to alternate with, or empty.
void endToEnd(const char* self, int rounds, const std::string& before);

// The program started again with --usb-child or --tcp-child as its first argument.
int endToEndChild(int argc, char** argv);
