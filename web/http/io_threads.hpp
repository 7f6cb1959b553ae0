// The I/O threads: one io_context per thread, each run by exactly one
// thread. An accepted connection lives on one context for good, so its
// coroutine needs no strand and its completions never hop threads. Built and
// run from the thread that serves; Next is the accept loop's alone, StopAll is
// safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace web {

// The cores this process may run on: a CPU affinity set (taskset, a
// container's cpuset) counts, where the machine's total would oversubscribe.
unsigned UsableCores();

class IoThreads {
public:
    // `count` threads, 0 meaning one per usable core. Throws
    // boost::system::system_error when a context's reactor cannot get its
    // descriptors.
    explicit IoThreads(unsigned count);
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // The context of the thread that calls Run: the listener and the stop
    // sequence live here.
    boost::asio::io_context& main() { return main_; }
    // The context the next accepted connection lives on, round robin.
    boost::asio::io_context& Next();
    // Runs every context, the main one on the calling thread, until StopAll;
    // returns once every thread has ended.
    void Run();
    void StopAll();
    // Runs `task` once on each thread (the main one included), posted.
    void PostToEach(const std::function<void()>& task);

private:
    // The other threads' contexts are declared first so that they are
    // destroyed last: a pending accept on the main context holds a socket
    // made for one of them. The hint tells Asio that one thread runs each
    // context; it still locks, because other threads post to it (the stop
    // sequence, pooled Redis connections).
    std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> worker_guards_;
    boost::asio::io_context main_{1};
    std::size_t next_ = 0;
};

}  // namespace web
