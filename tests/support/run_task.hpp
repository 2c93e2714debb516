// Runs one task to its end on an I/O context of its own, rethrowing what it threw.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "core/asio.hpp"

namespace tw::support {

template <class T>
T RunTask(Task<T> t) {
  std::optional<T> out;
  asio::io_context ioc;
  asio::co_spawn(ioc, std::move(t), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  ioc.run();
  return std::move(*out);
}

inline void RunTask(Task<void> t) {
  asio::io_context ioc;
  asio::co_spawn(ioc, std::move(t), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}

}  // namespace tw::support
