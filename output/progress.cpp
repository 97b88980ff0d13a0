// SPDX-License-Identifier: MIT
#include "output/progress.h"

#include <unistd.h>

#include "platform/platform.h"

namespace {

// Progress to standard output, flushed only when it is a terminal: a person
// watching sees the count move, and a pipe or a file, which nobody watches
// move, is spared a write per count.
class StandardProgress final : public Progress {
 public:
  void show(const char* text) override {
    platform::write_standard_output(text);
    if (terminal_) platform::flush_standard_output();
  }

 private:
  bool terminal_ = isatty(STDOUT_FILENO) == 1;
};

}  // namespace

Progress& standard_progress() {
  static StandardProgress progress;
  return progress;
}
