#include "base/deadline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = base::DeadlineService::Clock;

// A connected loopback pair whose far end never writes, so a read on the
// near end waits until something cancels it.
struct SilentPair {
    explicit SilentPair(net::io_context& io) : near(io), far(io) {
        net::ip::tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
        near.connect(acceptor.local_endpoint());
        acceptor.accept(far);
    }
    net::ip::tcp::socket near;
    net::ip::tcp::socket far;
};

// Reads on several silent sockets, each watched until its read ends, and
// records when and how each read ended.
struct WatchedReads {
    struct Read {
        std::chrono::milliseconds deadline;
        std::optional<boost::system::error_code> result;
        Clock::duration took{};
        bool expired = false;
    };

    void run(std::vector<std::chrono::milliseconds> deadlines, std::chrono::milliseconds stop_after) {
        net::io_context io;
        base::DeadlineService& service = base::DeadlineService::For(io.get_executor());
        std::vector<std::unique_ptr<SilentPair>> pairs;
        std::vector<std::unique_ptr<base::DeadlineWatch>> watches;
        std::array<char, 16> sink{};
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < deadlines.size(); ++i) {
            reads.push_back(Read{deadlines[i], std::nullopt, {}, false});
            pairs.push_back(std::make_unique<SilentPair>(io));
            watches.push_back(std::make_unique<base::DeadlineWatch>());
            service.Watch(*watches[i], pairs[i]->near, start + deadlines[i]);
            pairs[i]->near.async_read_some(net::buffer(sink), [&, i](const boost::system::error_code& ec, std::size_t) {
                service.Unwatch(*watches[i]);
                reads[i].result = ec;
                reads[i].took = Clock::now() - start;
                reads[i].expired = watches[i]->expired();
            });
        }
        // Whatever is still waiting then ends here, unexpired.
        net::steady_timer stop(io, stop_after);
        stop.async_wait([&](const boost::system::error_code&) {
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if (!reads[i].result) service.Unwatch(*watches[i]);
                boost::system::error_code ignored;
                pairs[i]->near.close(ignored);
            }
            // The service's timer may still wait for a deadline nobody watches.
            io.stop();
        });
        io.run();
        io.restart();
        io.poll();  // the handlers of the reads ended by the close
    }

    std::vector<Read> reads;
};

TEST(DeadlineService, CancelsEachWatchedWaitWhenItsOwnDeadlinePasses) {
    // The long deadline is watched first, so the timer has to be brought
    // forward for the short ones; the 10 s one outlives the run.
    WatchedReads run;
    run.run({10s, 300ms, 100ms}, 1500ms);
    ASSERT_EQ(run.reads.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(run.reads[i].deadline.count());
        ASSERT_TRUE(run.reads[i].result.has_value());
        EXPECT_EQ(*run.reads[i].result, net::error::operation_aborted);
        EXPECT_TRUE(run.reads[i].expired);
        EXPECT_GE(run.reads[i].took, run.reads[i].deadline);
        EXPECT_LT(run.reads[i].took, run.reads[i].deadline + 1s);
    }
    ASSERT_TRUE(run.reads[0].result.has_value());
    EXPECT_FALSE(run.reads[0].expired);  // ended by the close at 1.5 s
    EXPECT_GE(run.reads[0].took, 1500ms);
}

TEST(DeadlineService, AWaitUnwatchedBeforeItsDeadlineIsLeftAlone) {
    net::io_context io;
    base::DeadlineService& service = base::DeadlineService::For(io.get_executor());
    SilentPair pair(io);
    base::DeadlineWatch watch;
    service.Watch(watch, pair.near, Clock::now() + 100ms);
    service.Unwatch(watch);
    std::array<char, 16> sink{};
    std::optional<boost::system::error_code> result;
    pair.near.async_read_some(net::buffer(sink), [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    // Data arrives well after the old deadline; the read must still get it.
    net::steady_timer later(io, 400ms);
    later.async_wait([&](const boost::system::error_code&) { net::write(pair.far, net::buffer("x", 1)); });
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_FALSE(watch.expired());
}

// What a dial watches: a wait that is not a socket's (a lookup's channel), and
// a deadline that already passed when the wait began, which must fire at once
// rather than never.
TEST(DeadlineService, CancelsAnyTargetAndFiresAtOnceForAPassedDeadline) {
    net::io_context io;
    base::DeadlineService& service = base::DeadlineService::For(io.get_executor());
    struct Target {
        int cancels = 0;
        std::optional<Clock::time_point> first;
    } target;
    const auto cancel = [](void* t) {
        auto& cancelled = *static_cast<Target*>(t);
        ++cancelled.cancels;
        if (!cancelled.first) cancelled.first = Clock::now();
    };
    base::DeadlineWatch watch;
    const Clock::time_point start = Clock::now();
    service.Watch(watch, cancel, &target, start - 1s);
    net::steady_timer later(io, 1s);
    later.async_wait([&](const boost::system::error_code&) {
        service.Unwatch(watch);
        io.stop();
    });
    io.run();
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(target.first.has_value());
    EXPECT_LT(*target.first - start, 500ms);  // at once, give or take a loaded machine
    // Looked at again while still watched, in case a wait began just after a cancel.
    EXPECT_GE(target.cancels, 2);
}

}  // namespace
