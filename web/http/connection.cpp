#include "web/http/connection.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/deadline.hpp"
#include "base/endpoint.hpp"
#include "base/fault_injection.hpp"
#include "base/text.hpp"
#include "web/http/answer.hpp"
#include "web/http/byte_stream.hpp"
#include "web/http/memory_budget.hpp"
#include "web/http/quiet_holders.hpp"
#include "web/http/request_metrics.hpp"
#include "web/http/request_parser.hpp"
#include "web/http/target.hpp"
#include "web/http/tls_server.hpp"

namespace web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using TlsStream = net::ssl::stream<tcp::socket>;
using error_code = boost::system::error_code;
using Clock = base::DeadlineService::Clock;

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr Clock::time_point kNever = Clock::time_point::max();

// After the last answer on a connection, unread input is drained this long
// so that closing does not reset the connection before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;
// A TLS handshake gets the read time-out when there is one, else this: a
// client that connects and says nothing must not hold a connection for ever.
constexpr auto kHandshakeTime = std::chrono::seconds(10);
// A connection's read buffer up to this size is part of what any connection
// costs; past it, the buffer draws on the request memory budget, and it
// shrinks back when the connection is idle.
constexpr std::size_t kUnbudgetedBuffer = 4 * 1024;
// When the budget runs short, connections holding some of it whose clients
// have sent nothing for this long are closed to make room.
constexpr auto kQuietBeforeEviction = std::chrono::seconds(1);

// A client on the dual-stack socket shows as plain IPv4, as it connected.
std::string remoteText(const tcp::endpoint& endpoint) {
    const net::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return base::EndpointText(
            tcp::endpoint(net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()), endpoint.port()));
    }
    return base::EndpointText(endpoint);
}

// Errors that mean the peer went away or went quiet; the connection just ends.
bool isQuietEnd(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
           ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted ||
           ec == net::error::broken_pipe || ec == net::error::connection_aborted || ec == net::error::bad_descriptor;
}

// The status that refuses a request its parser failed on.
int refusalFor(const error_code& ec, const RequestParser& parser) {
    if (ec == http::error::header_limit) return 431;
    // The request budget has no room for the body: refused at once, before
    // more of it is read, so the client may try again shortly; unless the
    // body alone needs more than the whole budget, which no wait can give.
    if (ec == http::error::body_limit) return parser.too_large() ? 413 : 503;
    return 400;
}

// What the connection loop does with its stream that differs between plain
// TCP and TLS. The loop is compiled once for each: the plain one calls the
// socket directly, as it always did.
tcp::socket& lowest(tcp::socket& socket) { return socket; }
tcp::socket& lowest(TlsStream& stream) { return stream.next_layer(); }

// A first write without waiting. TLS records cannot be written that way
// (what OpenSSL took would be lost if the socket took only part of it), so
// every TLS write waits.
template <class Buffers>
std::size_t writeSomeNow(tcp::socket& socket, const Buffers& pieces, error_code& ec) {
    return socket.write_some(pieces, ec);
}
template <class Buffers>
std::size_t writeSomeNow(TlsStream&, const Buffers&, error_code& ec) {
    ec = net::error::would_block;
    return 0;
}

std::unique_ptr<ByteStream> toByteStream(tcp::socket&& socket) { return MakeTcpByteStream(std::move(socket)); }
std::unique_ptr<ByteStream> toByteStream(TlsStream&& stream) { return MakeTlsByteStream(std::move(stream)); }

struct ConnectionBase;

// A connection's place among those that hold budgeted bytes while they wait
// for their client. Shared with a posted eviction, which may run after the
// connection ended: `connection` is cleared then, on the connection's thread.
struct Holder final : QuietHolder, std::enable_shared_from_this<Holder> {
    explicit Holder(ConnectionBase& c) : connection(&c) {}
    void Evict(std::uint64_t turn) override;

    ConnectionBase* connection;
};

