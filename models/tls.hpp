// TLS to Redis. The settings are turned into one client context at start-up
// (trust store or CA file, optional client certificate, verification on
// unless switched off explicitly); each connection then runs its own TLS
// session over memory buffers instead of over the socket. The connection
// keeps moving the bytes itself: the ciphertext goes through the same socket,
// the same non-blocking first write, the same deadlines and the same
// re-homing between I/O threads as a plain connection's bytes, and an idle
// connection can be looked at without a round trip. A session belongs to one
// connection and is used by one thread at a time; the context is shared and
// read-only once made.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "base/result.hpp"
#include "settings/store.hpp"

typedef struct ssl_st SSL;

namespace models {

// The TLS settings, as configured.
struct TlsOptions {
    bool enabled = false;
    std::string ca_file{};      // "": the system's trust store
    std::string cert_file{};    // client certificate (mutual TLS), with key_file
    std::string key_file{};
    std::string server_name{};  // "": the host of redisAddress
    bool insecure_skip_verify = false;
};

// redisTLS, redisTLSCAFile, redisTLSCertFile, redisTLSKeyFile,
// redisTLSServerName and redisTLSInsecureSkipVerify from `store`.
TlsOptions ReadTlsOptions(const settings::Store& store);

class TlsContext {
public:
    // Loads what the options name; the error says which setting and why
    // ("redisTLSCAFile "/etc/ca.pem": open: no such file or directory").
    // `address` is redisAddress, whose host is the name verified when none is
    // configured.
    static base::Result<std::shared_ptr<const TlsContext>> Make(const TlsOptions& options, std::string_view address);

    // The name (or IP address) the server's certificate must carry; "" when
    // nothing is verified.
    const std::string& server_name() const { return server_name_; }
    bool verifies() const { return verify_; }
    SSL* NewSsl() const;

    explicit TlsContext(boost::asio::ssl::context context);

private:
    boost::asio::ssl::context context_;
    std::string server_name_;
    bool verify_ = true;
    bool name_is_ip_ = false;
};

// One connection's TLS state: plaintext in and out, ciphertext handed to and
// taken from the connection.
class TlsSession {
public:
    static base::Result<std::unique_ptr<TlsSession>> Make(const TlsContext& context);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    enum class Status {
        kDone,      // handshake finished; or plaintext was produced
        kWantMore,  // more ciphertext from the server is needed
        kClosed,    // the server closed the TLS session
        kFailed,    // see error()
    };

    // One step of the handshake; send pending() before waiting for more.
    Status Handshake();

    // Encrypts all of `plain` into pending(). False on failure (error()).
    bool Encrypt(std::string_view plain);

    // Up to `capacity` bytes of plaintext into `out`; `produced` tells how
    // many (kDone only).
    Status Decrypt(char* out, std::size_t capacity, std::size_t& produced);

    // Where ciphertext read from the socket goes, and how much was put there.
    char* input_space() { return input_.get(); }
    static constexpr std::size_t kInputCapacity = 16 * 1024 + 512;
    void Received(std::size_t n);

    // Ciphertext waiting to be written, and taking away what was written.
    std::string_view pending() const { return std::string_view(output_).substr(output_sent_); }
    void Sent(std::size_t n);

    // Why the last step failed: OpenSSL's reason, with the certificate
    // check's verdict when that is what failed.
    const std::string& error() const { return error_; }

private:
    explicit TlsSession(SSL* ssl);
    void takeOutput();
    Status failed(int result);

    SSL* ssl_;
    std::unique_ptr<char[]> input_;
    std::string output_;
    std::size_t output_sent_ = 0;
    std::string error_;
};

}  // namespace models
