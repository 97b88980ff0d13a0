// PCX and DCX input: owns the page header, the DCX page directory, the 16 KB
// input buffer and the PCX run decoder. It reads the driver's input handle
// and hands the decoded image bytes to line assembly.
#pragma once

#include <cstdint>

inline constexpr int inbuf_size = 16384;
inline constexpr int max_pages = 63;

// The current page: its line total (y2 - y1, wrapping in 16 bits) and its
// bytes per line, both taken from the 128-byte PCX header.
extern std::int16_t nlines;
extern std::uint16_t bplin;

// Page offsets of a DCX directory, valid after probe_header(0) returned a
// count above zero.
extern std::int32_t pageofs[max_pages];

// Clears every piece of input state, as at program start.
void reset_input();

// Reads the header at `offset`: -1 on failure, 0 for a PCX page (nlines and
// bplin set), or the number of pages of a DCX directory.
int probe_header(std::int32_t offset);

// Decodes the next image bytes: the copies of the runs held whole in the
// input buffer, which is refilled only when it holds no whole run. Points
// `bytes` at them and returns their number, or 0 when no further run can be
// read (the input is exhausted, or a read failed).
int read_image(const unsigned char** bytes);

// Drops whatever the input buffer holds, so that the next page reads from
// the file position its own header read left behind.
void empty_inbuf();

// The errno of a refill of the input buffer that failed with a read error,
// or 0 while the input has only been read or has simply ended.
int input_read_error();
