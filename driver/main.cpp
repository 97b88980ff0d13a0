// SPDX-License-Identifier: MIT
#include <cerrno>
#include <new>
#include <system_error>

#include "driver/driver.h"
#include "platform/platform.h"
#include "platform/standard_streams.h"

// Memory or a system resource that fails where the run has no page to blame
// is argument 1's failure: no exception ends the program through
// std::terminate.
int main(int argc, char** argv) {
  platform::open_standard_streams();
  const char* inname = argc > 1 ? argv[1] : "tarnconv";
  try {
    return run_tarnconv(argc, argv);
  } catch (const std::bad_alloc&) {
    platform::report_error(inname, ENOMEM);
  } catch (const std::system_error& e) {
    platform::report_error(inname, e.code().value());
  }
  return 255;
}
