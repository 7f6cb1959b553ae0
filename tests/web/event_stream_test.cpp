// The live count's watchers on real loopback sockets, with a counter read
// the test controls and short intervals passed in: the first value at once,
// pushes in order and only upwards, polling only while someone watches,
// coalescing for a watcher that reads slowly, dropping one that takes nothing
// within the write time-out, heartbeats, and the bound on watchers.
#include "web/event_stream.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\n\r\n";

// The counter as the fake read sees it; one test at a time.
std::atomic<std::int64_t> g_counter{0};
std::atomic<int> g_reads{0};
std::atomic<bool> g_failing{false};  // the read fails, as with Redis down
std::size_t g_data_size = 0;  // data padded to this size, to fill socket buffers at will
std::chrono::milliseconds g_read_time{0};  // how long a read takes
net::steady_timer* g_read_gate = nullptr;  // when set, a read lasts until the test cancels it

std::string dataFor(std::int64_t value) {
    std::string data = "v" + std::to_string(value);
    if (data.size() < g_data_size) data.append(g_data_size - data.size(), '.');
    return data;
}

net::awaitable<web::StreamValue> fakeRead() {
    g_reads.fetch_add(1);
    if (g_read_time > 0ms) {
        net::steady_timer taking(co_await net::this_coro::executor, g_read_time);
        co_await taking.async_wait(net::use_awaitable);
    }
    if (g_read_gate != nullptr) (void)co_await g_read_gate->async_wait(net::as_tuple(net::use_awaitable));
    if (g_failing.load()) co_return web::StreamValue{std::nullopt, "failed"};
    const std::int64_t value = g_counter.load();
    co_return web::StreamValue{value, dataFor(value)};
}

// A client's end of a watcher: a plain blocking socket.
class Client {
public:
    explicit Client(int port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Reads until `text` has arrived; false on time-out or close.
    bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received.find(text) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }
    // Whatever arrives within `wait`.
    void Drain(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (readSome(deadline)) {
        }
    }
    // True once the server has closed its end (after whatever it sent).
    bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!readSome(deadline) && closed_) return true;
        }
        return closed_;
    }

    // The ids of the events received so far, in order.
    std::vector<std::int64_t> Ids() const {
        std::vector<std::int64_t> ids;
        for (std::size_t at = received.find("id: "); at != std::string::npos; at = received.find("id: ", at + 1)) {
            ids.push_back(std::stoll(received.substr(at + 4)));
        }
        return ids;
    }

    std::string received;

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || fd_ < 0) return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        received.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
};

std::string eventText(std::int64_t value) { return "id: " + std::to_string(value) + "\ndata: " + dataFor(value) + "\n\n"; }

class EventStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_counter = 0;
        g_reads = 0;
        g_failing = false;
        g_data_size = 0;
        g_read_time = 0ms;
        g_read_gate = nullptr;
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        runner_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        io_.stop();
        runner_.join();
        stream_.reset();  // before the context its watchers' sockets belong to
    }

    void Start(web::StreamLimits limits) { stream_ = std::make_unique<web::EventStream>(limits, &fakeRead); }
    int port() const { return acceptor_.local_endpoint().port(); }

    // What serving a stream request does: admit, make the value current,
    // hand the connection over on its own thread.
    std::unique_ptr<Client> Watch(std::optional<std::int64_t> last_event_id = std::nullopt, int receive_buffer = 0) {
        auto client = std::make_unique<Client>(port(), receive_buffer);
        tcp::socket socket = acceptor_.accept(io_);
        socket.non_blocking(true);
        // A slow client's data waits in both ends' buffers: small ones fill at once.
        if (receive_buffer > 0) socket.set_option(net::socket_base::send_buffer_size(receive_buffer));
        web::StreamRefusal refusal = web::StreamRefusal::kNone;
        std::shared_ptr<web::ConnectionTaker> taker = stream_->Admit(last_event_id, refusal);
        EXPECT_NE(taker, nullptr);
        if (taker == nullptr) return client;
        net::co_spawn(io_, stream_->Refresh(), net::use_future).get();
        auto taken = std::make_shared<tcp::socket>(std::move(socket));
        std::promise<void> done;
        net::post(io_, [taker, taken, &done] {
            taker->Take(std::move(*taken), kHead);
            done.set_value();
        });
        done.get_future().get();
        return client;
    }

    // Figures are counted once a write has returned, which may be after its
    // bytes were read.
    bool WaitFigures(std::int64_t watchers, std::uint64_t dropped, std::optional<std::uint64_t> sent = std::nullopt,
                     std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const web::StreamFigures figures = stream_->figures();
            if (figures.watchers == watchers && figures.dropped == dropped && (!sent || figures.events_sent == *sent)) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    net::io_context io_{1};
    net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
    tcp::acceptor acceptor_{io_};
    std::thread runner_;
    std::unique_ptr<web::EventStream> stream_;
};

