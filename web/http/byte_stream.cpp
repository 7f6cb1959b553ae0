/*
 * Carries a long-lived answer over plain TCP by mapping each stream operation onto one owned
 * socket. Completions reach the caller through its handler, and input is read only to notice when
 * the client's side ends.
 */
#include "web/http/byte_stream.hpp"

#include <utility>

#include <boost/asio/write.hpp>

namespace web {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

class TcpByteStream final : public ByteStream {
public:
    explicit TcpByteStream(tcp::socket socket) : socket_(std::move(socket)) {}
    ~TcpByteStream() override { Close(); }

    net::any_io_executor executor() override { return socket_.get_executor(); }

    // Returns without waiting only because the socket is already in non-blocking mode; the
    // connection loop sets that before handing it over.
    std::size_t TryWrite(const Pieces& pieces, error_code& ec) override { return socket_.write_some(pieces, ec); }

    void WriteAll(const Pieces& pieces, Handler done) override {
        // The buffer descriptors are copied into the operation, the bytes they point to are not.
        net::async_write(socket_, pieces,
                         [done = std::move(done)](const error_code& ec, std::size_t) { done(ec); });
    }

    // A readiness wait holds no buffer while the client is quiet, which a
    // watcher's client nearly always is.
    void DiscardInput(Handler done) override {
        // After a successful wait the callback uses `this`, so the stream must still exist then.
        socket_.async_wait(tcp::socket::wait_read, [this, done = std::move(done)](const error_code& ec) mutable {
            if (ec) {
                done(ec);
                return;
            }
            std::array<char, 512> sink;
            for (;;) {
                error_code rec;
                const std::size_t n = socket_.read_some(net::buffer(sink), rec);
                // Input is used up: 1200 waiting bytes take reads of 512, 512 and 176, then this
                // ends the loop and a new wait starts.
                if (rec == net::error::would_block || rec == net::error::try_again) break;
                if (rec || n == 0) {
                    done(rec ? rec : net::error::eof);
                    return;
                }
            }
            DiscardInput(std::move(done));
        });
    }

    void Cancel() override {
        error_code ignored;
        socket_.cancel(ignored);
    }
    void ShutdownSend() override {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    void Close() override {
        // Also runs from the destructor, so a second close must be harmless.
        error_code ignored;
        socket_.close(ignored);
    }

private:
    tcp::socket socket_;
};

}  // namespace

std::unique_ptr<ByteStream> MakeTcpByteStream(tcp::socket socket) {
    return std::make_unique<TcpByteStream>(std::move(socket));
}

}  // namespace web
