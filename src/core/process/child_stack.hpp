// What a child that shares the agent's memory needs around its clone
// (CLONE_VM | CLONE_VFORK): a stack of its own, and every signal blocked in
// the calling thread so that none runs one of the agent's handlers in the
// child before the child has put them back to their defaults.
#pragma once

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qorin::core {

// A mapping for the child's stack, with an inaccessible page below it so
// that an overflow faults instead of writing into the agent's memory.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  static constexpr std::size_t kGuard = 4096;

  ChildStack() {
    void* base = ::mmap(nullptr, kSize + kGuard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    if (::mprotect(base, kGuard, PROT_NONE) != 0) {
      ::munmap(base, kSize + kGuard);
      return;
    }
    base_ = static_cast<char*>(base);
  }
  ~ChildStack() {
    if (base_ == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
    // The child ended without unwinding its frames: their poisoned guards
    // would otherwise stay on whatever is mapped here next.
    __asan_unpoison_memory_region(base_ + kGuard, kSize);
#endif
    ::munmap(base_, kSize + kGuard);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  bool valid() const { return base_ != nullptr; }
  void* top() const { return base_ + kSize + kGuard; }

 private:
  char* base_ = nullptr;
};

// The calling thread's signal mask with every signal blocked, put back when
// the scope ends.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace qorin::core
