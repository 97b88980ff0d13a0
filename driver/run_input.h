// SPDX-License-Identifier: MIT
// The input of a run: the file argument 1 names, opened for reading, or the
// standard input the program was given; and when it cannot seek (a pipe, a
// FIFO) its copy in an unnamed temporary file, which the run then reads as
// it would a regular file of the same bytes.
#pragma once

#include <string>

#include "platform/platform.h"

enum class InputFailure {
  none,
  cannot_open,      // the file cannot be opened
  pipe_needs_name,  // it cannot seek, and no output name was given
  copy_unwritable,  // its copy cannot be made or written
  copy_read,        // reading it for the copy failed
};

struct InputOpened {
  InputFailure failure = InputFailure::none;
  int error = 0;  // the error number of the failure
};

class RunInput {
 public:
  RunInput() = default;
  RunInput(const RunInput&) = delete;
  RunInput& operator=(const RunInput&) = delete;
  ~RunInput();

  // Opens the input named `dosname`, matched through `names`; one that
  // cannot seek is copied whole
  // (nothing is converted from a copy that did not complete), and only when
  // the output has a name of its own: a pipe's derived name (/DEV/STDIN.TRN,
  // /DEV/FD/63.TRN) is no place for the output.
  InputOpened open(const std::string& dosname, bool output_named, platform::FolderIndex& names);

  // Takes the standard input the program was given, never reopened by a
  // name (another user's pipe cannot be, a socket not at all): a regular
  // file is read in place from its start, anything else copied whole. One
  // that was `closed` when the program started fails as a file that cannot
  // be opened, with EBADF. It is never closed here.
  InputOpened open_standard_input(bool closed);

  // The file the pages are read from: the input, or its copy.
  int data_fd() const { return copy_fd_ >= 0 ? copy_fd_ : in_fd_; }
  // The input itself, which no output may be.
  int named_fd() const { return in_fd_; }

 private:
  InputOpened copy();

  int in_fd_ = -1;
  bool owns_input_ = false;  // standard input stays open
  int copy_fd_ = -1;
};
