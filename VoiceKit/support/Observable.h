#pragma once

#include <boost/signals2/signal.hpp>
#include <functional>
#include <utility>

namespace qv {

// An RAII registration: dropping it disconnects the observer.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(boost::signals2::connection c) : connection_(std::move(c)) {}
  void cancel() { connection_.disconnect(); }
  bool active() const { return connection_.connected(); }

 private:
  boost::signals2::scoped_connection connection_;
};

// A value that tells its observers about every assignment, also one that
// keeps the same value. Main thread only; observers run synchronously, in the
// order they subscribed, and may subscribe or unsubscribe while being called.
template <class T>
class Observable {
 public:
  Observable() = default;
  explicit Observable(T initial) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T value) {
    value_ = std::move(value);
    signal_(value_);
  }
  Observable& operator=(T value) {
    set(std::move(value));
    return *this;
  }
  // Changes the value in place, then notifies once.
  template <class F>
  void modify(F&& change) {
    std::forward<F>(change)(value_);
    signal_(value_);
  }

  Subscription subscribe(std::function<void(const T&)> observer) const {
    return Subscription(signal_.connect(std::move(observer)));
  }

 private:
  T value_{};
  mutable boost::signals2::signal<void(const T&)> signal_;
};

}  // namespace qv
