// SPDX-License-Identifier: MIT
// Where a page's bytes come from: an open file, read at offsets with pread
// (never moving the file's position, which readers on other threads share),
// or bytes in memory (the tests, the fuzz target). Errors come back as
// values, not in errno.
#pragma once

#include <cstddef>
#include <cstdint>

class ByteSource {
 public:
  // Up to `n` bytes from `offset`: their count, 0 at the end, or minus the
  // error number.
  virtual long read_at(void* data, std::size_t n, std::int64_t offset) = 0;
  // The bytes in all, or minus the error number.
  virtual std::int64_t size() = 0;

  // Reads until `n` bytes are in or the source ends: the count read, or
  // minus the error number.
  long read_full_at(void* data, std::size_t n, std::int64_t offset);

 protected:
  ~ByteSource() = default;
};

// An open file, which stays the caller's to close.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  long read_at(void* data, std::size_t n, std::int64_t offset) override;
  std::int64_t size() override;

 private:
  int fd_;
};

// Bytes that outlive the source.
class MemorySource final : public ByteSource {
 public:
  MemorySource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  long read_at(void* data, std::size_t n, std::int64_t offset) override;
  std::int64_t size() override { return static_cast<std::int64_t>(size_); }

 private:
  const unsigned char* data_;
  std::size_t size_;
};
