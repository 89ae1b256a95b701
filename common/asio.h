#pragma once
// One spelling of Asio for the whole tree.
#include <boost/asio.hpp>

namespace asio = boost::asio;

namespace kelvo {
template <class T>
using awaitable = asio::awaitable<T>;
}
