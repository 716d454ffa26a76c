#include "CLI_Display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The spinner's frame, shared by every display.
uint8_t s_spinnerFrame = 0;

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

constexpr int kBarWidth = 69;
const char kBar[] = "=====================================================================";
static_assert(sizeof kBar - 1 == kBarWidth, "the bar string is as wide as the bar");

// One write per line, so a message never interleaves with output of another thread.
void WriteLine(FILE* stream, const char* text) {
  std::string line(text ? text : "");
  line += '\n';
  fwrite(line.data(), 1, line.size(), stream);
}

constexpr int kClearWidth = 88;
// What a bar line shows besides the bar: "[", the head, "] (100% ) ", and a column left
// free so the cursor never wraps; a label adds " (" and ") ".
constexpr int kBarFrame = 14;
constexpr int kLabelFrame = 4;
// A bar narrower than this drops its label instead.
constexpr int kMinLabelledBar = 10;

// The terminal's width in columns; 0 when it does not say (then the full sizes are used).
int Columns(FILE* stream) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void ClearLine(FILE* stream) {
  const int columns = Columns(stream);
  const int width = columns > 1 && columns - 1 < kClearWidth ? columns - 1 : kClearWidth;
  fprintf(stream, "\r%*s\r", width, " ");
}

}  // namespace

CLI_Display::CLI_Display() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

bool CLI_Display::ConsoleIsTerminal() const { return isatty(fileno(console_)) == 1; }

void CLI_Display::info_message(const char* text) { WriteLine(stdout, text); }

void CLI_Display::error_message(const char* text) { WriteLine(stderr, text); }

void CLI_Display::display_progress(bool show) {
  if (!ConsoleIsTerminal() || show) return;
  ClearLine(console_);
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!ConsoleIsTerminal()) return;
  // A fraction outside 0..1 (or not a number) would make the filled part negative, which
  // printf would take as "print the whole bar", or wider than the bar.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  // The bar is as wide as the terminal allows, and loses its label before it gets too short.
  const int columns = Columns(console_);
  const int room = columns > 0 ? columns - kBarFrame : kBarWidth;
  int width = kBarWidth < room ? kBarWidth : room;
  if (label) {
    const int labelled = width - static_cast<int>(strlen(label)) - kLabelFrame;
    const int full = kBarWidth - static_cast<int>(strlen(label)) - kLabelFrame;
    if (labelled >= kMinLabelledBar || columns == 0)
      width = labelled < full ? labelled : full;
    else
      label = nullptr;
  }
  if (width < 1) width = 1;
  const int percent = static_cast<int>(fraction * 100);
  const int filled = static_cast<int>(width * fraction);
  char line[512];
  if (label)
    snprintf(line, sizeof line, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, width - filled - 1, "",
             percent);
  else
    snprintf(line, sizeof line, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
  fputs(line, console_);
}

void CLI_Display::update_spinner(bool on, const char* label) {
  if (!ConsoleIsTerminal()) return;
  if (!on) {
    ClearLine(console_);
    return;
  }
  const char* frame = kSpinnerFrames[s_spinnerFrame];
  // " (label) .....      " must fit the line, or the label goes.
  const int columns = Columns(console_);
  if (label && columns > 0 && static_cast<int>(strlen(label)) + 16 > columns) label = nullptr;
  if (label)
    fprintf(console_, "\r (%s) %s      \r", label, frame);
  else
    fprintf(console_, "\r %s      \r", frame);
  s_spinnerFrame = static_cast<uint8_t>((s_spinnerFrame + 1) % 8);
}
