// The run-time borrow flag of every bound object, and its scoped guards.
//
// The flag is 0 when free, n > 0 while n shared borrows hold it, and -1 while one exclusive
// borrow holds it. Every method takes the borrow it needs through a guard, so the flag is
// restored on every path out of the call: return, Python error or stop. With the interpreter
// lock held for the whole call, only re-entrant calls (Python code run by a conversion calling
// back into the same object) can find the flag taken.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "binding/stop.hpp"

namespace korvo_python {

class BorrowFlag {
 public:
  bool is_free() const noexcept { return state_ == 0; }

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;

  Py_ssize_t state_ = 0;
};

// Holds a shared borrow; fails with RuntimeError "Already mutably borrowed".
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (flag.state_ == -1) [[unlikely]] {
      raise(PyExc_RuntimeError, "Already mutably borrowed");
    }
    ++flag.state_;
  }
  SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (flag_ != nullptr) --flag_->state_;
  }

 private:
  BorrowFlag* flag_;
};

// Holds the exclusive borrow; fails with RuntimeError "Already borrowed".
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (flag.state_ != 0) [[unlikely]] {
      raise(PyExc_RuntimeError, "Already borrowed");
    }
    flag.state_ = -1;
  }
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->state_ = 0;
  }

 private:
  BorrowFlag* flag_;
};

}  // namespace korvo_python
