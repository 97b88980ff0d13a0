#include "driver/page_pool.h"

#include <sched.h>

#include <algorithm>

PagePool::PagePool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back(&PagePool::work, this, i);
}

PagePool::~PagePool() {
  while (!ends_.empty()) wait_oldest();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void PagePool::submit(Job job) {
  std::packaged_task<void(int)> task(std::move(job));
  ends_.push_back(task.get_future());
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void PagePool::wait_oldest() {
  std::future<void> end = std::move(ends_.front());
  ends_.pop_front();
  end.get();
}

void PagePool::work(int thread) {
  for (;;) {
    std::packaged_task<void(int)> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task(thread);
  }
}

int page_threads(int pages) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::max(1, std::min({processors, 8, pages}));
}
