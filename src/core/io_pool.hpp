// One io_context per core, each run by its own thread. A connection lives on one
// context for its whole life, so its handlers never need a strand.
#pragma once
#include <memory>
#include <thread>
#include <vector>

#include "core/asio.hpp"

namespace tw {

class IoPool {
 public:
  explicit IoPool(unsigned n) {
    if (n == 0) n = 1;
    for (unsigned i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t size() const { return contexts_.size(); }
  asio::io_context& context(std::size_t i) { return *contexts_[i % contexts_.size()]; }
  // Round robin over the contexts.
  asio::io_context& next() { return context(next_++); }

  // Runs every context: one on the calling thread, the others on new threads.
  void Run() {
    std::vector<std::thread> threads;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (auto& c : contexts_) work.emplace_back(c->get_executor());
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([c = contexts_[i].get()] { c->run(); });
    contexts_[0]->run();
    for (auto& t : threads) t.join();
  }

  // Makes Run return once each context finishes the handler it is running.
  void Stop() {
    for (auto& c : contexts_) c->stop();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::size_t next_ = 0;
};

}  // namespace tw
