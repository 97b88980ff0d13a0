// A small pool of threads for converting the pages of a DCX file side by
// side. Jobs start in the order given and their ends are waited for in the
// same order; the caller bounds the look-ahead by waiting for the oldest job
// before it gives a new one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

class PagePool {
 public:
  // A job is told which thread runs it (0 to threads - 1), so that it can
  // use that thread's own reader and writer.
  using Job = std::function<void(int thread)>;

  explicit PagePool(int threads);
  ~PagePool();  // waits for every job given, then ends the threads
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  void submit(Job job);
  // Waits for the oldest job not yet waited for.
  void wait_oldest();
  // Jobs given and not yet waited for.
  int pending() const { return static_cast<int>(ends_.size()); }

 private:
  void work(int thread);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void(int)>> queue_;
  bool stopping_ = false;
  std::deque<std::future<void>> ends_;
  std::vector<std::thread> threads_;
};

// How many threads to convert `pages` pages with: the processors this
// process may run on, at most 8 and at most the pages.
int page_threads(int pages);
