// A thread that deletes expired and used-up secrets from the store at a
// fixed interval, so that a secret nobody opens does not outlive its
// lifetime on disk, and ends leases that have run out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "server/store/store.hpp"

namespace vesk::server {

class Sweeper {
 public:
  // Reports each sweep's outcome on the sweeper's thread: what it deleted,
  // or why it failed (then it is tried again at the next interval).
  using Report = std::function<void(const StoreResult<Swept>&)>;

  // Starts sweeping `store` every `interval`. `store` must outlive the
  // sweeper.
  Sweeper(SecretStore& store, std::chrono::milliseconds interval, Report report);
  // Stops the thread, waiting for a sweep under way to finish.
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

 private:
  void loop();

  SecretStore& store_;
  std::chrono::milliseconds interval_;
  Report report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts after everything it uses
};

}  // namespace vesk::server
