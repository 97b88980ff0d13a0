// SPDX-License-Identifier: MIT
// Where a page's conversion tells how it goes: once its output has started
// (the signature written), then its count, "%5d\r" with the lines still to
// come every tenth line, and "      \r" to blank it when the page ends.
#pragma once

class Progress {
 public:
  virtual void started() {}
  virtual void show(const char* text) = 0;

 protected:
  ~Progress() = default;
};

// Standard output, flushed after each count only when it is a terminal.
Progress& standard_progress();

// A count nobody sees: a pass over a page that only counts its bits, or
// writes it again.
class NoProgress final : public Progress {
 public:
  void show(const char*) override {}
};