TEST_F(EventStreamTest, TheCurrentValueAtOnceThenEachNewOneAndNoReadsWithoutWatchers) {
    web::StreamLimits limits;
    limits.poll_interval = 20ms;
    Start(limits);
    g_counter = 5;
    auto watcher = Watch();
    ASSERT_TRUE(watcher->ReadUntil(eventText(5))) << watcher->received;
    EXPECT_EQ(watcher->received, std::string(kHead) + eventText(5));

    // An increment's own answer goes out at once. The counter holds what the
    // increment made, as Redis would: a poll after the push reads it too.
    g_counter = 6;
    stream_->Push(6, dataFor(6));
    ASSERT_TRUE(watcher->ReadUntil(eventText(6))) << watcher->received;
    // Increments answered together may arrive out of order: a lower value is
    // not news. What another instance did arrives with the next read.
    stream_->Push(4, dataFor(4));
    g_counter = 9;
    ASSERT_TRUE(watcher->ReadUntil(eventText(9))) << watcher->received;
    EXPECT_EQ(watcher->Ids(), (std::vector<std::int64_t>{5, 6, 9}));

    // A counter that cannot be read goes out without an id, and the stream
    // stays, to carry the value once it can be read again.
    g_failing = true;
    ASSERT_TRUE(watcher->ReadUntil(eventText(9) + "data: failed\n\n")) << watcher->received;
    g_failing = false;
    ASSERT_TRUE(watcher->ReadUntil("data: failed\n\n" + eventText(9))) << watcher->received;
    EXPECT_TRUE(WaitFigures(1, 0, 5u)) << stream_->figures().events_sent;

    watcher->Close();
    ASSERT_TRUE(WaitFigures(0, 0));
    std::this_thread::sleep_for(60ms);  // a read under way when the last watcher left may still end
    const int reads = g_reads.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g_reads.load(), reads) << "polling went on without watchers";
    stream_->Push(10, dataFor(10));  // nobody watches: nothing to do

    // The next watcher starts polling again, from a fresh read.
    g_counter = 12;
    auto again = Watch();
    ASSERT_TRUE(again->ReadUntil(eventText(12))) << again->received;
    EXPECT_GT(g_reads.load(), reads);
}

// Pages reconnecting together after a restart must not each read the
// counter: they would take every pooled connection at once.
TEST_F(EventStreamTest, WatchersArrivingTogetherShareOneRead) {
    web::StreamLimits limits;
    limits.poll_interval = 1h;
    Start(limits);
    g_counter = 4;
    g_read_time = 50ms;
    std::vector<std::shared_ptr<web::ConnectionTaker>> admitted;
    std::vector<std::future<void>> refreshed;
    for (int i = 0; i < 5; ++i) {
        web::StreamRefusal refusal = web::StreamRefusal::kNone;
        admitted.push_back(stream_->Admit(std::nullopt, refusal));
        refreshed.push_back(net::co_spawn(io_, stream_->Refresh(), net::use_future));
    }
    for (std::future<void>& done : refreshed) done.get();
    EXPECT_EQ(g_reads.load(), 1);
    // Made current by that read, the value serves the next watcher as it is.
    auto watcher = Watch();
    EXPECT_TRUE(watcher->ReadUntil(eventText(4))) << watcher->received;
    EXPECT_EQ(g_reads.load(), 1);
}

