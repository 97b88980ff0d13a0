// SPDX-License-Identifier: MIT
// Where the TRN bytes of one page go: an output file written aside, any
// open descriptor, or memory. A sink owns the 16 KB output blocks, the
// final write and the close; errors come back as error numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "trn/line_encoder.h"

inline constexpr int outbuf_size = 16384;

namespace platform {
class OutputFile;
}

class TrnSink {
 public:
  TrnSink() = default;
  TrnSink(const TrnSink&) = delete;
  TrnSink& operator=(const TrnSink&) = delete;

  // Writes `n` bytes straight out (the signature, before any block): 0, or
  // the error number.
  int write_now(const unsigned char* data, int n) { return write(data, static_cast<std::size_t>(n)); }

  // Where the next line's bytes are to be encoded: past the bytes held,
  // with room for encoded_line_room of them, so that a line is encoded
  // into the block itself rather than copied there.
  unsigned char* line_room() { return block_.get() + held_; }

  // Takes the `n` bytes encoded at line_room(), writing the block once it
  // holds 16384 bytes, those past it then starting the next block: 0, or
  // the error number of that write.
  int take_line(int n);

  // The page is whole: writes the bytes still held and closes the output.
  // 0, or the error number of that last write or else of the close.
  int finish();

  // The page failed: closes the output without its last bytes, and drops
  // what it can of it.
  virtual void abandon() = 0;

  // Whether the output can be started over from its first byte (a file
  // written aside, memory; not a stream), and starting it over, the bytes
  // held and written dropped: 0, or the error number.
  virtual bool rewinds() const { return false; }
  int rewind();

 protected:
  ~TrnSink() = default;
  virtual int restart();
  // Writes all `n` bytes: 0, or the error number.
  virtual int write(const unsigned char* data, std::size_t n) = 0;
  // 0, or the error number.
  virtual int close() = 0;

 private:
  int held_ = 0;  // bytes held in block_, fewer than outbuf_size between lines
  // A block and the room of one line past it. Written before it is read:
  // not cleared.
  std::unique_ptr<unsigned char[]> block_{new unsigned char[outbuf_size + encoded_line_room]};
};

// Any open descriptor; `closes` tells whether finish() and abandon() close it.
class DescriptorSink final : public TrnSink {
 public:
  DescriptorSink(int fd, bool closes) : fd_(fd), closes_(closes) {}
  void abandon() override;

 private:
  int write(const unsigned char* data, std::size_t n) override;
  int close() override;

  int fd_;
  bool closes_;
};

// An output file written aside and put in place later, by its owner (who
// has found its name); abandon() discards it.
class OutputFileSink final : public TrnSink {
 public:
  explicit OutputFileSink(platform::OutputFile& file) : file_(file) {}
  // Makes the file: 0, or the error number.
  int open();
  void abandon() override;
  // A file written in place may be a FIFO or a device.
  bool rewinds() const override;

 private:
  int write(const unsigned char* data, std::size_t n) override;
  int close() override;
  int restart() override;

  platform::OutputFile& file_;
  int fd_ = -1;
  // A temporary file's blocks are reserved a step ahead of its writes once
  // it has grown large: the bytes written, and the end of the blocks asked
  // for, which are given back past the last byte at the close.
  std::int64_t written_ = 0;
  std::int64_t reserved_ = 0;
  bool reserving_ = false;  // until the file system gives no more
};

// Memory: the tests and the fuzz target.
class MemorySink final : public TrnSink {
 public:
  void abandon() override { abandoned = true; }
  bool rewinds() const override { return rewindable; }
  std::vector<unsigned char> bytes;
  bool finished = false;
  bool abandoned = false;
  bool rewindable = true;  // false: as a stream

 private:
  int write(const unsigned char* data, std::size_t n) override;
  int close() override;
  int restart() override;
};
