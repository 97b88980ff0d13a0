// SPDX-License-Identifier: MIT
#include "driver/page_schedule.h"

#include <sched.h>

#include "driver/options.h"

// Sizes a run's threads and its open outputs, counting one processor when the affinity mask cannot
// be read.
int page_threads(int pages) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::max(1, std::min({processors, max_threads, pages}));
}

// For 3 threads, 4 * 3 = 12.
int most_open_outputs(int threads) { return in_hand_per_thread * (threads > 0 ? threads : page_threads(max_threads)); }
