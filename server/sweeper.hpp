// A thread that deletes expired secrets from the store at a fixed interval,
// so that a secret nobody opens does not outlive its lifetime on disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "server/secret_store.hpp"
#include "server/time_text.hpp"

namespace vesk::server {

class Sweeper {
 public:
  // Starts sweeping `store` every `interval`, reading the time from `clock`.
  // A failed sweep is passed to `report` (called on the sweeper's thread)
  // and tried again at the next interval. `store` must outlive the sweeper.
  Sweeper(SecretStore& store, std::chrono::milliseconds interval, Clock clock,
          std::function<void(std::string_view)> report);
  // Stops the thread, waiting for a sweep under way to finish.
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

 private:
  void loop();

  SecretStore& store_;
  std::chrono::milliseconds interval_;
  Clock clock_;
  std::function<void(std::string_view)> report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts after everything it uses
};

}  // namespace vesk::server
