// The one way the project includes Asio: <utility> first, because Boost 1.74's
// awaitable.hpp uses std::exchange without including it.
#pragma once
#include <utility>
#include <boost/asio.hpp>

namespace tw {
namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
}  // namespace tw
