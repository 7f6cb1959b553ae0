// A connection's bytes, whatever carries them (plain TCP, TLS), as the
// taker of a long-lived answer sees them (web/http/handler.hpp). The
// connection loop itself is written against the concrete stream types and
// never pays for this interface; a taker, which outlives the loop and must
// not know how the bytes travel, holds one of these.
//
// Everything runs on the stream's own thread (executor()); a stream has at
// most one write and one input wait pending at a time.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace web {

class ByteStream {
public:
    using Pieces = std::array<boost::asio::const_buffer, 3>;
    using Handler = std::function<void(const boost::system::error_code&)>;

    ByteStream() = default;
    virtual ~ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    virtual boost::asio::any_io_executor executor() = 0;
    // Writes what goes out without waiting; would_block when nothing could.
    // A stream that cannot write without waiting (TLS records) always says
    // would_block, and the caller goes on with WriteAll.
    virtual std::size_t TryWrite(const Pieces& pieces, boost::system::error_code& ec) = 0;
    // Writes all of `pieces` (which must live until `done`), then `done`.
    virtual void WriteAll(const Pieces& pieces, Handler done) = 0;
    // Reads and passes over whatever the client sends; `done` runs once its
    // side ends, fails or the wait is cancelled.
    virtual void DiscardInput(Handler done) = 0;
    // Ends the pending operations (each reports operation_aborted).
    virtual void Cancel() = 0;
    // Nothing more will be written: the client sees the end after what went out.
    virtual void ShutdownSend() = 0;
    virtual void Close() = 0;

    // For a deadline watch (base::DeadlineService): cancels `stream`.
    static void CancelTarget(void* stream) { static_cast<ByteStream*>(stream)->Cancel(); }
};

// A non-blocking TCP socket's bytes.
std::unique_ptr<ByteStream> MakeTcpByteStream(boost::asio::ip::tcp::socket socket);

}  // namespace web
