// SPDX-License-Identifier: MIT
#include "driver/page_pool.h"

#include <sched.h>

#include <algorithm>

// Runs jobs on a fixed set of threads. Each slot sits in two lists under one mutex: workers take
// it from queue_, while order_ keeps it until its end has been waited for.
PagePool::PagePool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back(&PagePool::work, this, i);
}

PagePool::~PagePool() {
  {
    std::unique_lock lock(mutex_);
    const auto all_done = [this] {
      return std::all_of(order_.begin(), order_.end(), [](const auto& slot) { return slot->done; });
    };
    work_done_.wait(lock, all_done);
    // Set only once every job is done, so no worker leaves with work queued.
    stopping_ = true;
  }
  work_given_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void PagePool::submit(Job job) {
  auto slot = std::make_shared<Slot>();
  slot->job = std::move(job);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(slot);
    order_.push_back(std::move(slot));
  }
  work_given_.notify_one();
}

void PagePool::wait_oldest() {
  std::unique_lock lock(mutex_);
  // Needs a job not yet waited for, since front() of an empty deque is undefined.
  work_done_.wait(lock, [this] { return order_.front()->done; });
  order_.pop_front();
}

void PagePool::work(int thread) {
  for (;;) {
    std::shared_ptr<Slot> slot;
    {
      std::unique_lock lock(mutex_);
      work_given_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      slot = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so jobs overlap; an exception leaving it would end the process.
    slot->job(thread);
    {
      std::lock_guard lock(mutex_);
      slot->done = true;
    }
    work_done_.notify_all();
  }
}

int page_threads(int pages) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  // With 16 processors and 3 pages this gives 3; with no pages, 1.
  return std::max(1, std::min({processors, 8, pages}));
}
