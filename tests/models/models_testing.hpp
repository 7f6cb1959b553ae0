// Helpers for the counter store's tests: running a coroutine to completion on
// an io_context, the counter commands in either way of reaching Redis, and a
// scripted RESP peer for the faults a real server can't produce. They run on
// the test's own io_context, on the test's thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "models/cache.hpp"
#include "models/dial.hpp"
#include "models/pipeline.hpp"
#include "models/redis_pool.hpp"
#include "models/resp.hpp"

namespace models_testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
inline constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// Runs `task` on `ctx` (and whatever else is queued there) until it finishes.
template <class T>
T RunAwaitable(net::io_context& ctx, net::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool finished = false;
    net::co_spawn(
        ctx,
        [&result, task = std::move(task)]() mutable -> net::awaitable<void> { result.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) {
            failure = e;
            finished = true;
        });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(20));
    }
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::runtime_error("coroutine did not finish in time");
    return std::move(*result);
}

// The two ways of reaching Redis: a pooled connection per command, or the
// thread's pipelined connection.
enum class Mode { kPool, kPipelined };

inline std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::kPool ? "Pool" : "Pipelined";
}
inline void PrintTo(Mode mode, std::ostream* out) { *out << (mode == Mode::kPool ? "pool" : "pipelined"); }

// The pool's dial routine over fixed texts; AUTH is sent when the password
// is not empty, as the service decides it.
inline models::RedisPool::DialRoutine DialRoutineFor(std::string address, std::string password = "",
                                                    std::string db = "0",
                                                    std::shared_ptr<const models::TlsContext> tls = nullptr) {
    auto target = std::make_shared<models::DialTarget>(
        models::DialTarget{std::move(address), std::move(password), std::move(db), "", std::move(tls), {}, false});
    return [target](const models::DialLimits& limits) {
        return models::Dial(*target, !target->password.empty(), limits);
    };
}

// A counter command's result as one text to compare: "value 5", or the
// error's text.
inline std::string OutcomeText(const base::Result<std::int64_t>& result) {
    return result.ok() ? "value " + std::to_string(result.value()) : result.error().text;
}

// Time-outs short enough for a test to wait out: a stalled peer fails a call
// in a fraction of a second, as it fails it after 3 s in the service.
inline constexpr models::DialLimits kShortDeadlines{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};

// What a Counter's client is built with beyond its mode.
struct CounterOptions {
    models::DialLimits dial{};
    bool idle_check = false;
    std::shared_ptr<const models::TlsContext> tls = nullptr;  // TLS over every connection when set
};

// The counter commands as the service sends them in either mode, over the
// same dial routine, through the client interface.
class Counter {
public:
    explicit Counter(Mode mode, std::string address, std::string password = "", std::string db = "0",
                     CounterOptions options = {}) {
        models::RedisPool::DialRoutine dial =
            DialRoutineFor(std::move(address), std::move(password), std::move(db), options.tls);
        if (mode == Mode::kPipelined) {
            models::PipelineLimits limits;
            limits.dial = options.dial;
            limits.idle_check = options.idle_check;
            client_ = std::make_unique<models::RedisPipeline>(std::move(dial), &std::chrono::steady_clock::now, limits);
        } else {
            models::RedisPoolLimits limits;
            limits.dial = options.dial;
            limits.idle_check = options.idle_check;
            auto pool = std::make_unique<models::RedisPool>(std::move(dial), &std::chrono::steady_clock::now, limits);
            pool_ = pool.get();
            client_ = std::move(pool);
        }
    }
    net::awaitable<base::Result<std::int64_t>> Run(std::string_view command, std::string_view key) {
        return models::RunCounterCommand(*client_, command, key);
    }
    models::ClientFigures figures() const { return client_->figures(); }
    models::RedisClient& client() { return *client_; }
    int open() const { return figures().open; }
    std::size_t idle() const { return figures().idle; }
    // Null in pipelined mode.
    models::RedisPool* pool() const { return pool_; }

private:
    std::unique_ptr<models::RedisClient> client_;
    models::RedisPool* pool_ = nullptr;
};

// A TCP peer on a free loopback port that reads RESP commands and answers
// each as the test's responder says.
class FakePeer {
public:
    enum class Then {
        kKeepOpen,  // send the bytes and wait for the next command
        kClose,     // send the bytes, then close the connection
        kReset,     // send the bytes, then abort the connection (RST)
        kSilent,    // send nothing, keep reading
    };
    struct Answer {
        std::string bytes;
        Then then = Then::kKeepOpen;
    };
    using Responder = std::function<Answer(const std::vector<std::string>& command)>;

