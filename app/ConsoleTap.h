#pragma once
// A display in front of another: it passes everything on, keeps the error lines it saw, and
// with JSON output on sends the info lines to standard error (the other display's error
// channel), so standard output carries the JSON document alone.

#include <string>
#include <vector>

#include "Interrupts.h"
#include "UpdaterDisplayInterface.h"

class ConsoleTap : public UpdaterDisplayInterface {
 public:
  explicit ConsoleTap(UpdaterDisplayInterface& inner) : inner_(inner) {}

  void SetInfoToErrorChannel(bool on) { infoToErrors_ = on; }
  // The error lines seen so far, in order.
  const std::vector<std::string>& Errors() const { return errors_; }
  // The first error line seen after the first `since` ones, with the cause line that
  // followed it ("  cause: ...") in brackets; empty when there is none.
  std::string FirstErrorSince(size_t since) const {
    static const std::string kCause = "  cause: ";
    for (size_t i = since; i < errors_.size(); ++i) {
      if (errors_[i].compare(0, 2, "  ") == 0) continue;
      std::string text = errors_[i];
      if (i + 1 < errors_.size() && errors_[i + 1].compare(0, kCause.size(), kCause) == 0)
        text += " (" + errors_[i + 1].substr(kCause.size()) + ")";
      return text;
    }
    return std::string();
  }

  // A progress bar is shown while code or flash is written into a module.
  void display_progress(bool show) override {
    Interrupts::SetWriting(show);
    inner_.display_progress(show);
  }
  void update_progress(double fraction, const char* label) override {
    Interrupts::SetWriting(true);
    inner_.update_progress(fraction, label);
  }
  void update_spinner(bool on, const char* label) override { inner_.update_spinner(on, label); }
  void info_message(const char* text) override {
    if (infoToErrors_)
      inner_.error_message(text);
    else
      inner_.info_message(text);
  }
  void error_message(const char* text) override {
    errors_.push_back(text ? text : "");
    inner_.error_message(text);
  }

 private:
  UpdaterDisplayInterface& inner_;
  bool infoToErrors_ = false;
  std::vector<std::string> errors_;
};
