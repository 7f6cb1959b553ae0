// One connection to the Redis server, over TCP or a Unix socket: reused write
// and read buffers, the reply parser, per-command deadlines (3 seconds in the
// service), and the broken record.
//
// A pooled connection is used by one borrower at a time, but successive
// borrowers may run on different strands and threads (the pool's lock orders
// them). Every wait on the socket has finished before Execute continues, and
// its deadline is watched by the socket's context only while it lasts, so no
// handler of an earlier borrower can touch the socket later. Between borrows
// a connection holds no pending operation, which is what lets MoveTo re-home
// it.
//
// Over TLS the connection runs its session itself (models/tls): plaintext is
// encrypted into the session's buffer and written through the socket as a
// plain connection's bytes are, and what is read is decrypted into the read
// buffer; every path below stays the same.
//
// A pipelined connection is driven instead through Send/SendRest and
// ParseBuffered/ReceiveMore by one writer and one reader at once, both on the
// connection's own context: reads and writes have separate deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "base/result.hpp"
#include "base/deadline.hpp"
#include "models/resp.hpp"

namespace models {

class TlsSession;

// Where a connection's address came from when something outside the
// configuration names it (Sentinel): told when the connection finds that the
// address may no longer be the primary, and asked whether the connection
// still belongs to the current answer. Shared by every connection dialled
// through it, on any thread.
class AddressSource {
public:
    virtual ~AddressSource() = default;
    // The generation of the current answer; a connection dialled under an
    // older one is no longer to be used.
    virtual std::uint64_t generation() const = 0;
    // A connection dialled under `generation` failed (`not_primary`: the
    // server refused a write as a replica): the next dial asks again.
    virtual void Suspect(std::uint64_t generation, bool not_primary) = 0;
};

// Bytes that arrive when no command waits for them: kept, they would be taken
// as the next command's reply.
inline constexpr std::string_view kUnexpectedDataText = "protocol error: unexpected data after reply";

// The executor a connection's socket and timer are built on for a borrower
// running on `executor`: its strand (if any) stripped. A connection outlives
// its borrower and serves borrowers on other strands, so its I/O completions
// must not queue behind one strand's unrelated work; the borrower's coroutine
// still resumes on its own executor.
boost::asio::any_io_executor ConnectionExecutor(const boost::asio::any_io_executor& executor);

// The identity of the execution context behind an executor.
const void* ContextOf(const boost::asio::any_io_executor& executor);

class RedisConnection {
public:
    // `local` and `remote` ("127.0.0.1:40000"; "" and the path for a Unix
    // socket) name the endpoints in error texts, after the network, which the
    // socket's address family tells. A TCP socket converts into the socket
    // taken here. The socket may also be unopened (the pool's tests do that).
    // `io_timeout` bounds each write, and each reply from the end of its write.
    RedisConnection(boost::asio::generic::stream_protocol::socket socket, std::string local, std::string remote,
                    std::chrono::nanoseconds io_timeout = std::chrono::seconds(3));
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Runs the TLS handshake over the connected socket, within the I/O
    // time-out; from then on every byte goes through `session`. A failure
    // breaks the connection and comes back in the dial's shape
    // ("dial tcp 127.0.0.1:40000->127.0.0.1:6380: tls handshake: certificate
    // verify failed: unable to get local issuer certificate").
    boost::asio::awaitable<base::Status> StartTls(std::unique_ptr<TlsSession> session);

    // One round trip: writes the command and reads exactly one reply. A
    // server error reply comes back as the error (text after "-") and leaves
    // the connection healthy. A write or read failure or a protocol violation
    // breaks the connection (see MarkBroken) and is returned. On a broken
    // connection the recorded error is returned without any I/O. The reply
    // stays valid until the next Execute.
    boost::asio::awaitable<base::Result<const Reply*>> Execute(std::string_view command,
                                                               std::span<const std::string_view> args);

