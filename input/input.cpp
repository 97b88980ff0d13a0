#include "input/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace {

// A block of input yields at most 32 image bytes per byte (a run of two
// bytes, 63), so one block always fits in the image buffer, with room for a
// run carried over from the block before and the last run's 64-byte store.
constexpr std::size_t imgbuf_size = 32 * inbuf_size + 128;

// DCX files start with the 32-bit value 987654321.
constexpr unsigned char dcx_signature[4] = {0xB1, 0x68, 0xDE, 0x3A};

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Stores `count` copies of `byte` at `out` and returns the end of them. It
// always stores 64 bytes, which costs less than deciding how many: the image
// buffer has room past its end for that, and what lies beyond the copies is
// overwritten by the bytes that follow.
unsigned char* put_copies(unsigned char* out, unsigned char byte, int count) {
  const std::uint64_t pattern = byte * 0x0101010101010101u;
  for (int i = 0; i < 64; i += 8) std::memcpy(out + i, &pattern, 8);
  return out + count;
}

}  // namespace

// The input buffer is left uncleared: it is read only as far as a read filled it.
// cppcheck-suppress uninitMemberVar
PcxReader::PcxReader(int fd) : fd_(fd), imgbuf_(new unsigned char[imgbuf_size]) {}

// No header field is validated: any 128 bytes are taken as a one-plane page
// of `bplin` bytes per line. The file position after the read is the start
// of the page's image data.
int PcxReader::probe_header(std::int32_t offset, Page& page) {
  if (platform::seek_to(fd_, offset) < 0) return -1;
  if (platform::read_full(fd_, hdrbuf_, 128) < 0) return -1;
  if (std::memcmp(hdrbuf_, dcx_signature, sizeof dcx_signature) == 0) {
    return offset != 0 ? -1 : read_directory();  // a page may not itself be a DCX file
  }
  page.nlines = static_cast<std::int16_t>(le16(hdrbuf_ + 10) - le16(hdrbuf_ + 6));
  page.bplin = le16(hdrbuf_ + 66);
  const unsigned char* const colours = hdrbuf_ + 16;
  for (int i = 0; i < 16; ++i) page.palette[i] = Rgb{colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]};
  return 0;
}

// A DCX directory lists up to 63 page offsets after its signature, ended by
// an offset of 0; only its first 256 bytes are read.
int PcxReader::read_directory() {
  if (platform::seek_to(fd_, 0) < 0 || platform::read_full(fd_, hdrbuf_, sizeof hdrbuf_) < 0) return -1;
  int npages = 0;
  while (npages < max_pages) {
    std::uint32_t ofs = le32(hdrbuf_ + 4 + 4 * npages);
    if (ofs == 0) break;
    pageofs_[npages++] = static_cast<std::int32_t>(ofs);
  }
  return npages == 0 ? -1 : npages;
}

// The next image byte, or -1 when the input is exhausted or a read failed.
int PcxReader::get_byte() {
  if (--incnt_ >= 0) return *inptr_++;
  long got = platform::read_some(fd_, inbuf_, sizeof inbuf_);
  inptr_ = inbuf_;
  incnt_ = got < 0 ? -1 : static_cast<int>(got);
  if (got < 0) read_error_ = errno;
  if (got <= 0) return -1;
  --incnt_;
  return *inptr_++;
}

// A byte with both top bits set introduces a run: its low six bits are the
// count and the next byte, whatever its value, is the byte repeated. Any
// other byte stands for itself once.
int PcxReader::read_run() {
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
unsigned char* PcxReader::decode_buffered(unsigned char* out) {
  const unsigned char* p = inptr_;
  const unsigned char* const end = inptr_ + std::max(incnt_, 0);
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0xC0) {
      *out++ = b;
      ++p;
    } else if (p + 1 < end) {
      out = put_copies(out, p[1], b & 0x3F);
      p += 2;
    } else {
      break;  // an introducer whose byte is in the next block
    }
  }
  incnt_ = static_cast<int>(end - p);
  inptr_ = p;
  return out;
}

int PcxReader::read_image(const unsigned char** bytes) {
  unsigned char* const start = imgbuf_.get();
  unsigned char* out = decode_buffered(start);
  while (out == start) {  // no whole run in the buffer: read_run refills it
    if (read_run() == 0) return 0;
    out = decode_buffered(put_copies(out, static_cast<unsigned char>(runbyte_), runcnt_));
  }
  *bytes = start;
  return static_cast<int>(out - start);
}

void PcxReader::empty_inbuf() {
  incnt_ = 0;
  inptr_ = inbuf_;
}
