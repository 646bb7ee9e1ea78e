// The bounded worker pool: its bound on threads and queue, the failures it hands back, its
// stop, and tasks that queue tasks on their own pool.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using namespace std::chrono_literals;

// Tasks wait here until the test lets them go.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `holds` until it does, for ten seconds at most.
bool eventually(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

std::vector<std::string> texts(const std::vector<std::exception_ptr>& failures) {
  std::vector<std::string> out;
  for (const auto& f : failures) out.push_back(failure_text(f));
  return out;
}

// Counts the tasks that ran to their end and the most that ran at once.
struct Runs {
  std::atomic<int> done{0};
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::atomic<long> waiting{0};  // tasks that reached the gate

  void enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() {
    --now;
    ++done;
  }
};

// One task per letter: '.' runs briefly, 'b' waits until the gate opens, 'x' throws
// std::runtime_error("task <its index>"), '?' throws a value that is no std::exception.
std::function<void()> task_of(char kind, int index, Runs& runs, Gate& gate) {
  return [kind, index, &runs, &gate] {
    runs.enter();
    switch (kind) {
      case 'b':
        ++runs.waiting;
        gate.pass();
        break;
      case 'x':
        runs.leave();
        throw std::runtime_error("task " + std::to_string(index));
      case '?':
        runs.leave();
        throw 42;
      default:
        std::this_thread::sleep_for(1ms);
    }
    runs.leave();
  };
}

TEST(WorkerPool, TableOfTaskMixes) {
  using F = WorkerPool::OnFailure;
  struct Case {
    const char* name;
    std::size_t workers;
    F on_failure;
    std::string tasks;
    bool stop_while_queued;        // stop() once every task is submitted, before the gate opens
    int ran;                       // tasks that ran to their end (throwing ones included)
    std::vector<std::string> failures;  // as wait() hands them back
    bool takes_more;               // a task submitted after wait() is accepted and runs
  };
  const Case cases[] = {
      {"wait with nothing submitted", 4, F::Continue, "", false, 0, {}, true},
      {"more tasks than workers", 3, F::Continue, std::string(40, '.'), false, 40, {}, true},
      {"one worker, a queue ten deep", 1, F::Continue, "b" + std::string(9, '.'), false, 10, {}, true},
      {"failures in order, the others run on", 1, F::Continue, "b.x.?.x", false, 7,
       {"task 2", "unknown failure", "task 6"}, true},
      {"failures of tasks side by side", 4, F::Continue, "xxxx", false, 4, {"task 0", "task 1", "task 2", "task 3"},
       true},
      {"the first failure drops what is queued, the running task finishes", 2, F::Stop, "bx....", false, 2,
       {"task 1"}, false},
      {"the first failure of one worker", 1, F::Stop, "x....", false, 1, {"task 0"}, false},
      {"no failure, nothing stops", 2, F::Stop, "b.....", false, 6, {}, true},
      {"stop while tasks are queued", 1, F::Continue, "b....", true, 1, {}, false},
      {"stop before a queued failure runs", 1, F::Stop, "bx..", true, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs;
    Gate gate;
    // The queue takes every task of the case: the submits here never wait.
    WorkerPool pool({c.workers, std::max<std::size_t>(c.tasks.size(), 1), c.on_failure, "test"});
    for (std::size_t i = 0; i < c.tasks.size(); ++i) pool.submit(task_of(c.tasks[i], static_cast<int>(i), runs, gate));
    // The waiting tasks hold their workers while the pool stops: they are running then.
    const auto waiting = std::count(c.tasks.begin(), c.tasks.end(), 'b');
    EXPECT_TRUE(eventually([&] { return runs.waiting == waiting; })) << "a waiting task never started";
    if (c.stop_while_queued) pool.stop();
    if (c.on_failure == F::Stop && !c.failures.empty()) {
      EXPECT_TRUE(eventually([&] { return pool.stopped(); })) << "a failure did not stop the pool";
    }
    gate.open();
    auto failures = texts(pool.wait());
    // Failures of tasks running side by side come in the order they happened.
    if (c.workers > 1 && c.on_failure == F::Continue) std::sort(failures.begin(), failures.end());
    EXPECT_EQ(runs.done, c.ran) << "wait() returned before every running task finished, or a dropped task ran";
    EXPECT_EQ(failures, c.failures);
    EXPECT_LE(runs.most, static_cast<int>(c.workers));
    if (c.tasks.size() > c.workers && c.workers > 1 && c.tasks.find_first_not_of('.') == std::string::npos) {
      EXPECT_GT(runs.most, 1) << "the workers never ran side by side";
    }

    std::atomic<bool> later{false};
    EXPECT_EQ(pool.submit([&] { later = true; }), c.takes_more);
    EXPECT_TRUE(pool.wait().empty()) << "failures are handed back once";
    EXPECT_EQ(later.load(), c.takes_more);
  }
}

TEST(WorkerPool, SubmitFromOutsideWaitsForRoomUntilATaskIsTakenOrThePoolStops) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the pool stops" : "a task is taken");
    Runs runs;
    Gate gate;
    std::atomic<bool> started{false};
    WorkerPool pool({1, 1, WorkerPool::OnFailure::Continue, "test"});
    pool.submit([&] {
      started = true;
      gate.pass();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    pool.submit(task_of('.', 1, runs, gate));  // fills the queue

    std::atomic<int> answer{-1};  // -1: submit() has not returned yet
    std::thread submitter([&] { answer = pool.submit(task_of('.', 2, runs, gate)) ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answer, -1) << "submit() did not wait for room in a full queue";
    if (stop) pool.stop();
    gate.open();
    submitter.join();
    EXPECT_EQ(answer, stop ? 0 : 1);
    EXPECT_TRUE(pool.wait().empty());
    EXPECT_EQ(runs.done, stop ? 0 : 2);
  }
}

TEST(WorkerPool, TasksThatQueueTasksOnTheirOwnPoolNeverWaitForRoom) {
  // Two workers, a queue of one: every worker is soon inside a task that submits more.
  std::atomic<int> inner{0};
  std::atomic<int> off_pool{0};
  const auto me = std::this_thread::get_id();
  WorkerPool pool({2, 1, WorkerPool::OnFailure::Continue, "test"});
  for (int outer = 0; outer < 10; ++outer)
    pool.submit([&] {
      for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(pool.submit([&] {
          if (std::this_thread::get_id() == me) ++off_pool;
          std::this_thread::sleep_for(100us);
          ++inner;
        }));
    });
  EXPECT_TRUE(pool.wait().empty());
  EXPECT_EQ(inner, 200) << "wait() returned before the tasks queued by tasks";
  EXPECT_EQ(off_pool, 0);
}

TEST(WorkerPool, ATaskRunByItsSubmitterFailsAsAQueuedOneWould) {
  // One worker, a queue of one: the first inner task fills the queue, the second one is run
  // by the outer task itself and throws, which stops the pool.
  std::atomic<bool> dropped_ran{false};
  std::atomic<bool> outer_went_on{false};
  std::atomic<bool> refused{false};
  WorkerPool pool({1, 1, WorkerPool::OnFailure::Stop, "test"});
  pool.submit([&] {
    pool.submit([&] { dropped_ran = true; });
    EXPECT_TRUE(pool.submit([] { throw std::runtime_error("inline failure"); }));
    outer_went_on = true;  // the failure did not reach the submitting task
    refused = !pool.submit([&] { dropped_ran = true; });
  });
  EXPECT_EQ(texts(pool.wait()), std::vector<std::string>{"inline failure"});
  EXPECT_TRUE(outer_went_on);
  EXPECT_TRUE(refused) << "a stopped pool took a task";
  EXPECT_FALSE(dropped_ran) << "a task queued before the failure ran after it";
}

TEST(WorkerPool, WaitFromOneOfItsOwnTasksIsThatTasksFailure) {
  WorkerPool pool({2, 0, WorkerPool::OnFailure::Continue, "test"});
  pool.submit([&] { pool.wait(); });
  EXPECT_EQ(texts(pool.wait()), std::vector<std::string>{"a task of a worker pool waited for its own pool"});
}

TEST(WorkerPool, TheDestructorDropsWhatIsQueuedAndJoinsWhatRuns) {
  Runs runs;
  Gate gate;
  std::atomic<bool> started{false};
  std::thread opener;
  {
    WorkerPool pool({1, 8, WorkerPool::OnFailure::Continue, "test"});
    pool.submit([&] {
      started = true;
      gate.pass();
      std::this_thread::sleep_for(20ms);
      runs.leave();
    });
    for (int i = 0; i < 5; ++i) pool.submit(task_of('.', i, runs, gate));
    EXPECT_TRUE(eventually([&] { return started.load(); }));
    opener = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      gate.open();
    });
  }
  EXPECT_EQ(runs.done, 1) << "the running task was not waited for, or a queued one ran";
  opener.join();
}

}  // namespace
}  // namespace zarvo
