// SPDX-License-Identifier: MIT
#include "output/trn_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/output_file.h"
#include "platform/platform.h"

namespace {

int write_fd(int fd, const unsigned char* data, std::size_t n) {
  return platform::write_all(fd, data, n) < 0 ? errno : 0;
}

}  // namespace

int TrnSink::put(const unsigned char* data, int n) {
  int error = 0;
  while (n > 0) {
    const int taken = std::min(n, outbuf_size - held_);
    std::memcpy(block_.get() + held_, data, static_cast<std::size_t>(taken));
    held_ += taken;
    data += taken;
    n -= taken;
    if (held_ == outbuf_size) {
      held_ = 0;
      const int failed = write(block_.get(), outbuf_size);
      if (error == 0) error = failed;
    }
  }
  return error;
}

int TrnSink::finish() {
  const int written = held_ > 0 ? write(block_.get(), static_cast<std::size_t>(held_)) : 0;
  held_ = 0;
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
  fd_ = -1;
  return closed;
}

int OutputFileSink::open() {
  fd_ = file_.open();
  return fd_ < 0 ? errno : 0;
}

void OutputFileSink::abandon() {
  close();
  file_.discard();
}

bool OutputFileSink::rewinds() const { return !file_.in_place(); }

int OutputFileSink::restart() { return platform::rewind_file(fd_) < 0 ? errno : 0; }

int OutputFileSink::write(const unsigned char* data, std::size_t n) { return write_fd(fd_, data, n); }

int OutputFileSink::close() {
  if (fd_ < 0) return 0;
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
  finished = true;
  return 0;
}
