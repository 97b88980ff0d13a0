// SPDX-License-Identifier: MIT
// The page schedule on its own: jobs taken back in the order given on any
// number of threads, a job of its turn run on the caller's thread after
// those before it, and the step down to the caller's thread alone when a
// job run ahead finds no memory.
#include "driver/page_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Job {
  explicit Job(int index, bool only_in_turn = false, bool short_of_memory_ahead = false)
      : index(index), only_in_turn(only_in_turn), short_of_memory_ahead(short_of_memory_ahead) {}
  int index;
  bool only_in_turn;
  bool short_of_memory_ahead;  // runs out of memory beside the other threads
  std::vector<Turn> runs;
  std::thread::id thread;
  bool again = false;

  bool in_turn_only() const { return only_in_turn; }
  bool again_alone() const { return again; }
};

void run(Job& job, Turn turn) {
  // Later jobs finish first, so that the order taken back is the schedule's.
  if (turn == Turn::ahead) std::this_thread::sleep_for(std::chrono::microseconds(200 * (job.index % 4)));
  job.runs.push_back(turn);
  job.thread = std::this_thread::get_id();
  job.again = turn == Turn::ahead && job.short_of_memory_ahead;
}

struct ScheduleCase {
  const char* name;
  int threads;
  std::vector<int> in_turn_only;    // indexes of jobs written in place
  std::vector<int> short_of_memory;  // indexes of jobs that find no memory ahead
};

// Shown by its name: GoogleTest would otherwise print the case's bytes,
// padding and all.
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class PageScheduleRun : public ::testing::TestWithParam<ScheduleCase> {};

bool holds(const std::vector<int>& indexes, int i) { return std::find(indexes.begin(), indexes.end(), i) != indexes.end(); }

// Twenty jobs given as the run gives them (the oldest taken back whenever
// the schedule is full) come back in order, each run once, ahead or in its
// turn; a job short of memory ahead is run again in its turn, and from it
// on the caller's thread runs every job not yet done.
TEST_P(PageScheduleRun, GivesTheJobsBackInOrder) {
  const ScheduleCase& c = GetParam();
  const std::thread::id caller = std::this_thread::get_id();
  const int in_hand = 4 * c.threads;
  PageSchedule<Job> schedule(c.threads, run, in_hand);
  std::vector<Job> taken;
  int next = 0;
  while (next < 20 || !schedule.empty()) {
    if (next < 20 && !schedule.full()) {
      schedule.give(Job(next, holds(c.in_turn_only, next), holds(c.short_of_memory, next)));
      ++next;
    } else {
      taken.push_back(schedule.take());
    }
  }
  ASSERT_EQ(taken.size(), 20U);
  const bool ahead = c.threads >= 2;
  const int first_short = c.short_of_memory.empty() ? 20 : c.short_of_memory.front();
  const std::vector<Turn> once_ahead{Turn::ahead};
  const std::vector<Turn> once_in_turn{Turn::in_turn};
  const std::vector<Turn> twice{Turn::ahead, Turn::in_turn};
  for (int i = 0; i < 20; ++i) {
    const Job& job = taken[static_cast<std::size_t>(i)];
    SCOPED_TRACE("job " + std::to_string(i));
    EXPECT_EQ(job.index, i);
    EXPECT_FALSE(job.again);
    if (!ahead || job.only_in_turn || i >= first_short + in_hand) {
      EXPECT_EQ(job.runs, once_in_turn);
    } else if (job.short_of_memory_ahead && i == first_short) {
      EXPECT_EQ(job.runs, twice);
    } else if (i < first_short) {
      EXPECT_EQ(job.runs, once_ahead);
    } else {
      EXPECT_TRUE(job.runs == once_ahead || job.runs == once_in_turn || job.runs == twice);
      if (job.short_of_memory_ahead) {
        EXPECT_EQ(job.runs.back(), Turn::in_turn);
      }
    }
    EXPECT_EQ(job.thread == caller, job.runs.back() == Turn::in_turn);
  }
  EXPECT_EQ(schedule.threads(), ahead && first_short == 20 ? c.threads : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, PageScheduleRun,
    ::testing::Values(ScheduleCase{"OneThread", 1, {}, {}}, ScheduleCase{"TwoThreads", 2, {}, {}},
                      ScheduleCase{"EightThreads", 8, {}, {}},
                      ScheduleCase{"PagesInPlace", 4, {0, 7, 8, 19}, {}},
                      ScheduleCase{"ShortOfMemoryOnTwoThreads", 2, {}, {5}},
                      ScheduleCase{"ShortOfMemoryOnEightThreads", 8, {}, {3, 4, 12}},
                      ScheduleCase{"ShortOfMemoryAlone", 1, {}, {3}}),
    [](const testing::TestParamInfo<ScheduleCase>& info) { return std::string(info.param.name); });

// A job of its turn is run only once every job before it is taken back,
// and the pages after it go on ahead meanwhile.
TEST(PageSchedule, AJobOfItsTurnWaitsForThoseBeforeIt) {
  std::vector<int> order;
  PageSchedule<Job> schedule(
      2, [&](Job& job, Turn turn) { if (turn == Turn::in_turn) order.push_back(job.index); }, 8);
  schedule.give(Job(0));
  schedule.give(Job(1, true));
  schedule.give(Job(2));
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(schedule.take().index, 0);
  EXPECT_TRUE(order.empty());
  const Job in_turn = schedule.take();
  EXPECT_EQ(in_turn.index, 1);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(schedule.take().index, 2);
}

// The bound of the jobs in hand: as many as asked with threads, one without.
TEST(PageSchedule, HoldsAsManyJobsAsItsBound) {
  for (const int threads : {0, 1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    PageSchedule<Job> schedule(threads, run, 6);
    const int bound = threads >= 2 ? 6 : 1;
    for (int i = 0; i < bound; ++i) {
      EXPECT_FALSE(schedule.full());
      schedule.give(Job(i));
    }
    EXPECT_TRUE(schedule.full());
    EXPECT_EQ(schedule.take().index, 0);
    EXPECT_FALSE(schedule.full());
  }
}

// A schedule dropped with jobs in hand ends its threads without waiting for
// the jobs no thread has started.
TEST(PageSchedule, DroppedWithJobsInHandEnds) {
  std::atomic<int> ran = 0;
  {
    PageSchedule<Job> schedule(
        2,
        [&](Job&, Turn) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++ran;
        },
        64);
    for (int i = 0; i < 64; ++i) schedule.give(Job(i));
  }
  EXPECT_LT(ran, 64);
}

}  // namespace
