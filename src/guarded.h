#pragma once
// A value behind a mutex of its own. A holder that leaves by an exception poisons the lock;
// poisoning is final: the next locker aborts the process with the lock's message, since the
// value may be half-changed.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

namespace tolvrane {

[[noreturn]] inline void lock_poisoned(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T{}, const char* poison_message = "state lock poisoned")
      : value_(std::move(value)), poison_message_(poison_message) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_at_entry_;
  };

  // Blocks until the lock is free; aborts when a previous holder poisoned it.
  Guard lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      lock_poisoned(poison_message_);
    }
    return Guard(this);
  }

  // A copy taken under the lock.
  T get() {
    auto guard = lock();
    return *guard;
  }

  void set(T value) {
    auto guard = lock();
    *guard = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_;
  const char* poison_message_;
  bool poisoned_ = false;
};

}  // namespace tolvrane
