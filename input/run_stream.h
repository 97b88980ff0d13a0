// SPDX-License-Identifier: MIT
// A page's image data: the PCX runs from where its header ends, decoded a
// 16 KB block at a time. It owns the input buffer, the decoder's state, the
// decoded bytes and the error of a read that failed.
#pragma once

#include <cstdint>
#include <memory>

#include "input/byte_source.h"
#include "input/run_decoder.h"

inline constexpr int inbuf_size = 16384;

class RunStream {
 public:
  // Reads `source` from `position` on; the source must outlive the stream.
  // A block is 16 KB, or less when the source held less than that past
  // `position` as the page started, so that a small input takes little
  // memory. Without `run_length` (an uncompressed page) every byte is an
  // image byte as it is. Throws std::bad_alloc when its buffers cannot be
  // had.
  RunStream(ByteSource& source, std::int64_t position, bool run_length = true);
  RunStream(const RunStream&) = delete;
  RunStream& operator=(const RunStream&) = delete;

  // Decodes the next image bytes: the copies of the runs held whole in the
  // input buffer, which is refilled only when it holds no whole run. Points
  // `bytes` at them and returns their number, or 0 when no further run can
  // be read (the input is exhausted, or a read failed).
  int read_image(const unsigned char** bytes);
  // The same for an uncompressed page: the bytes the input buffer holds,
  // as they are. Which of the two a page takes: stored().
  int read_stored(const unsigned char** bytes);
  bool stored() const { return !imgbuf_; }

  // The error number of a refill of the input buffer that failed, or 0
  // while the input has only been read or has simply ended.
  int read_error() const { return read_error_; }

 private:
  int get_byte();
  int read_run();
  unsigned char* decode_buffered(unsigned char* out);

  ByteSource& source_;
  std::int64_t pos_;  // of the next block
  int block_;         // the bytes a block read asks for
  // Written before it is read: not cleared.
  std::unique_ptr<unsigned char[]> inbuf_{new unsigned char[inbuf_size]};
  int incnt_ = 0;
  const unsigned char* inptr_ = inbuf_.get();
  int read_error_ = 0;
  // The current run: `runcnt_` copies (0 to 63) of the byte `runbyte_`,
  // which is -1 once the input is exhausted.
  std::int16_t runcnt_ = 0;
  std::int16_t runbyte_ = 0;
  RunDecoder decode_ = run_decoder();
  // Decoded image bytes: see read_image; none for an uncompressed page,
  // whose bytes are handed out from the input buffer.
  std::unique_ptr<unsigned char[]> imgbuf_;
};
