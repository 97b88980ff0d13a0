// SPDX-License-Identifier: MIT
// Standard input, output and error that a caller left closed. A file the
// program opens takes the lowest free descriptor: with 0 or 1 closed, an
// input or an output file would take its number, and messages would go
// into a TRN file or be read as a page. So each one that is closed is opened
// on /dev/null first thing, and remembered, so that a use of it can still
// fail with EBADF as it would have.
#pragma once

namespace platform {

// Opens each of descriptors 0, 1 and 2 that is not open on /dev/null (0
// for reading, 1 and 2 for writing). Called before anything else. When
// /dev/null cannot be opened, the program ends at once with status 127,
// having said so on standard error if that is open: going on would let a
// file take a standard number.
void open_standard_streams();

// True when descriptor `fd` (0, 1 or 2) was closed when the program started.
bool was_closed(int fd);

}  // namespace platform
