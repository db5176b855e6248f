/*
 * Runs the store's sweep on a background thread, first after one full interval, until destruction.
 */
#include "server/sweeper.hpp"

#include <utility>

namespace vesk::server {

Sweeper::Sweeper(SecretStore& store, std::chrono::milliseconds interval, Report report)
    : store_(store), interval_(interval), report_(std::move(report)), thread_([this] { loop(); }) {}

Sweeper::~Sweeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Sweeper::loop() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Unlocked while sweeping, so the destructor can set stopping_ meanwhile; the next wait_for()
    // sees it at once.
    lock.unlock();
    report_(store_.sweep());
    lock.lock();
  }
}

}  // namespace vesk::server