// One connection's socket and the deadline for what it waits on next. The
// deadline is a recorded time; a wait is watched only while it lasts, and
// only when there is a deadline, so a server without time-outs pays nothing
// for them. A deadline that passes while a read or write waits cancels it,
// and one that passes in between fails the next operation, as a stream with
// per-operation expiry would.
//
// What does not depend on the stream's type is here, so that the idle list
// and the evictions see every connection alike; `socket` is the one under
// the stream, whose cancelling ends the stream's operations too.
struct ConnectionBase {
    explicit ConnectionBase(tcp::socket& s)
        : socket(s), deadlines(base::DeadlineService::For(socket.get_executor())) {}
    ~ConnectionBase() {
        if (holder) {
            QuietHolders::Process().Drop(*holder);
            holder->connection = nullptr;
        }
    }
    ConnectionBase(const ConnectionBase&) = delete;
    ConnectionBase& operator=(const ConnectionBase&) = delete;

    // Whether the deadline passed before a wait could begin.
    bool pastDeadline() const { return deadline != kNever && Clock::now() >= deadline; }

    // Listed as holding `bytes` of the budget while it waits for its client.
    void hold(std::size_t bytes) {
        if (!holder) holder = std::make_shared<Holder>(*this);
        QuietHolders::Process().Hold(*holder, bytes, Clock::now());
    }
    void stopHolding() {
        if (holder) QuietHolders::Process().Drop(*holder);
    }

    tcp::socket& socket;
    base::DeadlineService& deadlines;
    base::DeadlineWatch watch;
    // Links in this thread's list of connections waiting for a new request.
    ConnectionBase* idle_prev = nullptr;
    ConnectionBase* idle_next = nullptr;
    Clock::time_point deadline = kNever;
    // The read buffer's capacity past kUnbudgetedBuffer.
    MemoryShare buffer_share;
    std::shared_ptr<Holder> holder;
};

// The stream is made before the base that refers to its socket.
template <class Stream>
struct StreamHolder {
    explicit StreamHolder(Stream s) : stream(std::move(s)) {}
    Stream stream;
};