    FakePeer(net::io_context& ctx, Responder responder) : state_(std::make_shared<State>(ctx, std::move(responder))) {
        net::co_spawn(ctx, acceptLoop(state_), [](std::exception_ptr) {});
    }
    ~FakePeer() {
        boost::system::error_code ignored;
        state_->acceptor.close(ignored);
    }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()); }
    // Raw bytes sent by each accepted connection, in order of acceptance.
    const std::vector<std::string>& received() const { return state_->received; }
    // The client-side endpoint ("127.0.0.1:P") of each accepted connection.
    const std::vector<std::string>& clients() const { return state_->clients; }
    // The same bytes as received(), split as each read returned them.
    const std::vector<std::vector<std::string>>& reads() const { return state_->reads; }

private:
    struct State {
        State(net::io_context& ctx, Responder r)
            : acceptor(ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), responder(std::move(r)) {}
        tcp::acceptor acceptor;
        Responder responder;
        std::vector<std::string> received;
        std::vector<std::vector<std::string>> reads;
        std::vector<std::string> clients;
    };

    static net::awaitable<void> acceptLoop(std::shared_ptr<State> state) {
        for (;;) {
            auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
            if (ec) co_return;
            boost::system::error_code endpoint_ec;
            const tcp::endpoint client = socket.remote_endpoint(endpoint_ec);
            state->clients.push_back(client.address().to_string() + ":" + std::to_string(client.port()));
            state->received.emplace_back();
            state->reads.emplace_back();
            const auto executor = co_await net::this_coro::executor;
            net::co_spawn(executor, serve(state, std::move(socket), state->received.size() - 1),
                          [](std::exception_ptr) {});
        }
    }

    static net::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket, std::size_t index) {
        models::ReplyParser parser;
        parser.Reset();
        std::string pending;
        char chunk[4096];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), kUseTuple);
            if (ec) co_return;
            state->received[index].append(chunk, n);
            state->reads[index].emplace_back(chunk, n);
            pending.append(chunk, n);
            for (;;) {
                const auto progress = parser.Feed(pending);
                pending.erase(0, progress.consumed);
                if (progress.status != models::ReplyParser::Status::kDone) break;
                std::vector<std::string> command;
                for (const models::Reply& part : parser.reply().elements) command.push_back(part.text);
                parser.Reset();
                const Answer answer = state->responder(command);
                if (answer.then == Then::kSilent) continue;
                if (!answer.bytes.empty()) co_await net::async_write(socket, net::buffer(answer.bytes), kUseTuple);
                boost::system::error_code ignored;
                if (answer.then == Then::kReset) {
                    socket.set_option(net::socket_base::linger(true, 0), ignored);
                    socket.close(ignored);
                    co_return;
                }
                if (answer.then == Then::kClose) {
                    socket.shutdown(tcp::socket::shutdown_both, ignored);
                    socket.close(ignored);
                    co_return;
                }
            }
        }
    }

    std::shared_ptr<State> state_;
};

// Answers AUTH and SELECT with +OK and everything else with `reply`.
inline FakePeer::Responder AfterHandshake(FakePeer::Answer reply) {
    return [reply](const std::vector<std::string>& command) {
        if (!command.empty() && (command[0] == "AUTH" || command[0] == "SELECT")) return FakePeer::Answer{"+OK\r\n"};
        return reply;
    };
}

// A FakePeer on a thread of its own, for tests whose own thread blocks (in an
// HTTP client talking to the service binary, say).
class PeerThread {
public:
    explicit PeerThread(FakePeer::Responder responder)
        : peer_(ctx_, std::move(responder)),
          address_(peer_.address()),
          work_(net::make_work_guard(ctx_)),
          thread_([this] { ctx_.run(); }) {}
    ~PeerThread() { Stop(); }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    const std::string& address() const { return address_; }
    // After this the peer answers nothing more and received() may be read.
    void Stop() {
        if (!thread_.joinable()) return;
        work_.reset();
        ctx_.stop();
        thread_.join();
    }
    const std::vector<std::string>& received() const { return peer_.received(); }

private:
    net::io_context ctx_;
    FakePeer peer_;
    std::string address_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace models_testing
