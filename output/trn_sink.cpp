// SPDX-License-Identifier: MIT
#include "output/trn_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/output_file.h"
#include "platform/platform.h"

namespace {

// The error number is read straight after the failed call, before another call can overwrite
// errno.
int write_fd(int fd, const unsigned char* data, std::size_t n) {
  return platform::write_all(fd, data, n) < 0 ? errno : 0;
}

}  // namespace

int TrnSink::take_line(int n) {
  held_ += n;
  if (held_ < outbuf_size) return 0;
  const int error = write(block_.get(), outbuf_size);
  held_ -= outbuf_size;
  std::memcpy(block_.get(), block_.get() + outbuf_size, static_cast<std::size_t>(held_));
  return error;
}

int TrnSink::finish() {
  const int written = held_ > 0 ? write(block_.get(), static_cast<std::size_t>(held_)) : 0;
  held_ = 0;
  // Closes even after a failed write, so the descriptor is not leaked.
  const int closed = close();
  return written != 0 ? written : closed;
}

int TrnSink::rewind() {
  held_ = 0;
  return restart();
}

int TrnSink::restart() { return ESPIPE; }

void DescriptorSink::abandon() { close(); }

int DescriptorSink::write(const unsigned char* data, std::size_t n) { return write_fd(fd_, data, n); }

int DescriptorSink::close() {
  if (!closes_ || fd_ < 0) return 0;
  const int closed = platform::close_file(fd_) < 0 ? errno : 0;
  // A second close then returns 0 without touching a descriptor number that may have been reused.
  fd_ = -1;
  return closed;
}

namespace {

// A file that grows past a megabyte has its blocks reserved a megabyte at a
// time, ahead of its 16 KB writes: the file system then finds them in one
// extent, not each as it is written. Smaller files (a fax page, a page of
// text) are left to its delayed allocation, which for a file removed
// before it reaches the disk finds no block at all.
constexpr std::int64_t reserve_from = 1 << 20;
constexpr std::int64_t reserve_step = 1 << 20;

}  // namespace

int OutputFileSink::open() {
  fd_ = file_.open();
  written_ = reserved_ = 0;
  reserving_ = fd_ >= 0 && !file_.in_place();
  return fd_ < 0 ? errno : 0;
}

void OutputFileSink::abandon() {
  // Does nothing if open() failed, as fd_ is then negative.
  close();
  file_.discard();
}

bool OutputFileSink::rewinds() const { return !file_.in_place(); }

int OutputFileSink::restart() {
  written_ = reserved_ = 0;  // the emptied file holds no block
  return platform::rewind_file(fd_) < 0 ? errno : 0;
}

int OutputFileSink::write(const unsigned char* data, std::size_t n) {
  const auto end = written_ + static_cast<std::int64_t>(n);
  if (reserving_ && end > reserved_ && end > reserve_from) {
    // Asked for, whether given or not: a failure may have given part.
    const std::int64_t from = std::max(written_, reserved_);
    reserved_ = end + reserve_step;
    reserving_ = platform::reserve_blocks(fd_, from, reserved_ - from);
  }
  const int error = write_fd(fd_, data, n);
  if (error == 0) written_ = end;
  return error;
}

int OutputFileSink::close() {
  if (fd_ < 0) return 0;
  // Blocks reserved past the last byte go back; the bytes are whole without.
  if (reserved_ > written_) platform::trim_file(fd_, written_);
  const int closed = platform::close_file(fd_) < 0 ? errno : 0;
  fd_ = -1;
  return closed;
}

int MemorySink::write(const unsigned char* data, std::size_t n) {
  bytes.insert(bytes.end(), data, data + n);
  return 0;
}

int MemorySink::restart() {
  bytes.clear();
  return 0;
}

int MemorySink::close() {
  // abandon() does not come through here, so an abandoned page leaves this false.
  finished = true;
  return 0;
}
