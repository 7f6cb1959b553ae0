// Racing one asynchronous operation against a timer from inside a coroutine.
// Both waits have completed when the coroutine resumes (the loser is
// cancelled and awaited), so no handler outlives the race: an object raced
// this way can be handed to another strand or thread right afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace models {

// `operation` is a deferred asynchronous operation. The awaited result is a
// tuple: (completion order, the operation's results..., the timer's error).
template <class Operation>
auto RaceDeadline(Operation operation, boost::asio::steady_timer& timer) {
    return boost::asio::experimental::make_parallel_group(std::move(operation),
                                                          timer.async_wait(boost::asio::deferred))
        .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
}

// True when the timer fired before the operation finished.
inline bool DeadlineWon(const std::array<std::size_t, 2>& order, const boost::system::error_code& timer_ec) {
    return order[0] == 1 && !timer_ec;
}

}  // namespace models
