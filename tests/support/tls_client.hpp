// A TLS client for tests of the service's HTTPS listener: OpenSSL over one
// blocking loopback connection, with the versions, the CA and the client
// certificate a test chooses, and what it needs to tell servers apart (the
// certificate they presented). Answers are framed by Content-Length, or run
// to the end of the stream.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/support.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport {

struct TlsClientOptions {
    std::filesystem::path ca_file;    // the server's certificate must chain to it; empty: not verified
    std::filesystem::path cert_file;  // a client certificate, with key_file; empty: none
    std::filesystem::path key_file;
    int min_version = 0;  // OpenSSL's version numbers (TLS1_1_VERSION ...); 0: the library's bounds
    int max_version = 0;
    // A session to resume (from an earlier client's session()); nullptr: none.
    void* session = nullptr;
};

class TlsClient {
public:
    TlsClient(int port, const TlsClientOptions& options);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Whether the handshake ended well; error() says why it did not.
    bool connected() const { return ssl_ != nullptr && error_.empty(); }
    const std::string& error() const { return error_; }
    std::string version() const;  // "TLSv1.3"
    // The SHA-256 fingerprint of the certificate the server presented, in hex.
    std::string PeerFingerprint() const;
    bool Resumed() const;
    // The session for a later client to resume (owned by this client; valid while it lives).
    void* session() const;

    bool Send(std::string_view raw);
    std::optional<HttpResponse> Read(std::chrono::milliseconds timeout = 10s);
    // What arrives until `marker` has, or the time-out passes or the stream ends.
    std::string ReadUntil(std::string_view marker, std::chrono::milliseconds timeout = 10s);

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string error_;
    std::string buffer_;
    bool eof_ = false;
};

// One request on a new HTTPS connection: its answer, or nullopt when the
// handshake or the exchange failed.
std::optional<HttpResponse> HttpsExchange(int port, std::string_view raw, const TlsClientOptions& options);

}  // namespace testsupport
