/*
 * Hands every caller the executor of one heap-allocated io_context, run by a single detached
 * thread.
 */
#include "models/idle_timer.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace models {
namespace {

struct IdleTimers {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    // Declared last because members initialise in order: the work guard must exist before run()
    // starts, or run() could return at once.
    std::thread thread{[this] { context.run(); }};
};

}  // namespace

boost::asio::any_io_executor IdleTimerExecutor() {
    static IdleTimers* const timers = [] {
        auto* made = new IdleTimers;
        made->thread.detach();
        return made;
    }();
    return timers->context.get_executor();
}

}  // namespace models
