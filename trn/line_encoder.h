// SPDX-License-Identifier: MIT
// TRN line encoders: a line of 2560 pixels (320 bytes, as trn/format.h
// lays it out) turned into its run lengths.
#pragma once

#include "trn/format.h"

// The room an encoder needs at `out`: no line takes more than 2561 bytes
// (alternating pixels: 2561 one-byte runs), and an encoder stores up to
// encoder_overrun bytes past the end of a line. Twice 2561 is plenty.
inline constexpr int encoded_line_room = 2 * longest_line;
inline constexpr int encoder_overrun = 32;

// Each encodes the 320-byte `line` at `out`, which has encoded_line_room
// bytes, and returns the end of the line's runs. Both give the same bytes;
// the bytes past the returned end, up to encoder_overrun of them, are
// left undefined.

// 64 pixels at a time, their changes found all at once.
unsigned char* encode_line_portable(const unsigned char* line, unsigned char* out);

#if defined(__x86_64__)
// Needs a processor with AVX2: the changes of 32 bytes at once, the
// positions of each changed byte's from a table, then the runs 32 at a time.
unsigned char* encode_line_avx2(const unsigned char* line, unsigned char* out);
#endif

using LineEncoder = unsigned char* (*)(const unsigned char* line, unsigned char* out);

// The fastest encoder this processor can run, chosen on the first call.
LineEncoder line_encoder();