template <class Stream>
struct Connection : StreamHolder<Stream>, ConnectionBase {
    explicit Connection(Stream s) : StreamHolder<Stream>(std::move(s)), ConnectionBase(lowest(this->stream)) {}
    ~Connection() {
        error_code ignored;
        socket.close(ignored);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// The connection's wait for its client ends now, and so does the connection;
// unless the client spoke since the eviction was decided (the holder's turn
// moved on): its request may be under way, with its effects, and is answered.
void Holder::Evict(std::uint64_t turn) {
    auto carry_out = [self = shared_from_this(), turn] {
        if (self->connection == nullptr || !self->StillTurn(turn)) return;
        self->connection->deadline = Clock::now();
        error_code ignored;
        self->connection->socket.cancel(ignored);
    };
    const net::any_io_executor executor = connection->socket.get_executor();
    if (const EvictionCarrier carrier = EvictionCarrierForTests(); carrier != nullptr) [[unlikely]] {
        carrier([executor, carry_out = std::move(carry_out)] { net::post(executor, carry_out); });
        return;
    }
    net::post(executor, std::move(carry_out));
}

// Makes room for reading `n` more bytes into the buffer, drawing on the
// budget for what its capacity grows past kUnbudgetedBuffer; false, with the
// buffer as it was and `wanted` set to the growth asked for, when the budget
// has no room.
bool roomToRead(ConnectionBase& c, beast::flat_buffer& buffer, std::size_t n, std::size_t& wanted) {
    const std::size_t size = buffer.size();
    if (n <= buffer.capacity() - size) return true;
    // flat_buffer's own growth, made here so that it is weighed first.
    const std::size_t grown = std::min(buffer.max_size(), std::max(2 * size, size + n));
    if (grown > kUnbudgetedBuffer && !c.buffer_share.GrowTo(grown - kUnbudgetedBuffer)) {
        wanted = grown - kUnbudgetedBuffer - c.buffer_share.held();
        return false;
    }
    buffer.reserve(grown);
    return true;
}

// An empty buffer goes back to its unbudgeted size, and its share with it.
void shrinkIdle(ConnectionBase& c, beast::flat_buffer& buffer) {
    if (buffer.capacity() > kUnbudgetedBuffer) buffer.shrink_to_fit();
    if (c.buffer_share.held() != 0) c.buffer_share.Release();
}

// The connections of this I/O thread waiting for their client's next
// request. A stop closes them at once: kept open, each would take a request
// the stopping server could only refuse by closing after the client sent it.
// One server's I/O threads are its own, so the list holds one server's only.
thread_local ConnectionBase* t_idle = nullptr;

// Listed while the connection waits for a new request.
class IdleWait {
public:
    explicit IdleWait(ConnectionBase& c) : c_(c) {
        c_.idle_next = t_idle;
        if (t_idle != nullptr) t_idle->idle_prev = &c_;
        t_idle = &c_;
    }
    ~IdleWait() {
        if (c_.idle_prev != nullptr) c_.idle_prev->idle_next = c_.idle_next;
        else t_idle = c_.idle_next;
        if (c_.idle_next != nullptr) c_.idle_next->idle_prev = c_.idle_prev;
        c_.idle_prev = c_.idle_next = nullptr;
    }
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

private:
    ConnectionBase& c_;
};

// Watches one wait on the connection's socket, while it has a deadline.
class WatchedWait {
public:
    explicit WatchedWait(ConnectionBase& c) : c_(c.deadline != kNever ? &c : nullptr) {
        if (c_ != nullptr) c_->deadlines.Watch(c_->watch, c_->socket, c_->deadline);
    }
    ~WatchedWait() {
        if (c_ != nullptr) c_->deadlines.Unwatch(c_->watch);
    }
    WatchedWait(const WatchedWait&) = delete;
    WatchedWait& operator=(const WatchedWait&) = delete;

private:
    ConnectionBase* c_;
};

// Drops the first `n` bytes from a gathered write.
template <std::size_t N>
void advance(std::array<net::const_buffer, N>& pieces, std::size_t n) {
    for (net::const_buffer& piece : pieces) {
        const std::size_t step = std::min(n, piece.size());
        piece += step;
        n -= step;
    }
}

// The first attempt at a write, made without waiting: true when it is over
// (all sent, or failed with `ec`), false with `pieces` advanced past what went
// out when the rest must wait for room.
template <class Stream, std::size_t N>
bool sendNow(Connection<Stream>& c, std::array<net::const_buffer, N>& pieces, error_code& ec) {
    if (c.pastDeadline()) {
        ec = beast::error::timeout;
        return true;
    }
    const std::size_t total = net::buffer_size(pieces);
    std::size_t written = 0;
    if (!base::InjectedFault(base::FaultSite::kHttpWrite, ec)) written = writeSomeNow(c.stream, pieces, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec.clear();
        return false;
    }
    if (ec || written == total) return true;
    advance(pieces, written);
    return false;
}

// What sendNow left over, written with a wait for room.
template <class Stream, std::size_t N>
net::awaitable<error_code> writeRest(Connection<Stream>& c, std::array<net::const_buffer, N> pieces) {
    error_code wec;
    if (!base::InjectedFault(base::FaultSite::kHttpWrite, wec)) {
        const WatchedWait watched(c);
        std::tie(wec, std::ignore) = co_await net::async_write(c.stream, pieces, kUseTuple);
    }
    co_return wec;
}

// Reads until ParseBuffered is satisfied, with the errors of a composed HTTP
// read, and body_limit when the budget has no room for the buffer to grow
// (`wanted` then says how much it asked for). While it waits for the client
// with budgeted bytes held (by the buffer or `share`), the connection is
// listed as holding them.
template <class Stream>
net::awaitable<error_code> readPart(Connection<Stream>& c, beast::flat_buffer& buffer, RequestParser& parser, bool whole,
                                    const MemoryShare& share, std::size_t& wanted) {
    for (;;) {
        error_code ec = ParseBuffered(buffer, parser, whole);
        if (ec != http::error::need_more) co_return ec;
        const std::size_t size = std::min<std::size_t>(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                                                       std::min<std::size_t>(65536, buffer.max_size() - buffer.size()));
        if (size == 0) co_return http::error::buffer_overflow;
        if (!roomToRead(c, buffer, size, wanted)) co_return http::error::body_limit;
        if (const std::size_t held = c.buffer_share.held() + share.held(); held > 0) c.hold(held);
        if (c.pastDeadline()) co_return beast::error::timeout;
        error_code rec;
        std::size_t n = 0;
        if (!base::InjectedFault(base::FaultSite::kHttpRead, rec)) {
            const WatchedWait watched(c);
            std::tie(rec, n) = co_await c.stream.async_read_some(buffer.prepare(size), kUseTuple);
        }
        buffer.commit(n);
        if (rec == net::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            // What arrived so far ends the message if its framing allows it.
            error_code eof_ec;
            parser.put_eof(eof_ec);
            co_return eof_ec;
        }
        if (rec) co_return rec;
    }
}

// A connection lingering before its close needs nothing of its request:
// thousands of refused clients must not each keep a body, a share of the
// request budget or a read buffer for that half second.
void releaseForLinger(ConnectionBase& c, Context& ctx, beast::flat_buffer& buffer) {
    ctx.Reset();
    buffer.clear();
    buffer.shrink_to_fit();
    c.buffer_share.Release();
}

template <class Stream>
net::awaitable<void> closeGracefully(Connection<Stream>& c) {
    error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Read what the client still sends (pipelined requests we will not
    // answer) so that closing does not reset the connection and destroy the
    // answer before the client has read it.
    c.deadline = Clock::now() + kLingerTime;
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < kLingerBytes && !c.pastDeadline()) {
        error_code ec;
        std::size_t n = 0;
        if (!base::InjectedFault(base::FaultSite::kHttpRead, ec)) {
            const WatchedWait watched(c);
            std::tie(ec, n) = co_await c.stream.async_read_some(net::buffer(sink), kUseTuple);
        }
        if (ec) break;
        drained += n;
    }
    c.socket.close(ignored);
}

// Counts a request as in progress for as long as it is answered.
struct ActiveRequest {
    explicit ActiveRequest(ServingState& state) : state_(state) { state_.RequestBegins(); }
    ~ActiveRequest() { state_.RequestEnds(); }
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;

private:
    ServingState& state_;
};

// Gives the socket, with the head of an answer that has no end, to the
// taker the handler left. Outside the coroutine: g++ 12 misreads a shared
// pointer held across its frame in optimised builds (a false
// -Wmismatched-new-delete).
template <class Stream>
void handOver(Connection<Stream>& c, Context& ctx, std::string& head, const ConnectionSettings& settings) {
    const std::shared_ptr<ConnectionTaker> taker = std::move(ctx.output.hand_over);
    if (taker == nullptr) return;
    const std::size_t head_size = FrameOpenEndedHead(ctx.request, ctx.response, head);
    if (settings.count_requests) {
        CountRequest(ctx.output.metric_method, ctx.output.metric_route,
                     ctx.response.status() != 0 ? ctx.response.status() : 200);
    }
    taker->Take(toByteStream(std::move(c.stream)), std::string_view(head.data(), head_size));
}

}  // namespace

// Each side writes its own flag first and reads the other's after, all in
// one total order (sequentially consistent): a request ending as the stop
// begins is seen by at least one of the two, so the drain is never missed.
void ServingState::BeginStopping() {
    stopping.store(true);
    if (active.load() == 0) drained.Set(true);
}

void ServingState::RequestEnds() {
    if (active.fetch_sub(1) == 1 && stopping.load()) drained.Set(true);
}

void CloseIdleConnections() {
    for (ConnectionBase* c = t_idle; c != nullptr; c = c->idle_next) {
        error_code ignored;
        c->socket.cancel(ignored);
    }
}

namespace {

// The connection loop over either stream; for TLS, after the handshake.
template <class Stream>
net::awaitable<void> serveStream(Stream stream, const ConnectionSettings* settings, ServingState* state) {
    error_code endpoint_error;
    const tcp::endpoint peer = lowest(stream).remote_endpoint(endpoint_error);
    const std::string remote = endpoint_error ? std::string() : remoteText(peer);
    // Writes are tried without waiting first (sendNow).
    error_code blocking_error;
    lowest(stream).non_blocking(true, blocking_error);
    if (blocking_error) co_return;
    Connection<Stream> c(std::move(stream));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        c.deadline = Clock::now() + (settings->timeout_seconds > 0 ? std::chrono::seconds(settings->timeout_seconds)
                                                                   : std::chrono::seconds(kHandshakeTime));
        error_code ec;
        {
            const WatchedWait watched(c);
            std::tie(ec) = co_await c.stream.async_handshake(net::ssl::stream_base::server, kUseTuple);
        }
        if (ec) co_return;
    }
    beast::flat_buffer buffer;  // outlives each request: the next request's bytes may already be here
    std::string head;           // reused status line and header block
    const auto restartDeadline = [&c, settings] {
        c.deadline = settings->timeout_seconds > 0 ? Clock::now() + std::chrono::seconds(settings->timeout_seconds)
                                                   : kNever;
    };

