#include "input/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/driver.h"
#include "platform/platform.h"

std::int16_t nlines;
std::uint16_t bplin;
std::int32_t pageofs[max_pages];

namespace {

// The 128-byte PCX header of the current page; a DCX directory is read into
// all 256 bytes. Bytes a short read leaves alone keep what they held.
unsigned char hdrbuf[256];

unsigned char inbuf[inbuf_size];

// Decoded image bytes. A block of input yields at most 32 image bytes per
// byte (a run of two bytes, 63), so one block always fits, with room for a
// run carried over from the block before and the last run's 64-byte store.
unsigned char imgbuf[32 * inbuf_size + 128];
int incnt;
const unsigned char* inptr = inbuf;
int read_error;

// The current run: `runcnt` copies (0 to 63) of the byte `runbyte`, which
// is -1 once the input is exhausted.
std::int16_t runcnt;
std::int16_t runbyte;

// DCX files start with the 32-bit value 987654321.
constexpr unsigned char dcx_signature[4] = {0xB1, 0x68, 0xDE, 0x3A};

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// A DCX directory lists up to 63 page offsets after its signature, ended by
// an offset of 0; only its first 256 bytes are read.
int read_directory() {
  if (platform::seek_to(infd(), 0) < 0 || platform::read_full(infd(), hdrbuf, sizeof hdrbuf) < 0) return -1;
  int npages = 0;
  while (npages < max_pages) {
    std::uint32_t ofs = le32(hdrbuf + 4 + 4 * npages);
    if (ofs == 0) break;
    pageofs[npages++] = static_cast<std::int32_t>(ofs);
  }
  return npages == 0 ? -1 : npages;
}

// The next image byte, or -1 when the input is exhausted or a read failed.
int get_byte() {
  if (--incnt >= 0) return *inptr++;
  long got = platform::read_some(infd(), inbuf, sizeof inbuf);
  inptr = inbuf;
  incnt = got < 0 ? -1 : static_cast<int>(got);
  if (got < 0) read_error = errno;
  if (got <= 0) return -1;
  --incnt;
  return *inptr++;
}

// A byte with both top bits set introduces a run: its low six bits are the
// count and the next byte, whatever its value, is the byte repeated. Any
// other byte stands for itself once.
int read_run() {
  runbyte = static_cast<std::int16_t>(get_byte());
  if (runbyte < 0) return 0;
  if (runbyte >= 0xC0) {
    runcnt = static_cast<std::int16_t>(runbyte & 0x3F);
    runbyte = static_cast<std::int16_t>(get_byte());
    if (runbyte < 0) return 0;
  } else {
    runcnt = 1;
  }
  return 1;
}

// Stores `count` copies of `byte` at `out` and returns the end of them. It
// always stores 64 bytes, which costs less than deciding how many: imgbuf
// has room past its end for that, and what lies beyond the copies is
// overwritten by the bytes that follow.
unsigned char* put_copies(unsigned char* out, unsigned char byte, int count) {
  const std::uint64_t pattern = byte * 0x0101010101010101u;
  for (int i = 0; i < 64; i += 8) std::memcpy(out + i, &pattern, 8);
  return out + count;
}

// Decodes the runs held whole in the input buffer into `out` and returns
// the end of the bytes decoded.
unsigned char* decode_buffered(unsigned char* out) {
  const unsigned char* p = inptr;
  const unsigned char* const end = inptr + std::max(incnt, 0);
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
  incnt = static_cast<int>(end - p);
  inptr = p;
  return out;
}

}  // namespace

void reset_input() {
  std::memset(hdrbuf, 0, sizeof hdrbuf);
  std::memset(pageofs, 0, sizeof pageofs);
  nlines = 0;
  bplin = 0;
  runcnt = 0;
  runbyte = 0;
  read_error = 0;
  empty_inbuf();
}

// No header field is validated: any 128 bytes are taken as a one-plane page
// of `bplin` bytes per line. The file position after the read is the start
// of the page's image data.
int probe_header(std::int32_t offset) {
  if (platform::seek_to(infd(), offset) < 0) return -1;
  if (platform::read_full(infd(), hdrbuf, 128) < 0) return -1;
  if (std::memcmp(hdrbuf, dcx_signature, sizeof dcx_signature) == 0) {
    return offset != 0 ? -1 : read_directory();  // a page may not itself be a DCX file
  }
  // The line total is y2 - y1, not y2 - y1 + 1: the last PCX line is never
  // complete, because a line is encoded only when the next one starts.
  nlines = static_cast<std::int16_t>(le16(hdrbuf + 10) - le16(hdrbuf + 6));
  bplin = le16(hdrbuf + 66);
  return 0;
}

int read_image(const unsigned char** bytes) {
  unsigned char* out = decode_buffered(imgbuf);
  while (out == imgbuf) {  // no whole run in the buffer: read_run refills it
    if (read_run() == 0) return 0;
    out = decode_buffered(put_copies(out, static_cast<unsigned char>(runbyte), runcnt));
  }
  *bytes = imgbuf;
  return static_cast<int>(out - imgbuf);
}

void empty_inbuf() {
  incnt = 0;
  inptr = inbuf;
}

int input_read_error() { return read_error; }
