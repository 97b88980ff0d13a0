// SPDX-License-Identifier: MIT
// The PCX and DCX formats' facts: the 128-byte PCX header and its fields,
// and the DCX page directory that starts a DCX file. The header reader,
// the tell of a file's kind and the fuzz oracle all read them from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcx {

// Every PCX page starts with its 128-byte header; byte 0 is the maker mark.
inline constexpr std::size_t header_size = 128;
inline constexpr unsigned char maker_mark = 0x0A;

// Field offsets in the header; the 16-bit values are little-endian.
inline constexpr int version_at = 1;
inline constexpr int encoding_at = 2;
inline constexpr int bits_per_pixel_at = 3;
inline constexpr int x1_at = 4, y1_at = 6, x2_at = 8, y2_at = 10;
inline constexpr int palette_at = 16;  // 16 colours of R, G, B
inline constexpr int palette_bytes = 48;
inline constexpr int nplanes_at = 65;
inline constexpr int bplin_at = 66;

inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace pcx

namespace dcx {

// A DCX file starts with the 32-bit value 987654321, then its directory of
// 32-bit page offsets, ended by an offset of 0.
inline constexpr std::uint32_t signature_value = 987654321u;
inline constexpr unsigned char signature[4] = {0xB1, 0x68, 0xDE, 0x3A};
static_assert(signature[0] == (signature_value & 0xFF) && signature[1] == ((signature_value >> 8) & 0xFF) &&
              signature[2] == ((signature_value >> 16) & 0xFF) && signature[3] == signature_value >> 24);

// The directory's first 256 bytes hold the signature and 63 offsets; a
// directory with no 0 among them goes on up to 1023 offsets (4096 bytes
// with the signature).
inline constexpr std::size_t short_directory_bytes = 256;
inline constexpr int short_directory_pages = 63;
inline constexpr int max_pages = 1023;
inline constexpr std::size_t directory_bytes = 4 * (max_pages + 1);

}  // namespace dcx
