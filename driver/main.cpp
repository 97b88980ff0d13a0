// SPDX-License-Identifier: MIT
#include "driver/driver.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  // Runs first, since run_tarnconv later asks was_closed which standard streams were closed at the
  // start.
  platform::open_standard_streams();
  return run_tarnconv(argc, argv);
}
