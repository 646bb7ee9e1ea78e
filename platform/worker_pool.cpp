/*
 * Runs tasks on threads that are started on demand, with one mutex guarding the queue, the
 * counters and the failures; it is released while a task runs. submit() queues a task, work()
 * takes it and passes it to run(), which stores what it throws, and wait() hands the stored
 * failures out once nothing is queued or running. Stopping goes through stop_locked(), which needs
 * the mutex held and returns the unrun tasks for the caller to destroy. A thread-local pointer
 * tells the pool's own tasks from outside callers.
 */
#include "platform/worker_pool.h"

#include <stdexcept>
#include <utility>

#include "platform/thread.h"

namespace zarvo {

namespace {

// The pool whose task the calling thread is running; none outside every pool's workers.
thread_local const WorkerPool* current_pool = nullptr;

}  // namespace

// `workers_` must stay declared before `queue_bound_`, which is computed from it: 4 workers and no
// bound give room for 8 tasks.
WorkerPool::WorkerPool(Options options)
    : workers_(options.workers == 0 ? 1 : options.workers),
      queue_bound_(options.queue_bound == 0 ? 2 * workers_ : options.queue_bound),
      on_failure_(options.on_failure),
      thread_name_(std::move(options.thread_name)) {}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = stop_locked();
    leaving_ = true;
  }
  work_cv_.notify_all();
  // Tasks still running may call submit(), but it sees `stopped_` and returns before it touches
  // `threads_`, so this loop needs no lock.
  for (auto& t : threads_) t.join();
}

bool WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (current_pool == this) {
    if (stopped_) return false;
    if (queue_.size() >= queue_bound_) {
      // run() locks the mutex itself to store a failure, so it must be free here. The calling task
      // is still counted in `running_`, which keeps wait() from returning early.
      lock.unlock();
      run(task);
      return true;
    }
  } else {
    room_cv_.wait(lock, [&] { return stopped_ || queue_.size() < queue_bound_; });
    if (stopped_) return false;
  }
  queue_.push_back(std::move(task));
  // A new thread only when the idle workers cannot take every queued task.
  if (queue_.size() > idle_ && threads_.size() < workers_) {
    try {
      // The new thread needs no notification: it checks the queue before it sleeps.
      threads_.emplace_back([this] { work(); });
      return true;
    } catch (...) {
      // With a worker left the task waits for it; without one it would never run.
      if (threads_.empty()) {
        // The lock was held since the push, so the last entry is still this task.
        queue_.pop_back();
        throw;
      }
    }
  }
  work_cv_.notify_one();
  return true;
}

std::vector<std::exception_ptr> WorkerPool::wait() {
  if (current_pool == this) throw std::logic_error("a task of a worker pool waited for its own pool");
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  // Leaves the list empty, so each failure is handed out once.
  return std::exchange(failures_, {});
}

void WorkerPool::stop() {
  // Declared before the lock and so destroyed after it is released: destructors of captured
  // objects may call this pool, which would deadlock on the held mutex.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  dropped = stop_locked();
}

bool WorkerPool::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::deque<std::function<void()>> WorkerPool::stop_locked() {
  stopped_ = true;
  std::deque<std::function<void()>> dropped = std::exchange(queue_, {});
  room_cv_.notify_all();
  // With tasks still running, the last worker to finish sends this signal instead.
  if (running_ == 0) done_cv_.notify_all();
  return dropped;
}

void WorkerPool::run(std::function<void()>& task) {
  std::exception_ptr failed;
  try {
    task();
  } catch (...) {
    failed = std::current_exception();
  }
  // What the task holds goes before the task counts as finished.
  task = nullptr;
  if (!failed) return;
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(failed));
  if (on_failure_ == OnFailure::Stop) dropped = stop_locked();
}

void WorkerPool::work() {
  if (!thread_name_.empty()) set_thread_name(thread_name_);
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_cv_.wait(lock, [&] { return leaving_ || !queue_.empty(); });
    --idle_;
    // The wait also ends for a queued task, so an empty queue here means that the pool is being
    // destroyed.
    if (queue_.empty()) return;  // leaving
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    room_cv_.notify_one();
    lock.unlock();
    run(task);
    lock.lock();
    // run() has stored any failure before the count drops, so wait() cannot miss it.
    if (--running_ == 0 && queue_.empty()) done_cv_.notify_all();
  }
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace zarvo
