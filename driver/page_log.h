// SPDX-License-Identifier: MIT
// A page's messages, standard output and standard error in the order they
// were written: straight to the standard streams for a page converted in its
// turn, or held for a page converted ahead of it and written out when its
// turn comes, so that a run on several threads reads as one on a single
// thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "output/progress.h"

class PageLog final : public Progress {
 public:
  // `quiet`: nothing of the page goes to standard output (its TO line and
  // its count), only its messages on standard error.
  PageLog(bool held, bool quiet) : held_(held), quiet_(quiet) {}

  void out(const std::string& text);
  // The system's error report for `err`, prefixed by `prefix`, to standard
  // error. Its text is looked up when it is written out, on the run's own
  // thread.
  void error(const std::string& prefix, int err);
  void err(const std::string& text);
  // The lines that tell a page has started (its TO line), written to
  // standard output once its signature is written.
  void on_start(std::string lines) { start_lines_ = std::move(lines); }
  void started() override { out(start_lines_); }
  // Progress counts go to standard output.
  void show(const char* text) override;

  // Writes out what is held, in order, and holds nothing more.
  void write_out();

 private:
  struct Entry {
    bool to_stderr;
    std::string text;
    std::string prefix;  // of an error report
    int err = 0;         // errno of an error report, 0 for plain text
  };
  void write(const Entry& entry) const;

  bool held_;
  bool quiet_;
  std::vector<Entry> entries_;
  std::string start_lines_;
};
