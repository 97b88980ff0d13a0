// SPDX-License-Identifier: MIT
// The page schedule: the pages of a DCX file converted side by side on a
// small pool of threads and taken back in the order they were given, so
// that a run on several threads reads as one on a single thread. At most
// `in_hand` pages are given and not yet taken back: the caller asks full()
// and takes the oldest back before it gives another.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

template <class Job>
class PageSchedule {
 public:
  // `run` converts a job on one of `threads` threads; `in_hand` bounds the
  // jobs given and not yet taken back, as many as threads when it is 0. A
  // thread that cannot be started (a limit on processes or on memory) leaves
  // the schedule with those it has, perhaps none (threads() tells), and the
  // bound in proportion.
  PageSchedule(int threads, std::function<void(Job&)> run, int in_hand = 0) : run_(std::move(run)) {
    try {
      threads_.reserve(static_cast<std::size_t>(std::max(threads, 0)));
      for (int i = 0; i < threads; ++i) threads_.emplace_back(&PageSchedule::work, this);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    const int started = this->threads();
    in_hand_ = static_cast<std::size_t>(std::max(in_hand > 0 ? in_hand * started / std::max(threads, 1) : started, 1));
  }
  // Waits for every job given (those not yet started are run), then drops
  // the jobs not taken back and ends the threads.
  ~PageSchedule() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_given_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  PageSchedule(const PageSchedule&) = delete;
  PageSchedule& operator=(const PageSchedule&) = delete;

  int threads() const { return static_cast<int>(threads_.size()); }
  bool full() const { return order_.size() >= in_hand_; }

  // Gives `job` to the threads. When there is no memory to hold it, this
  // throws std::bad_alloc and the job stays the caller's.
  void give(std::unique_ptr<Job>& job) {
    auto slot = std::make_shared<Slot>();
    order_.push_back(slot);
    try {
      std::lock_guard lock(mutex_);
      queue_.push_back(slot);
      slot->job = std::move(job);
    } catch (...) {
      order_.pop_back();
      throw;
    }
    work_given_.notify_one();
  }

  // The oldest job given and not yet taken back, once it has run; null when
  // there is none.
  std::unique_ptr<Job> take() {
    if (order_.empty()) return nullptr;
    std::shared_ptr<Slot> oldest = std::move(order_.front());
    order_.pop_front();
    std::unique_lock lock(mutex_);
    work_done_.wait(lock, [&] { return oldest->done; });
    return std::move(oldest->job);
  }

 private:
  struct Slot {
    std::unique_ptr<Job> job;
    bool done = false;
  };

  void work() {
    for (;;) {
      std::shared_ptr<Slot> slot;
      {
        std::unique_lock lock(mutex_);
        work_given_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        slot = std::move(queue_.front());
        queue_.pop_front();
      }
      run_(*slot->job);
      {
        std::lock_guard lock(mutex_);
        slot->done = true;
      }
      work_done_.notify_all();
    }
  }

  std::size_t in_hand_ = 1;
  const std::function<void(Job&)> run_;
  std::mutex mutex_;
  std::condition_variable work_given_;
  std::condition_variable work_done_;
  std::deque<std::shared_ptr<Slot>> queue_;  // not yet started, under mutex_
  std::deque<std::shared_ptr<Slot>> order_;  // given, not yet taken back, oldest first: the caller's own
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How many threads to convert `pages` pages with: the processors this
// process may run on, at most max_threads and at most the pages.
int page_threads(int pages);

// Pages in hand a thread: a page that takes long holds up only its own
// finish, while the threads go on with the pages after it.
inline constexpr int in_hand_per_thread = 4;

// The most output files a run on `threads` threads has open at once (0
// for as many threads as page_threads picks): one a page in hand.
int most_open_outputs(int threads);
