// SPDX-License-Identifier: MIT
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

bool closed_at_start[3] = {};

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

[[noreturn]] void give_up() {
  const int err = errno;
  static constexpr char prefix[] = "/dev/null: ";
  const char* text = std::strerror(err);
  // Plain writes: standard error may be what is missing, and nothing else
  // of the program is set up yet.
  if (write(2, prefix, sizeof prefix - 1) >= 0 && write(2, text, std::strlen(text)) >= 0) {
    (void)!write(2, "\n", 1);
  }
  _exit(127);
}

}  // namespace

void open_standard_streams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (is_open(fd)) continue;
    // The lower numbers are open by now, so open() gives this one.
    const int null = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (null < 0) give_up();
    if (null != fd) {
      errno = EBADF;
      give_up();
    }
    closed_at_start[fd] = true;
  }
}

bool was_closed(int fd) { return fd >= 0 && fd < 3 && closed_at_start[fd]; }

}  // namespace platform
