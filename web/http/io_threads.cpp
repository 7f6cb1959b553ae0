/*
 * Sizes a set of io_contexts, deals accepted connections out over them in turn and runs each on
 * one thread until a single stop ends them all. The constructor makes every context but the main
 * one; Run starts a thread for each, drives the main context on the calling thread and joins the
 * others after StopAll.
 */
#include "web/http/io_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace web {

namespace net = boost::asio;

unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

IoThreads::IoThreads(unsigned count) {
    if (count == 0) count = UsableCores();
    for (unsigned i = 1; i < count; ++i) {
        workers_.push_back(std::make_unique<net::io_context>(1));
        // Without the guard, run() on a context that has no connection yet would return at once
        // and its thread would end.
        worker_guards_.push_back(net::make_work_guard(*workers_.back()));
        // Making a socket brings up the context's reactor (its epoll and
        // event descriptors) now, rather than with the first accepted
        // connection, when descriptors may have run out.
        net::ip::tcp::socket warm_up(*workers_.back());
    }
}

net::io_context& IoThreads::Next() {
    // With three workers the index goes 0, 1, 2, 3, 0, where 0 is the main context. The counter is
    // unsynchronised, so calls must not overlap.
    const std::size_t index = next_++ % (workers_.size() + 1);
    return index == 0 ? main_ : *workers_[index - 1];
}

void IoThreads::Run() {
    std::vector<std::thread> threads;
    threads.reserve(workers_.size());
    for (const auto& worker : workers_) threads.emplace_back([context = worker.get()] { context->run(); });
    main_.run();
    // Worker guards outlive a main loop that ends by itself, so without this stop the joins below
    // would wait forever.
    StopAll();
    for (std::thread& thread : threads) thread.join();
}

void IoThreads::StopAll() {
    main_.stop();
    for (const auto& worker : workers_) worker->stop();
}

void IoThreads::PostToEach(const std::function<void()>& task) {
    net::post(main_, task);
    for (const auto& worker : workers_) net::post(*worker, task);
}

}  // namespace web