    // The pieces of a round trip, for a caller that keeps several commands
    // in flight. Sends as much of `bytes` as the socket takes without
    // waiting; `written` tells how much went out.
    base::Status TrySend(std::string_view bytes, std::size_t& written);
    // Sends the rest of `bytes` after `written`, waiting for room for up to
    // the I/O time-out.
    boost::asio::awaitable<base::Status> SendRest(std::string_view bytes, std::size_t written);
    // Starts reading a new reply (forgetting the previous one).
    void StartReply();
    // Feeds the bytes already received to the reply being read; nothing
    // waits. kFailed has broken the connection with the parser's error.
    ReplyParser::Status ParseBuffered();
    // Receives more bytes, waiting no later than `deadline`.
    boost::asio::awaitable<base::Status> ReceiveMore(base::DeadlineService::Clock::time_point deadline);
    // After ParseBuffered said kDone, until StartReply.
    const Reply& reply() const { return parser_.reply(); }
    const base::Error& parse_error() const { return parser_.error(); }
    // Bytes received and not yet taken by a reply.
    bool buffered() const { return read_begin_ != read_end_; }

    // Whether a connection that sat idle is still fit to carry a command,
    // found without waiting and without a round trip: one non-blocking peek
    // at the socket. The server having closed or reset it, or bytes nobody
    // asked for, break the connection and come back as the error.
    base::Status CheckIdle();

    std::chrono::nanoseconds io_timeout() const { return io_timeout_; }

    // Records `error` as the first fatal error unless one is recorded already,
    // and closes the socket; returns `error` for the caller to pass on.
    base::Error MarkBroken(base::Error error);
    bool broken() const;
    std::optional<base::Error> broken_error() const;

    // Closes the socket (again: no effect). Sends nothing.
    void Close();

    // Ties the connection to the answer it was dialled under; from then on a
    // failure or a refused write is reported to `source`. Once, right after
    // the dial, before the connection is shared.
    void SetSource(std::shared_ptr<AddressSource> source, std::uint64_t generation);
    // Whether the source has moved on since this connection was dialled:
    // the connection then goes at its next use. False without a source.
    bool stale() const { return source_ && source_->generation() != generation_; }

    // The execution context whose reactor the socket is registered with;
    // compared with ContextOf(borrower's executor) to spot a foreign borrower.
    const void* context() const { return context_; }
    // Re-registers the socket with the context behind `executor`
    // (strands stripped), so that the borrower's waits complete on its own
    // thread instead of hopping through another one. Only between round
    // trips. Does nothing when the connection already lives there.
    void MoveTo(const boost::asio::any_io_executor& executor);

    // "tcp" or "unix", as error texts name it.
    std::string_view network() const { return network_; }
    const std::string& local() const { return local_; }
    const std::string& remote() const { return remote_; }

private:
    void makeRoomToRead();
    // The free end of the read buffer (after makeRoomToRead).
    boost::asio::mutable_buffer readSpace();
    // A failed read as its error (a time-out when our deadline cut it),
    // having broken the connection.
    base::Error readFailure(const boost::system::error_code& ec);
    // The TLS counterparts of the socket operations: plaintext into the
    // read buffer (reading ciphertext as needed; watch_ bounds it), and the
    // session's pending ciphertext out.
    boost::asio::awaitable<base::Status> receiveTls();
    base::Status trySendTls(std::string_view bytes, std::size_t& written);
    base::Status checkIdleTls();
    base::Error tlsFailure(std::string_view op, std::string_view step);

    boost::asio::generic::stream_protocol::socket socket_;
    base::DeadlineService* deadlines_;  // of the socket's context
    base::DeadlineWatch watch_;         // the read in progress, if any
    base::DeadlineWatch write_watch_;   // the write in progress, if any
    const void* context_;         // ContextOf(socket_'s executor)
    std::chrono::nanoseconds io_timeout_;
    boost::asio::generic::stream_protocol protocol_;  // of the open socket, to re-register it
    std::string_view network_;                        // kTcpNetwork or kUnixNetwork
    std::string local_;
    std::string remote_;
    std::string write_buffer_;  // cleared per command; keeps its capacity
    // Bytes received but not yet parsed sit in [read_begin_, read_end_).
    std::unique_ptr<char[]> read_buffer_;
    std::size_t read_capacity_ = 0;
    std::size_t read_begin_ = 0;
    std::size_t read_end_ = 0;
    ReplyParser parser_;
    std::unique_ptr<TlsSession> tls_;  // null over plain TCP or a Unix socket
    std::shared_ptr<AddressSource> source_;  // null when the address is the configured one
    std::uint64_t generation_ = 0;           // the source's generation at the dial

    mutable std::mutex mutex_;           // guards broken_ and the closing of the socket
    std::optional<base::Error> broken_;  // the first fatal error; never replaced
    std::atomic<bool> is_broken_{false};  // set with broken_, read without the lock
};

}  // namespace models