// A reconnect storm while Redis is slow: every watcher that arrives while
// the first one's read is under way sleeps until that read ends (nothing of
// theirs runs meanwhile, no timer looks again and again), then takes what it
// brought. One read, and every watcher on the value it read.
TEST_F(EventStreamTest, ManyWatchersArrivingDuringOneSlowReadSleepUntilItEndsAndAllGetItsValue) {
    web::StreamLimits limits;
    limits.poll_interval = 1h;
    Start(limits);
    // The watchers' own context, run by this thread, so that what runs on it is counted.
    net::io_context io{1};
    net::steady_timer gate(io, net::steady_timer::time_point::max());
    g_read_gate = &gate;
    g_counter = 7;
    constexpr int kWatchers = 100;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<tcp::socket> sockets;
    std::vector<std::shared_ptr<web::ConnectionTaker>> admitted;
    std::vector<std::future<void>> refreshed;
    for (int i = 0; i < kWatchers; ++i) {
        clients.push_back(std::make_unique<Client>(port()));
        sockets.push_back(acceptor_.accept(io));
        sockets.back().non_blocking(true);
        web::StreamRefusal refusal = web::StreamRefusal::kNone;
        admitted.push_back(stream_->Admit(std::nullopt, refusal));
        ASSERT_NE(admitted.back(), nullptr);
        refreshed.push_back(net::co_spawn(io, stream_->Refresh(), net::use_future));
    }
    io.poll();  // each runs until it waits: the first on its read, the others on that read's end
    EXPECT_EQ(g_reads.load(), 1);
    EXPECT_EQ(io.run_for(50ms), 0u) << "watchers ran while the read they wait for was under way";
    g_counter = 8;  // the read sees what the counter is when it ends
    gate.cancel();
    const auto allRefreshed = [&refreshed] {
        for (std::future<void>& done : refreshed) {
            if (done.wait_for(0s) != std::future_status::ready) return false;
        }
        return true;
    };
    for (int i = 0; i < 100 && !allRefreshed(); ++i) io.poll();
    ASSERT_TRUE(allRefreshed());
    for (std::future<void>& done : refreshed) done.get();
    EXPECT_EQ(g_reads.load(), 1);
    // Each connection handed over on its context's thread, which is this one.
    for (std::size_t i = 0; i < admitted.size(); ++i) admitted[i]->Take(std::move(sockets[i]), kHead);
    for (const std::unique_ptr<Client>& client : clients) {
        EXPECT_TRUE(client->ReadUntil(eventText(8))) << client->received;
        EXPECT_EQ(client->received, std::string(kHead) + eventText(8));
    }
    EXPECT_EQ(g_reads.load(), 1);
    g_read_gate = nullptr;
    stream_.reset();  // before the context its watchers' sockets belong to
}

// Redis restarted empty: the counter went down, and increments answered
// below the value watchers were told are passed over. They must not hold back
// the read that shows the truth, however often they come.
TEST_F(EventStreamTest, ACounterThatWentDownIsShownAtTheNextReadWhileIncrementsKeepComing) {
    web::StreamLimits limits;
    limits.poll_interval = 10ms;
    Start(limits);
    g_counter = 100;
    auto watcher = Watch();
    ASSERT_TRUE(watcher->ReadUntil(eventText(100)));
    g_read_time = 20ms;  // every read overlaps several increments
    g_counter = 3;
    bool shown = false;
    for (int i = 0; i < 200 && !shown; ++i) {
        stream_->Push(2, dataFor(2));
        watcher->Drain(5ms);
        shown = watcher->received.find(eventText(3)) != std::string::npos;
    }
    EXPECT_TRUE(shown) << watcher->received;
    // From the true value on, increments go out again as they come.
    g_counter = 4;
    stream_->Push(4, dataFor(4));
    EXPECT_TRUE(watcher->ReadUntil(eventText(4)));
}

TEST_F(EventStreamTest, AReconnectingWatcherGetsTheValueAtOnceOnlyWhenItChanged) {
    web::StreamLimits limits;
    limits.poll_interval = 20ms;
    Start(limits);
    g_counter = 7;
    auto first = Watch();
    ASSERT_TRUE(first->ReadUntil(eventText(7)));

    struct Case {
        std::optional<std::int64_t> last_event_id;
        bool first_value_sent;
    };
    const Case cases[] = {{7, false}, {6, true}, {8, true}, {std::nullopt, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_event_id ? std::to_string(*c.last_event_id) : "none");
        auto watcher = Watch(c.last_event_id);
        if (c.first_value_sent) {
            EXPECT_TRUE(watcher->ReadUntil(std::string(kHead) + eventText(7))) << watcher->received;
        } else {
            EXPECT_TRUE(watcher->ReadUntil(kHead));
            watcher->Drain(100ms);
            EXPECT_EQ(watcher->received, kHead);
        }
    }
}

