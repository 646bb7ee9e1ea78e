// A bounded pool of worker threads: the one way the agent runs work side by side (the
// documents listings of a pass, the downloads, the uploads).
//
// Threads: at most `workers`, started as work arrives (a pool that is never given a task
// starts none) and joined by the destructor; no thread outlives the pool.
//
// Queue: tasks wait in first-in first-out order, at most `queue_bound` of them. submit()
// from outside the pool waits while the queue is full. submit() from one of the pool's own
// tasks never waits: a task that waited for room on its own pool could wait for ever, every
// worker doing the same. When the queue is full it runs the new task itself, at once, with
// the same failure handling as a queued task.
//
// Failures: whatever a task throws is caught by the pool and handed back by wait(), in the
// order the failures happened; it never reaches another task or the submitter. With
// OnFailure::Stop the first failure also stops the pool (see stop()).
//
// Stopping: stop() drops the queued tasks unrun and makes submit() refuse new ones; tasks
// already running finish. The destructor stops the pool and joins its threads; failures not
// taken by wait() are dropped with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {

class WorkerPool {
 public:
  enum class OnFailure {
    Continue,  // the other tasks run on; every failure is handed back
    Stop,      // the first failure stops the pool
  };

  struct Options {
    std::size_t workers = 1;      // at most this many threads (0 counts as 1)
    std::size_t queue_bound = 0;  // queued tasks at most (0: twice the workers)
    OnFailure on_failure = OnFailure::Continue;
    std::string thread_name;      // the workers' name for debuggers and process listings
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` (or, from a task of this pool with the queue full, runs it); any thread.
  // False when the pool is stopped, also when it stops while the caller waits for room: the
  // task is then neither queued nor run. Throws std::system_error when no worker thread can
  // be started at all (the task is not queued).
  bool submit(std::function<void()> task);

  // Waits until no task is queued or running, then hands back the failures that happened
  // since the last wait(), first one first. Throws std::logic_error when called from a task
  // of this pool, which would wait for itself.
  std::vector<std::exception_ptr> wait();

  // Drops the queued tasks and refuses new ones from now on; returns without waiting for
  // the running ones. Any thread, tasks of this pool included.
  void stop();
  // True once the pool stopped, by stop() or by a failure under OnFailure::Stop.
  bool stopped() const;

 private:
  void work();
  void run(std::function<void()>& task);
  std::deque<std::function<void()>> stop_locked();

  const std::size_t workers_;
  const std::size_t queue_bound_;
  const OnFailure on_failure_;
  const std::string thread_name_;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;  // a task was queued, or the workers leave
  std::condition_variable room_cv_;  // the queue has room, or the pool stopped
  std::condition_variable done_cv_;  // nothing is queued or running
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::exception_ptr> failures_;
  std::size_t idle_ = 0;     // workers waiting for a task
  std::size_t running_ = 0;  // tasks taken from the queue and not finished
  bool stopped_ = false;
  bool leaving_ = false;     // the destructor runs: workers return once the queue is empty
};

// The text of a failure for a log line: what() of a std::exception, else "unknown failure".
std::string failure_text(const std::exception_ptr& failure);

}  // namespace zarvo
