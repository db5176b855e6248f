// The order in which connections that do nothing useful give way when the
// connection table is full: the one unproductive for longest goes first.
// A connection is unproductive from the moment it waits for a request
// (after it is accepted, or after an answer) until its header block is
// whole; a trickled header keeps the place that its wait began with. A
// connection whose request is being served is not in the order at all, so
// it is never the one closed.
//
// Not locked itself: the server keeps it under its table's lock.
#pragma once

#include <cstddef>
#include <list>
#include <optional>

namespace vesk::server {

template <class T>
class IdleOrder {
 public:
  // A connection's place in the order; empty while it is productive. Its
  // owner keeps it, and must take it out (leave()) before it dies.
  class Place {
   public:
    bool held() const { return at_.has_value(); }

   private:
    friend IdleOrder;
    std::optional<typename std::list<T*>::iterator> at_;
  };

  // `who` is unproductive from now on; one that already is keeps its place.
  void enter(T* who, Place& place) {
    if (!place.at_) place.at_ = order_.insert(order_.end(), who);
  }
  // `who` is productive again, or closed.
  void leave(Place& place) {
    if (!place.at_) return;
    order_.erase(*place.at_);
    place.at_.reset();
  }
  // The one unproductive for longest; nullptr when none is.
  T* oldest() const { return order_.empty() ? nullptr : order_.front(); }
  std::size_t size() const { return order_.size(); }

 private:
  std::list<T*> order_;
};

}  // namespace vesk::server
