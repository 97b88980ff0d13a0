// Line assembly and TRN output: owns the 2560-pixel line buffer, the page's
// line and column counters and the 16 KB output buffer. It lays the runs
// decoded by input into lines, encodes each line as TRN run lengths and
// writes the TRN file (signature, then lines) to the driver's output handle.
#pragma once

#include <cstdint>

inline constexpr int line_pixels = 2560;
inline constexpr int line_bytes = line_pixels / 8;
inline constexpr int outbuf_size = 16384;

// Every TRN file starts with "Tarn Image File", an end-of-file mark and two
// check bytes; its lines follow with no count, width or separator.
inline constexpr unsigned char trn_signature[18] = {'T', 'a', 'r', 'n', ' ', 'I', 'm', 'a', 'g',
                                                    'e', ' ', 'F', 'i', 'l', 'e', 0x1A, 0xAA, 0xBB};

// The line being assembled; pixel p is bit 7 - p % 8 of byte p / 8.
extern unsigned char linebuf[line_bytes];

enum class PlaceOutcome { continue_page, page_complete, page_failed };

// Clears every piece of output state, as at program start.
void reset_output();

// Clears the line buffer and writes the TRN signature straight to the output;
// -1 when the write fails.
int write_header();

// Lays decoded image bytes into the line buffer, line after line, encoding
// each line they complete; the bytes after the page's end are dropped.
PlaceOutcome place_image(const unsigned char* bytes, int n);

// Encodes the line buffer as one TRN line: negative when a block write failed.
int encode_line();

// Stores one run length at `at`: a byte up to 127, otherwise 0x80 | n >> 8
// and then n & 0xFF. Returns the position after it.
unsigned char* put_run(unsigned char* at, int n);

// Appends bytes to the output buffer, writing each block of 16384 bytes as
// it fills: -1 when a block write failed, otherwise 0.
int put_bytes(const unsigned char* data, int n);

// Ends a page: writes the bytes still held, empties the input buffer and
// resets the page counters. -1 when that last write fails.
int flush_output();
