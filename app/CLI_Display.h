#pragma once
// The terminal display: messages on standard output and standard error, and a progress bar
// and spinner redrawn in place when standard output is a terminal.

#include <cstdio>

#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
 public:
  // Makes standard output and standard error unbuffered, so progress and messages appear at
  // once and in order.
  CLI_Display();

  // Where progress bars and spinners are drawn (standard output unless set), and only when
  // that stream is a terminal.
  void SetConsole(FILE* stream) { console_ = stream; }

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;

 private:
  bool ConsoleIsTerminal() const;
  FILE* console_ = stdout;
};