TEST_F(EventStreamTest, ASlowWatcherGetsTheLatestValueOnlyAndHoldsNobodyUp) {
    web::StreamLimits limits;
    limits.poll_interval = 1h;  // only pushes
    Start(limits);
    g_data_size = 256 * 1024;  // one event more than fills a small socket buffer
    g_counter = 1;
    auto slow = Watch(std::nullopt, 4096);
    auto fast = Watch();
    ASSERT_TRUE(fast->ReadUntil(eventText(1)));

    constexpr std::int64_t kLast = 40;
    for (std::int64_t value = 2; value <= kLast; ++value) {
        stream_->Push(value, dataFor(value));
        // The reading watcher keeps up, whatever the slow one does.
        ASSERT_TRUE(fast->ReadUntil(eventText(value))) << value;
    }
    EXPECT_EQ(fast->Ids().back(), kLast);

    // The slow one was sent what it could take, then the latest value: far
    // fewer events than values, in order, ending on the last.
    ASSERT_TRUE(slow->ReadUntil(eventText(kLast), 10s));
    const std::vector<std::int64_t> ids = slow->Ids();
    EXPECT_LE(ids.size(), 3u) << ids.size();
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    EXPECT_EQ(ids.back(), kLast);
    EXPECT_EQ(stream_->figures().dropped, 0u);
}

TEST_F(EventStreamTest, AWatcherThatTakesNothingWithinTheWriteTimeOutIsDropped) {
    web::StreamLimits limits;
    limits.poll_interval = 1h;
    limits.write_timeout = 300ms;
    Start(limits);
    g_data_size = 256 * 1024;
    g_counter = 1;
    auto stalled = Watch(std::nullopt, 4096);
    auto reading = Watch();
    ASSERT_TRUE(reading->ReadUntil(eventText(1)));
    stream_->Push(2, dataFor(2));
    ASSERT_TRUE(reading->ReadUntil(eventText(2)));

    ASSERT_TRUE(WaitFigures(1, 1)) << stream_->figures().watchers << " " << stream_->figures().dropped;
    EXPECT_TRUE(stalled->WaitClosed());
    // The other watcher is still served.
    stream_->Push(3, dataFor(3));
    EXPECT_TRUE(reading->ReadUntil(eventText(3)));
}

TEST_F(EventStreamTest, IdleWatchersGetAHeartbeatEachInterval) {
    web::StreamLimits limits;
    limits.poll_interval = 1h;
    limits.heartbeat_interval = 50ms;
    Start(limits);
    g_counter = 3;
    auto watcher = Watch();
    ASSERT_TRUE(watcher->ReadUntil(eventText(3) + ":\n\n:\n\n")) << watcher->received;
    // A value between heartbeats goes out as it comes.
    stream_->Push(4, dataFor(4));
    EXPECT_TRUE(watcher->ReadUntil(eventText(4))) << watcher->received;
    EXPECT_TRUE(WaitFigures(1, 0, 2u)) << stream_->figures().events_sent;
}

TEST_F(EventStreamTest, AdmitsUpToTheBoundAndWithinTheMemoryBudget) {
    web::StreamLimits limits;
    limits.max_watchers = 2;
    Start(limits);
    web::StreamRefusal refusal = web::StreamRefusal::kNone;
    auto first = stream_->Admit(std::nullopt, refusal);
    auto second = stream_->Admit(std::nullopt, refusal);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(stream_->Admit(std::nullopt, refusal), nullptr);
    EXPECT_EQ(refusal, web::StreamRefusal::kFull);
    // A place whose client went away before it was handed over is free again.
    second.reset();
    EXPECT_NE(stream_->Admit(std::nullopt, refusal), nullptr);
    EXPECT_EQ(refusal, web::StreamRefusal::kNone);
    EXPECT_EQ(stream_->figures().watchers, 1);

    const std::size_t in_use = web::RequestMemoryInUse();
    EXPECT_EQ(in_use, limits.watcher_memory);
    web::StreamLimits large;
    large.watcher_memory = web::RequestMemoryBudget() + 1;
    web::EventStream greedy(large, &fakeRead);
    EXPECT_EQ(greedy.Admit(std::nullopt, refusal), nullptr);
    EXPECT_EQ(refusal, web::StreamRefusal::kNoMemory);
    EXPECT_EQ(greedy.figures().watchers, 0);
    EXPECT_EQ(web::RequestMemoryInUse(), in_use);
}

}  // namespace
