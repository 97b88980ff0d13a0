// SPDX-License-Identifier: MIT
// The exit statuses of tarnconv: how a run ended, as the shell sees it.
#pragma once

#include <cstdint>

enum class ExitStatus : std::uint8_t {
  ok = 0,
  usage = 1,      // a command line the run cannot go on with
  no_input = 2,   // the input cannot be opened or copied
  no_output = 3,  // an output that cannot be made, or is not to be written over
  failed = 255,   // a page that failed, or anything else
};

inline int exit_code(ExitStatus status) { return static_cast<int>(status); }
