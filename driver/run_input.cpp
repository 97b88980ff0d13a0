// SPDX-License-Identifier: MIT
#include "driver/run_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

RunInput::~RunInput() {
  if (copy_fd_ >= 0) platform::close_file(copy_fd_);
  if (owns_input_) platform::close_file(in_fd_);
}

InputOpened RunInput::open(const std::string& dosname, bool output_named, platform::FolderIndex& names) {
  in_fd_ = platform::open_input(names.resolve(dosname));
  if (in_fd_ < 0) return {InputFailure::cannot_open, errno};
  owns_input_ = true;
  if (platform::can_seek(in_fd_)) return {};
  if (!output_named) return {InputFailure::pipe_needs_name};
  return copy();
}

// A folder is refused as open_input refuses one by name.
InputOpened RunInput::open_standard_input(bool closed) {
  if (closed) return {InputFailure::cannot_open, EBADF};
  in_fd_ = STDIN_FILENO;
  struct stat st {};
  if (fstat(in_fd_, &st) != 0) return {InputFailure::cannot_open, errno};
  if (S_ISDIR(st.st_mode)) return {InputFailure::cannot_open, EISDIR};
  if (S_ISREG(st.st_mode)) return {};
  return copy();
}

// A copy that cannot be written leaves the input unreadable as opening it
// would; a failed read is a failed read of the input.
InputOpened RunInput::copy() {
  copy_fd_ = platform::open_temporary();
  if (copy_fd_ < 0) return {InputFailure::copy_unwritable, errno};
  const platform::CopyFailure failure = platform::copy_all(in_fd_, copy_fd_);
  if (failure == platform::CopyFailure::none) return {};
  const int error = errno;
  return {failure == platform::CopyFailure::read ? InputFailure::copy_read : InputFailure::copy_unwritable, error};
}
