// SPDX-License-Identifier: MIT
#include "input/run_stream.h"

#include <algorithm>

namespace {

// A page whose data the source did not hold as it started (a file that
// grows) is read in blocks of at least this many bytes.
constexpr std::int64_t least_block = 256;

int block_for(ByteSource& source, std::int64_t position) {
  const std::int64_t size = source.size();
  if (size < 0) return inbuf_size;
  return static_cast<int>(std::clamp<std::int64_t>(size - position, least_block, inbuf_size));
}

}  // namespace

// One block's runs always fit in the image buffer, after a run of at most
// 63 bytes carried over from the block before.
RunStream::RunStream(ByteSource& source, std::int64_t position, bool run_length)
    : source_(source), pos_(position), block_(block_for(source, position)) {
  if (run_length) imgbuf_.reset(new unsigned char[64 + decoded_room(static_cast<std::size_t>(block_))]);
}

// The next image byte, or -1 when the input is exhausted or a read failed.
int RunStream::get_byte() {
  if (--incnt_ >= 0) return *inptr_++;
  const long got = source_.read_at(inbuf_.get(), static_cast<std::size_t>(block_), pos_);
  if (got > 0) pos_ += got;
  inptr_ = inbuf_.get();
  incnt_ = got < 0 ? -1 : static_cast<int>(got);
  if (got < 0) read_error_ = static_cast<int>(-got);
  if (got <= 0) return -1;
  --incnt_;
  return *inptr_++;
}

// A byte with both top bits set introduces a run: its low six bits are the
// count and the next byte, whatever its value, is the byte repeated. Any
// other byte stands for itself once.
int RunStream::read_run() {
  runbyte_ = static_cast<std::int16_t>(get_byte());
  if (runbyte_ < 0) return 0;
  if (runbyte_ >= 0xC0) {
    runcnt_ = static_cast<std::int16_t>(runbyte_ & 0x3F);
    runbyte_ = static_cast<std::int16_t>(get_byte());
    if (runbyte_ < 0) return 0;
  } else {
    runcnt_ = 1;
  }
  return 1;
}

// Decodes the runs held whole in the input buffer into `out` and returns
// the end of the bytes decoded.
unsigned char* RunStream::decode_buffered(unsigned char* out) {
  const unsigned char* const end = inptr_ + std::max(incnt_, 0);
  out = decode_(inptr_, end, out, &inptr_);
  incnt_ = static_cast<int>(end - inptr_);
  return out;
}

// An uncompressed page's bytes: what the input buffer holds, refilled when
// it holds none.
int RunStream::read_stored(const unsigned char** bytes) {
  if (incnt_ <= 0) {
    if (get_byte() < 0) return 0;
    ++incnt_;
    --inptr_;
  }
  *bytes = inptr_;
  const int n = incnt_;
  inptr_ += n;
  incnt_ = 0;
  return n;
}

int RunStream::read_image(const unsigned char** bytes) {
  unsigned char* const start = imgbuf_.get();
  unsigned char* out = decode_buffered(start);
  while (out == start) {  // no whole run in the buffer: read_run refills it
    if (read_run() == 0) return 0;
    out = decode_buffered(put_copies(out, static_cast<unsigned char>(runbyte_), runcnt_));
  }
  *bytes = start;
  return static_cast<int>(out - start);
}