    for (;;) {
        // The read deadline covers the wait for the next request and the
        // whole of reading it.
        restartDeadline();
        if (buffer.size() == 0) {
            shrinkIdle(c, buffer);
            if (c.pastDeadline()) co_return;
            error_code ec;
            std::size_t n = 0;
            if (!base::InjectedFault(base::FaultSite::kHttpRead, ec)) {
                // Closed by the stop when it began before this wait did.
                if (state->stopping.load()) co_return;
                const IdleWait idle(c);
                const WatchedWait watched(c);
                std::tie(ec, n) = co_await c.stream.async_read_some(buffer.prepare(1024), kUseTuple);
            }
            if (ec) co_return;
            buffer.commit(n);
        }
        // A request whose first bytes came as the stop began is answered,
        // and the connection closed after it, while the drain lasts: counted
        // in progress from here, so the drain waits for it. Once the drain
        // has ended, the connection closes before any byte of an answer,
        // which a client may safely take as a request never seen.
        std::optional<ActiveRequest> answered_in_drain;
        if (state->stopping.load()) {
            answered_in_drain.emplace(*state);
            if (state->drained.ready()) {
                co_await closeGracefully(c);
                co_return;
            }
        }

        ContextLease lease;
        Context& ctx = *lease;
        RequestParser parser(ctx.request, settings->body_cap, settings->multipart_body_cap);
        int refusal = 0;
        std::size_t wanted = 0;  // what the buffer asked of the budget, when it had no room
        {
            // Usually the whole header block is in the buffer already.
            error_code ec = ParseBuffered(buffer, parser, false);
            if (ec == http::error::need_more) ec = co_await readPart(c, buffer, parser, false, ctx.request.memory, wanted);
            if (ec) {
                if (isQuietEnd(ec)) co_return;
                refusal = refusalFor(ec, parser);
            }
        }
        if (refusal == 0) {
            if (!ParseRequestTarget(ctx.request)) {
                refusal = 400;
            } else if (ctx.request.host.empty()) {
                CopyInto(ctx.request.host, parser.host());
            }
        }
        if (refusal == 0 && !parser.is_done()) {
            if (ctx.request.version == 11 && base::EqualsIgnoreCase(base::TrimSpaceTab(parser.expect()), "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                std::array<net::const_buffer, 1> pieces{net::buffer(kContinue)};
                error_code ec;
                if (!sendNow(c, pieces, ec)) ec = co_await writeRest(c, pieces);
                if (ec) co_return;
            }
            error_code ec = ParseBuffered(buffer, parser, true);
            if (ec == http::error::need_more) ec = co_await readPart(c, buffer, parser, true, ctx.request.memory, wanted);
            if (ec) {
                if (isQuietEnd(ec)) co_return;
                refusal = refusalFor(ec, parser);
            }
        }
        c.stopHolding();
        if (refusal == 503) {
            // The budget is short: clients that hold some of it and send
            // nothing make room for the next attempt (this one is refused,
            // as their memory comes back only once their threads close them).
            QuietHolders::Process().EvictQuiet(std::max(wanted, parser.wanted()),
                                               Clock::now() - kQuietBeforeEviction);
        }
        if (refusal != 0) {
            restartDeadline();
            FrameRefusal(refusal, head);
            std::array<net::const_buffer, 1> pieces{net::buffer(head)};
            error_code ec;
            if (!sendNow(c, pieces, ec)) ec = co_await writeRest(c, pieces);
            if (ec) co_return;
            if (settings->count_requests) CountRequest("other", "refused", refusal);
            releaseForLinger(c, ctx, buffer);
            co_await closeGracefully(c);
            co_return;
        }

        // The write deadline counts from the end of reading the request.
        restartDeadline();
        const auto read_at =
            settings->count_requests ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        CopyInto(ctx.request.remote_addr, remote);
        const bool keep_alive = parser.keep_alive();
        const ActiveRequest in_progress(*state);

        HandlerEnd end = HandlerEnd::kAnswer;
        if (std::string_view(ctx.request.method) == "OPTIONS" && std::string_view(ctx.request.target) == "*") {
            ctx.response.WriteStatus(200);
        } else {
            end = co_await settings->handler(ctx);
        }
        if (end == HandlerEnd::kCloseWithoutAnswer) co_return;
        if (end == HandlerEnd::kHandOver) {
            // The connection is the taker's from here on: this coroutine ends,
            // and with it everything a request holds (context, buffers).
            handOver(c, ctx, head, *settings);
            co_return;
        }

        const FramedAnswer framed = FrameAnswer(ctx.request, ctx.response, keep_alive && !state->stopping.load(), head);
        std::array<net::const_buffer, 3> pieces = {net::buffer(head.data(), framed.head_size), net::const_buffer(),
                                                   net::const_buffer()};
        if (framed.send_body) {
            pieces[1] = net::buffer(ctx.response.body());
            const std::string_view shared = ctx.response.shared_body();
            pieces[2] = net::buffer(shared.data(), shared.size());
        }
        // Nearly every answer goes out in the one write sendNow makes, without
        // a coroutine frame for the wait that is not needed.
        error_code wec;
        if (!sendNow(c, pieces, wec)) wec = co_await writeRest(c, pieces);
        if (wec) co_return;
        if (settings->count_requests) {
            CountRequest(ctx.output.metric_method, ctx.output.metric_route,
                         ctx.response.status() != 0 ? ctx.response.status() : 200);
            ObserveRequestDuration(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - read_at)
                    .count()));
        }
        if (!framed.keep_alive) {
            releaseForLinger(c, ctx, buffer);
            co_await closeGracefully(c);
            co_return;
        }
    }
}

net::awaitable<void> noConnection() { co_return; }

}  // namespace

net::awaitable<void> ServeConnection(tcp::socket socket, const ConnectionSettings* settings, ServingState* state) {
    return serveStream(std::move(socket), settings, state);
}

net::awaitable<void> ServeTlsConnection(tcp::socket socket, const TlsCredentials* credentials,
                                        const ConnectionSettings* settings, ServingState* state) {
    // The pair current when the client connected, for the whole connection
    // (the session holds its own reference to the context).
    const std::shared_ptr<net::ssl::context> context = credentials->Current();
    SSL* session = SSL_new(context->native_handle());
    if (session == nullptr) {
        // Out of memory: this client goes (its socket closes here), the server stays.
        ERR_clear_error();
        return noConnection();
    }
    return serveStream(TlsStream(std::move(socket), session), settings, state);
}

}  // namespace web
