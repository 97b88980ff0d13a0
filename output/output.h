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

// Lays the current run into the line buffer, encoding each line it completes.
PlaceOutcome place_run();

// Encodes the line buffer as one TRN line: negative when a block write failed.
int encode_line();

// One run length: a byte up to 127, otherwise 0x80 | n >> 8 and then n & 0xFF.
void put_run(int n);

// Appends a byte: c, or when c fills the buffer, the result of its write.
long put_byte(int c);

// Ends a page: writes the bytes still held, empties the input buffer and
// resets the page counters. -1 when that last write fails.
int flush_output();
