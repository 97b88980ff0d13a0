// SPDX-License-Identifier: MIT
// The page schedule: the pages of a DCX file converted side by side on a
// small pool of threads and taken back in the order they were given, so
// that a run on several threads reads as one on a single thread. It owns
// the pages in hand: at most as many as full() allows are given and not
// yet taken back, each in a slot set aside when the schedule starts, so
// that giving a page never needs memory. A page that is to run only in its
// turn, or any page once the schedule has no thread, is converted on the
// caller's thread as it is taken back. Threads that cannot be started, or
// a page that found no memory beside the others, step the schedule down:
// to the threads it has, or to the caller's thread alone, where that page
// and any page after it that did not convert are converted again.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// How a page is converted: ahead of its turn on one of the threads (its
// messages held), or in its turn on the caller's thread.
enum class Turn { ahead, in_turn };

// A Job tells in_turn_only(), whether it is converted only in its turn,
// and again_alone(), whether once converted it is to be converted again
// in its turn on the caller's thread alone.
template <class Job>
class PageSchedule {
 public:
  // `run` converts a job, on one of `threads` threads (none below 2: one
  // is the caller's own) or on the caller's. `in_hand` bounds the jobs
  // given and not yet taken back, as many as threads when it is 0. A thread
  // that cannot be started (a limit on processes or on memory) leaves the
  // schedule with those it has, perhaps none (threads() tells), and the
  // bound in proportion.
  PageSchedule(int threads, std::function<void(Job&, Turn)> run, int in_hand = 0)
      : run_(std::move(run)), slots_(1) {
    if (threads >= 2) start(threads, in_hand > 0 ? in_hand : threads);
  }
  // Ends the threads once their jobs in hand have run; the jobs not taken
  // back are dropped.
  ~PageSchedule() { stop(); }
  PageSchedule(const PageSchedule&) = delete;
  PageSchedule& operator=(const PageSchedule&) = delete;

  int threads() const { return static_cast<int>(threads_.size()); }
  bool full() const { return count_ >= limit_; }
  bool empty() const { return count_ == 0; }

  // Gives `job`, which the schedule holds until it is taken back. Only when
  // it is not full.
  void give(Job&& job) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[(first_ + count_) % slots_.size()];
    slot.job.emplace(std::move(job));
    slot.state = threads_.empty() || slot.job->in_turn_only() ? State::in_turn : State::queued;
    ++count_;
    if (slot.state == State::queued) work_given_.notify_one();
  }

  // The oldest job given and not yet taken back, once it has run. Only when
  // it is not empty.
  Job take() {
    std::unique_lock lock(mutex_);
    Slot& oldest = slots_[first_];
    work_done_.wait(lock, [&] { return oldest.state == State::done || oldest.state == State::in_turn; });
    if (oldest.state == State::done && oldest.job->again_alone()) {
      lock.unlock();
      step_down();
      lock.lock();
    }
    Job job = std::move(*oldest.job);
    const bool in_turn = oldest.state != State::done || job.again_alone();
    oldest.job.reset();
    oldest.state = State::empty;
    first_ = (first_ + 1) % slots_.size();
    --count_;
    lock.unlock();
    if (in_turn) run_(job, Turn::in_turn);
    return job;
  }

 private:
  enum class State { empty, queued, running, done, in_turn };
  struct Slot {
    std::optional<Job> job;
    State state = State::empty;
  };

  void start(int threads, int in_hand) {
    try {
      slots_.resize(static_cast<std::size_t>(std::max(in_hand, threads)));
      threads_.reserve(static_cast<std::size_t>(threads));
      for (int i = 0; i < threads; ++i) threads_.emplace_back(&PageSchedule::work, this);
    } catch (const std::exception&) {  // std::system_error or std::bad_alloc: a thread not started
    }
    if (!threads_.empty()) limit_ = static_cast<std::size_t>(std::max(in_hand * this->threads() / threads, 1));
  }

  // The threads ended once the jobs they run are done.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_given_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // The caller's thread alone from here: the jobs the threads did not start
  // wait for their turn, and no job is given ahead of its turn.
  void step_down() {
    stop();
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
      if (slot.state == State::queued) slot.state = State::in_turn;
    }
    limit_ = 1;
  }

  // The oldest job that waits for a thread, under mutex_.
  Slot* next_queued() {
    for (std::size_t k = 0; k < count_; ++k) {
      Slot& slot = slots_[(first_ + k) % slots_.size()];
      if (slot.state == State::queued) return &slot;
    }
    return nullptr;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Slot* slot = nullptr;
      work_given_.wait(lock, [&] { return stopping_ || (slot = next_queued()) != nullptr; });
      if (stopping_) return;
      slot->state = State::running;
      lock.unlock();
      run_(*slot->job, Turn::ahead);
      lock.lock();
      slot->state = State::done;
      work_done_.notify_all();
    }
  }

  const std::function<void(Job&, Turn)> run_;
  std::mutex mutex_;
  std::condition_variable work_given_;
  std::condition_variable work_done_;
  std::vector<Slot> slots_;  // a ring of the jobs in hand, oldest at first_; its state under mutex_
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::size_t limit_ = 1;  // the most jobs in hand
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
