#include "models/connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/fault_injection.hpp"
#include "models/socket_error.hpp"
#include "models/tls.hpp"

namespace models {
namespace {

namespace net = boost::asio;

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

constexpr std::size_t kInitialReadCapacity = 4096;
constexpr std::string_view kReadOnlyPrefix = "READONLY ";
// Whole lines must fit; the parser rejects longer ones before this fills up.
constexpr std::size_t kMaxReadCapacity = kMaxLineLength + 2;

}  // namespace

net::any_io_executor ConnectionExecutor(const net::any_io_executor& executor) {
    if (const auto* strand = executor.target<net::strand<net::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    if (const auto* strand = executor.target<net::strand<net::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

const void* ContextOf(const net::any_io_executor& executor) {
    return &net::query(executor, net::execution::context);
}

RedisConnection::RedisConnection(net::generic::stream_protocol::socket socket, std::string local, std::string remote,
                                 std::chrono::nanoseconds io_timeout)
    : socket_(std::move(socket)),
      deadlines_(&base::DeadlineService::For(socket_.get_executor())),
      context_(ContextOf(socket_.get_executor())),
      io_timeout_(io_timeout),
      protocol_(AF_INET, IPPROTO_TCP),
      network_(kTcpNetwork),
      local_(std::move(local)),
      remote_(std::move(remote)) {
    if (socket_.is_open()) {
        boost::system::error_code ec;
        // Even the unnamed end of a Unix socket reports its address family.
        const net::generic::stream_protocol::endpoint endpoint = socket_.local_endpoint(ec);
        if (!ec) protocol_ = endpoint.protocol();
        if (protocol_.family() == AF_UNIX) network_ = kUnixNetwork;
        // Writes are tried without waiting first (writeNow()).
        if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    }
}

void RedisConnection::MoveTo(const net::any_io_executor& executor) {
    // Called on every reuse and nearly always a no-op: a strand reports the
    // context of the executor it wraps, so the strand is only stripped when
    // the connection really moves.
    const void* target_context = ContextOf(executor);
    if (target_context == context_) return;
    const net::any_io_executor target = ConnectionExecutor(executor);
    net::generic::stream_protocol::socket moved(target);
    {
        std::lock_guard lock(mutex_);
        if (socket_.is_open()) {
            // Costs one deregistration and one registration with the
            // reactors; a round trip through another thread costs more.
            boost::system::error_code ec;
            const net::generic::stream_protocol::socket::native_handle_type native = socket_.release(ec);
            if (!ec) {
                moved.assign(protocol_, native, ec);
                if (ec) ::close(native);
            }
            // Writes are tried without waiting first (see writeNow()).
            if (!ec) moved.non_blocking(true, ec);
            if (ec && !broken_) {
                broken_ = SocketError("read", network_, local_, remote_, "read", ec);
                is_broken_.store(true, std::memory_order_release);
            }
        }
        socket_ = std::move(moved);
    }
    deadlines_ = &base::DeadlineService::For(target);
    context_ = target_context;
}

RedisConnection::~RedisConnection() = default;

net::awaitable<base::Result<const Reply*>> RedisConnection::Execute(std::string_view command,
                                                                    std::span<const std::string_view> args) {
    if (std::optional<base::Error> recorded = broken_error()) co_return std::move(*recorded);
    try {
        write_buffer_.clear();
        AppendCommand(write_buffer_, command, args);
        std::size_t written = 0;
        if (const base::Status sent = TrySend(write_buffer_, written); !sent.ok()) co_return sent.error();
        if (written < write_buffer_.size()) {
            if (const base::Status sent = co_await SendRest(write_buffer_, written); !sent.ok()) co_return sent.error();
        }
        // One deadline for the whole reply, counted from the end of the write.
        const base::ScopedDeadline deadline(*deadlines_, watch_, socket_, base::DeadlineService::Clock::now() + io_timeout_);
        StartReply();
        for (;;) {
            const ReplyParser::Status parsed = ParseBuffered();
            if (parsed == ReplyParser::Status::kFailed) co_return parser_.error();
            if (parsed == ReplyParser::Status::kDone) break;
            // A deadline that passed between two reads cancelled nothing.
            if (watch_.expired()) co_return MarkBroken(SocketError("read", network_, local_, remote_, kTimeoutCause));
            makeRoomToRead();
            if (tls_) {
                if (const base::Status received = co_await receiveTls(); !received.ok()) co_return received.error();
                continue;
            }
            boost::system::error_code read_ec;
            std::size_t n = 0;
            if (!base::InjectedFault(base::FaultSite::kRedisRead, read_ec)) {
                std::tie(read_ec, n) = co_await socket_.async_read_some(readSpace(), kUseTuple);
            }
            if (read_ec) co_return readFailure(read_ec);
            read_end_ += n;
        }
        if (read_begin_ != read_end_) {
            // Without pipelining nothing may follow the reply; were it kept, the
            // next command would read it as its own answer. The reply itself is
            // complete and still goes to the caller; the connection is discarded.
            MarkBroken(base::Error{std::string(kUnexpectedDataText)});
            read_begin_ = read_end_ = 0;
        }
    } catch (...) {
        // Out of memory halfway through a reply: what is left on the wire
        // would be read as the next command's answer, so the connection goes.
        MarkBroken(base::Error{"connection abandoned"});
        throw;
    }
    const Reply& reply = parser_.reply();
    if (reply.kind == ReplyKind::kError) co_return base::Error{reply.text};
    co_return &reply;
}

base::Status RedisConnection::TrySend(std::string_view bytes, std::size_t& written) {
    // Commands are small and the socket is almost always writable: the
    // non-blocking write usually sends everything, without a coroutine frame
    // or a deadline.
    if (tls_) return trySendTls(bytes, written);
    boost::system::error_code ec;
    written = 0;
    if (!base::InjectedFault(base::FaultSite::kRedisWrite, ec)) {
        written = socket_.write_some(net::buffer(bytes), ec);
    }
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec.clear();
        written = 0;
    }
    if (ec) return MarkBroken(SocketError("write", network_, local_, remote_, "write", ec));
    return base::Status{};
}

net::awaitable<base::Status> RedisConnection::SendRest(std::string_view bytes, std::size_t written) {
    boost::system::error_code write_ec;
    if (!base::InjectedFault(base::FaultSite::kRedisWrite, write_ec)) {
        const base::ScopedDeadline deadline(*deadlines_, write_watch_, socket_,
                                            base::DeadlineService::Clock::now() + io_timeout_);
        // Over TLS the plaintext is all in the session already; what is left
        // is its ciphertext.
        const net::const_buffer rest = tls_ ? net::buffer(tls_->pending()) : net::buffer(bytes) + written;
        std::tie(write_ec, std::ignore) = co_await net::async_write(socket_, rest, kUseTuple);
        if (!write_ec && tls_) tls_->Sent(rest.size());
    }
    if (!write_ec) co_return base::Status{};
    if (write_watch_.expired()) co_return MarkBroken(SocketError("write", network_, local_, remote_, kTimeoutCause));
    co_return MarkBroken(SocketError("write", network_, local_, remote_, "write", write_ec));
}

void RedisConnection::StartReply() { parser_.Reset(); }

ReplyParser::Status RedisConnection::ParseBuffered() {
    if (read_begin_ == read_end_) return ReplyParser::Status::kNeedMore;
    const ReplyParser::Progress progress =
        parser_.Feed(std::string_view(read_buffer_.get() + read_begin_, read_end_ - read_begin_));
    read_begin_ += progress.consumed;
    if (progress.status == ReplyParser::Status::kFailed) MarkBroken(parser_.error());
    // A primary turned replica refuses writes this way; the write did not
    // happen, and the primary is elsewhere now.
    if (source_ && progress.status == ReplyParser::Status::kDone && parser_.reply().kind == ReplyKind::kError &&
        parser_.reply().text.starts_with(kReadOnlyPrefix)) {
        source_->Suspect(generation_, true);
    }
    return progress.status;
}

net::awaitable<base::Status> RedisConnection::ReceiveMore(base::DeadlineService::Clock::time_point deadline) {
    // A deadline that passed while the bytes before were parsed cancels
    // nothing; it is seen here.
    if (base::DeadlineService::Clock::now() >= deadline) {
        co_return MarkBroken(SocketError("read", network_, local_, remote_, kTimeoutCause));
    }
    makeRoomToRead();
    if (tls_) {
        const base::ScopedDeadline watched(*deadlines_, watch_, socket_, deadline);
        const base::Status received = co_await receiveTls();
        co_return received;
    }
    boost::system::error_code read_ec;
    std::size_t n = 0;
    if (!base::InjectedFault(base::FaultSite::kRedisRead, read_ec)) {
        const base::ScopedDeadline watched(*deadlines_, watch_, socket_, deadline);
        std::tie(read_ec, n) = co_await socket_.async_read_some(readSpace(), kUseTuple);
    }
    if (read_ec) co_return readFailure(read_ec);
    read_end_ += n;
    co_return base::Status{};
}

net::mutable_buffer RedisConnection::readSpace() {
    return net::buffer(read_buffer_.get() + read_end_, read_capacity_ - read_end_);
}

base::Error RedisConnection::readFailure(const boost::system::error_code& ec) {
    if (watch_.expired() && ec != net::error::eof) {
        return MarkBroken(SocketError("read", network_, local_, remote_, kTimeoutCause));
    }
    return MarkBroken(SocketError("read", network_, local_, remote_, "read", ec));
}

void RedisConnection::makeRoomToRead() {
    if (read_begin_ == read_end_) {
        read_begin_ = read_end_ = 0;
    } else if (read_begin_ > 0) {
        std::memmove(read_buffer_.get(), read_buffer_.get() + read_begin_, read_end_ - read_begin_);
        read_end_ -= read_begin_;
        read_begin_ = 0;
    }
    if (read_end_ < read_capacity_) return;
    const std::size_t capacity = std::min(std::max(kInitialReadCapacity, read_capacity_ * 2), kMaxReadCapacity);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (read_end_ > 0) std::memcpy(grown.get(), read_buffer_.get(), read_end_);
    read_buffer_ = std::move(grown);
    read_capacity_ = capacity;
}

base::Status RedisConnection::CheckIdle() {
    if (std::optional<base::Error> recorded = broken_error()) return std::move(*recorded);
    // Bytes left over from a reply would be taken as the next one's.
    if (buffered()) return MarkBroken(base::Error{std::string(kUnexpectedDataText)});
    if (tls_) return checkIdleTls();
    char byte = 0;
    ssize_t peeked = 0;
    do {
        peeked = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return base::Status{};
    if (peeked == 0) return MarkBroken(SocketError("read", network_, local_, remote_, "read", net::error::eof));
    if (peeked > 0) return MarkBroken(base::Error{std::string(kUnexpectedDataText)});
    const boost::system::error_code ec(errno, boost::system::system_category());
    return MarkBroken(SocketError("read", network_, local_, remote_, "read", ec));
}

net::awaitable<base::Status> RedisConnection::StartTls(std::unique_ptr<TlsSession> session) {
    tls_ = std::move(session);
    const base::ScopedDeadline deadline(*deadlines_, watch_, socket_, base::DeadlineService::Clock::now() + io_timeout_);
    const auto handshakeError = [this](std::string_view cause) {
        std::string text = "tls handshake: ";
        text.append(cause);
        return MarkBroken(SocketError("dial", network_, local_, remote_, text));
    };
    for (;;) {
        const TlsSession::Status step = tls_->Handshake();
        // Our part of the exchange goes out before waiting for the server's,
        // and an alert about a failure before the socket closes.
        if (!tls_->pending().empty()) {
            boost::system::error_code write_ec;
            const net::const_buffer records = net::buffer(tls_->pending());
            if (!base::InjectedFault(base::FaultSite::kRedisWrite, write_ec)) {
                std::tie(write_ec, std::ignore) = co_await net::async_write(socket_, records, kUseTuple);
            }
            if (write_ec && step != TlsSession::Status::kFailed) {
                if (watch_.expired()) co_return handshakeError(kTimeoutCause);
                co_return handshakeError("write: " + ErrorCause(write_ec));
            }
            tls_->Sent(records.size());
        }
        if (step == TlsSession::Status::kDone) co_return base::Status{};
        if (step == TlsSession::Status::kFailed) co_return handshakeError(tls_->error());
        if (step == TlsSession::Status::kClosed) co_return handshakeError("EOF");
        if (watch_.expired()) co_return handshakeError(kTimeoutCause);
        boost::system::error_code read_ec;
        std::size_t n = 0;
        if (!base::InjectedFault(base::FaultSite::kRedisRead, read_ec)) {
            std::tie(read_ec, n) = co_await socket_.async_read_some(
                net::buffer(tls_->input_space(), TlsSession::kInputCapacity), kUseTuple);
        }
        if (read_ec == net::error::eof) co_return handshakeError("EOF");
        if (read_ec && watch_.expired()) co_return handshakeError(kTimeoutCause);
        if (read_ec) co_return handshakeError("read: " + ErrorCause(read_ec));
        tls_->Received(n);
    }
}

net::awaitable<base::Status> RedisConnection::receiveTls() {
    for (;;) {
        const net::mutable_buffer space = readSpace();
        std::size_t produced = 0;
        switch (tls_->Decrypt(static_cast<char*>(space.data()), space.size(), produced)) {
            case TlsSession::Status::kDone:
                read_end_ += produced;
                co_return base::Status{};
            case TlsSession::Status::kClosed:
                co_return MarkBroken(SocketError("read", network_, local_, remote_, "read", net::error::eof));
            case TlsSession::Status::kFailed: co_return tlsFailure("read", "tls");
            case TlsSession::Status::kWantMore: break;
        }
        // Several reads may make up one record; the deadline may pass
        // between two of them.
        if (watch_.expired()) co_return MarkBroken(SocketError("read", network_, local_, remote_, kTimeoutCause));
        boost::system::error_code read_ec;
        std::size_t n = 0;
        if (!base::InjectedFault(base::FaultSite::kRedisRead, read_ec)) {
            std::tie(read_ec, n) = co_await socket_.async_read_some(
                net::buffer(tls_->input_space(), TlsSession::kInputCapacity), kUseTuple);
        }
        if (read_ec) co_return readFailure(read_ec);
        tls_->Received(n);
    }
}

base::Status RedisConnection::trySendTls(std::string_view bytes, std::size_t& written) {
    written = 0;
    if (!tls_->Encrypt(bytes)) return tlsFailure("write", "tls");
    const std::string_view records = tls_->pending();
    boost::system::error_code ec;
    std::size_t sent = 0;
    if (!base::InjectedFault(base::FaultSite::kRedisWrite, ec)) sent = socket_.write_some(net::buffer(records), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec.clear();
        sent = 0;
    }
    if (ec) return MarkBroken(SocketError("write", network_, local_, remote_, "write", ec));
    tls_->Sent(sent);
    // The plaintext counts as written once its last record is; until then
    // SendRest sends what remains of the records.
    if (tls_->pending().empty()) written = bytes.size();
    return base::Status{};
}

base::Status RedisConnection::checkIdleTls() {
    // What the server sent meanwhile goes through the session: records that
    // carry no data (session tickets arrive after the handshake) are not
    // unexpected bytes; data, an alert or the end of the stream are. A few
    // reads at most: this must not wait, nor take in a flood.
    for (int reads = 0; reads < 4; ++reads) {
        ssize_t got = 0;
        do {
            got = ::recv(socket_.native_handle(), tls_->input_space(), TlsSession::kInputCapacity, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got == 0) return MarkBroken(SocketError("read", network_, local_, remote_, "read", net::error::eof));
        if (got < 0) {
            const boost::system::error_code ec(errno, boost::system::system_category());
            return MarkBroken(SocketError("read", network_, local_, remote_, "read", ec));
        }
        tls_->Received(static_cast<std::size_t>(got));
    }
    makeRoomToRead();
    const net::mutable_buffer space = readSpace();
    std::size_t produced = 0;
    switch (tls_->Decrypt(static_cast<char*>(space.data()), space.size(), produced)) {
        case TlsSession::Status::kWantMore: return base::Status{};
        case TlsSession::Status::kDone: return MarkBroken(base::Error{std::string(kUnexpectedDataText)});
        case TlsSession::Status::kClosed:
            return MarkBroken(SocketError("read", network_, local_, remote_, "read", net::error::eof));
        case TlsSession::Status::kFailed: break;
    }
    return tlsFailure("read", "tls");
}

base::Error RedisConnection::tlsFailure(std::string_view op, std::string_view step) {
    std::string cause(step);
    cause.append(": ").append(tls_->error());
    return MarkBroken(SocketError(op, network_, local_, remote_, cause));
}

base::Error RedisConnection::MarkBroken(base::Error error) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (!broken_) {
            broken_ = error;
            is_broken_.store(true, std::memory_order_release);
            boost::system::error_code ignored;
            socket_.close(ignored);
            first = true;
        }
    }
    // Outside the lock: the source takes its own.
    if (first && source_) source_->Suspect(generation_, false);
    return error;
}

void RedisConnection::SetSource(std::shared_ptr<AddressSource> source, std::uint64_t generation) {
    source_ = std::move(source);
    generation_ = generation;
}

bool RedisConnection::broken() const { return is_broken_.load(std::memory_order_acquire); }

std::optional<base::Error> RedisConnection::broken_error() const {
    // Every round trip asks; the lock is only needed once there is an error to copy.
    if (!broken()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return broken_;
}

void RedisConnection::Close() {
    std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace models
