#include "input/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace {

// One block's runs always fit in the image buffer, after a run of at most
// 63 bytes carried over from the block before.
constexpr std::size_t imgbuf_size = 64 + decoded_room(inbuf_size);

// DCX files start with the 32-bit value 987654321.
constexpr unsigned char dcx_signature[4] = {0xB1, 0x68, 0xDE, 0x3A};

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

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
  return 0;
}

// A DCX directory lists page offsets after its signature, ended by an offset
// of 0. Its first 256 bytes (63 offsets) are read into the header buffer, so
// that a first page offset past the end of the file finds the signature
// again and is a bad page.
int PcxReader::read_directory() {
  if (platform::seek_to(fd_, 0) < 0 || platform::read_full(fd_, hdrbuf_, sizeof hdrbuf_) < 0) return -1;
  int npages = 0;
  while (npages < 63) {
    std::uint32_t ofs = le32(hdrbuf_ + 4 + 4 * npages);
    if (ofs == 0) break;
    pageofs_[npages++] = static_cast<std::int32_t>(ofs);
  }
  if (npages == 0) return -1;
  return npages < 63 ? npages : read_long_directory(npages);
}

// A directory of 63 offsets with no 0 goes on in the slots after the first
// 256 bytes, up to 1023 offsets. Pages follow the directory, so a slot that
// reaches the lowest page offset seen so far is page data, not an offset:
// a directory of exactly 63 offsets with its first page at byte 256 ends
// there. Bytes past the end of the file read as zeros.
int PcxReader::read_long_directory(int npages) {
  unsigned char rest[4 * (max_pages + 1) - sizeof hdrbuf_] = {};
  if (platform::read_full(fd_, rest, sizeof rest) < 0) return -1;
  std::uint32_t lowest = UINT32_MAX;
  for (int i = 0; i < npages; ++i) lowest = std::min(lowest, static_cast<std::uint32_t>(pageofs_[i]));
  while (npages < max_pages) {
    const std::uint32_t slot = 4 + 4 * static_cast<std::uint32_t>(npages);
    if (slot + 4 > lowest) break;
    const std::uint32_t ofs = le32(rest + slot - sizeof hdrbuf_);
    if (ofs == 0) break;
    pageofs_[npages++] = static_cast<std::int32_t>(ofs);
    lowest = std::min(lowest, ofs);
  }
  return npages;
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
  const unsigned char* const end = inptr_ + std::max(incnt_, 0);
  out = decode_(inptr_, end, out, &inptr_);
  incnt_ = static_cast<int>(end - inptr_);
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
