// SPDX-License-Identifier: MIT
// A small pool of threads for converting the pages of a DCX file side by
// side. Jobs start in the order given and their ends are waited for in the
// same order; the caller bounds the look-ahead by waiting for the oldest job
// before it gives a new one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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
  // Waits for the oldest job not yet waited for. What the job wrote is then
  // the caller's to read.
  void wait_oldest();

 private:
  struct Slot {
    Job job;
    bool done = false;
  };
  void work(int thread);

  std::mutex mutex_;
  std::condition_variable work_given_;
  std::condition_variable work_done_;
  std::deque<std::shared_ptr<Slot>> queue_;  // not yet started
  std::deque<std::shared_ptr<Slot>> order_;  // not yet waited for, oldest first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How many threads to convert `pages` pages with: the processors this
// process may run on, at most 8 and at most the pages.
int page_threads(int pages);
