// SPDX-License-Identifier: MIT
#include "driver/page_log.h"

#include <cstdio>

#include "platform/platform.h"

// Sends a page's text to the standard streams, or keeps it as entries in one list, so that both
// streams replay in the order written. Quiet text is dropped before it is held. Calling
// write_out() also switches the log to direct writing.
void PageLog::out(const std::string& text) {
  if (quiet_) return;
  if (!held_) {
    platform::write_standard_output(text.c_str());
  } else if (!entries_.empty() && !entries_.back().to_stderr) {
    // Joins only the last entry, so text never moves ahead of an error message between.
    entries_.back().text += text;  // a page's counts become one piece
  } else {
    entries_.push_back({false, text, "", 0});
  }
}

void PageLog::err(const std::string& text) {
  Entry entry{true, text, "", 0};
  held_ ? entries_.push_back(entry) : write(entry);
}

void PageLog::error(const std::string& prefix, int err) {
  Entry entry{true, "", prefix, err};
  held_ ? entries_.push_back(entry) : write(entry);
}

void PageLog::show(const char* text) {
  if (quiet_) return;
  held_ ? out(text) : standard_progress().show(text);
}

void PageLog::write_out() {
  for (const Entry& entry : entries_) write(entry);
  entries_.clear();
  held_ = false;
}

void PageLog::write(const Entry& entry) const {
  if (!entry.to_stderr) {
    platform::write_standard_output(entry.text.c_str());
  } else {
    // Passed as an argument, so a "%" in a file name is not read as a format.
    platform::message("%s", entry.err != 0 ? platform::error_report(entry.prefix, entry.err).c_str()
                                           : entry.text.c_str());
  }
}
