/*
 * Opens a TLS connection to a port on the loopback interface, sends raw bytes and cuts the
 * decrypted stream into HTTP answers. The constructor does the setup and the handshake. A failure
 * with the CA, the client certificate, the connection or the handshake leaves a text in error_,
 * after which Send and fill refuse to work. Read and ReadUntil share buffer_, which fill tops up,
 * so bytes beyond one answer wait there for the next call. HttpsExchange runs the whole path once.
 */
#include "tests/support/tls_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/support.hpp"

namespace testsupport {

namespace {

// Reports the oldest code in OpenSSL's per-thread error queue and drops the others, so a later
// failure is not explained by leftovers. A call can fail with nothing queued, which gives
// "failed".
std::string sslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

TlsClient::TlsClient(int port, const TlsClientOptions& options) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx_, options.min_version);
    if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    // Zero means no cap and is also below TLS1_2_VERSION, so it has to be ruled out first. A cap
    // of TLS1_1_VERSION (0x0302, against 0x0303 for 1.2) enters the branch.
    if (options.max_version != 0 && options.max_version < TLS1_2_VERSION) {
        // OpenSSL's default security level refuses the old versions itself;
        // the test is about what the server accepts.
        SSL_CTX_set_security_level(ctx_, 0);
        (void)SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    }
    // Without a CA file the context keeps OpenSSL's client default of not verifying, and the
    // handshake goes on whatever certificate the server shows.
    if (!options.ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, options.ca_file.c_str(), nullptr) != 1) {
            error_ = "CA file: " + sslError();
            return;
        }
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    if (!options.cert_file.empty()) {
        // The certificate goes in before the key because OpenSSL then checks that the two belong
        // together, so a mismatched pair fails here and not during the handshake.
        if (SSL_CTX_use_certificate_chain_file(ctx_, options.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            error_ = "client certificate: " + sslError();
            return;
        }
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error_ = "connect failed";
        return;
    }
    // No read waits for ever, whatever the server does.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The receive time-out is already on the socket, so it also bounds the handshake's reads when
    // a server accepts and then stays silent.
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    // A session is offered in the first handshake message, so it must be set before SSL_connect.
    // The server may decline it and do a full handshake; Resumed() tells which happened.
    if (options.session != nullptr) SSL_set_session(ssl_, static_cast<SSL_SESSION*>(options.session));
    if (SSL_connect(ssl_) != 1) error_ = "handshake: " + sslError();
}

// SSL_set_fd does not hand the descriptor over to OpenSSL, so SSL_free leaves it open and it is
// closed here. The null and -1 checks cover a constructor that returned early.
TlsClient::~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

std::string TlsClient::version() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }

std::string TlsClient::PeerFingerprint() const {
    if (ssl_ == nullptr) return "";
    // The get1 form returns a reference of our own, which X509_free gives back once the digest is
    // taken.
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (certificate == nullptr) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    X509_digest(certificate, EVP_sha256(), digest, &size);
    X509_free(certificate);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

bool TlsClient::Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

// Under TLS 1.3 the ticket that makes a session resumable arrives after the handshake, so a read
// usually has to take place before this session is of use to another client.
void* TlsClient::session() const { return ssl_ != nullptr ? SSL_get_session(ssl_) : nullptr; }

bool TlsClient::Send(std::string_view raw) {
    if (!connected()) return false;
    while (!raw.empty()) {
        const int n = SSL_write(ssl_, raw.data(), static_cast<int>(raw.size()));
        if (n <= 0) return false;
        raw.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes one attempt to add bytes to buffer_. True means the caller may look again, not that
// something was added; false means the deadline, the end of the stream or a failed connection.
bool TlsClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (!connected() || eof_) return false;
    // Bytes OpenSSL has already decrypted no longer show on the socket, so polling for them could
    // wait out the deadline with data at hand.
    if (SSL_pending(ssl_) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    char chunk[16384];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
        // TLS 1.3 tickets come as records without application data.
        if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) return true;
        // A clean close and a read error both end the stream for good: later calls return false at
        // once, while bytes already in buffer_ stay readable.
        eof_ = true;
        ERR_clear_error();
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Bytes leave buffer_ only when a whole answer has been cut out, so after a time-out another Read
// can carry on with the same partial answer.
std::optional<HttpResponse> TlsClient::Read(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    HttpResponse response;
    // Keeping the last header's CRLF means each line in head has a terminator for the loop to
    // find. For "HTTP/1.1 200 OK", "A: b" and the blank line, end is 21 and head has 23
    // characters; the loop starts at 17, finds 21 and stops at 23.
    const std::string head = buffer_.substr(0, end + 2);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    const std::size_t space = status_line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    response.version = status_line.substr(0, space);
    response.status = std::atoi(status_line.c_str() + space + 1);
    if (const std::size_t second = status_line.find(' ', space + 1); second != std::string::npos) {
        response.reason = status_line.substr(second + 1);
    }
    std::optional<std::size_t> length;
    for (std::size_t at = line_end + 2; at < head.size();) {
        const std::size_t next = head.find("\r\n", at);
        const std::string line = head.substr(at, next - at);
        at = next + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers.emplace_back(line.substr(0, colon), value);
        if (lower(line.substr(0, colon)) == "content-length") length = std::stoul(value);
    }
    const std::size_t body_at = end + 4;
    if (length) {
        while (buffer_.size() < body_at + *length) {
            if (!fill(deadline)) return std::nullopt;
        }
    } else {
        // Without a Content-Length the body is whatever arrives until the stream ends or the
        // deadline passes, and either one yields an answer instead of nullopt. Chunked bodies are
        // kept with their chunk framing.
        while (fill(deadline)) {
        }
        length = buffer_.size() - body_at;
    }
    response.body = buffer_.substr(body_at, *length);
    response.raw = buffer_.substr(0, body_at + *length);
    buffer_.erase(0, body_at + *length);
    return response;
}

// Hands over the whole buffer, including bytes after the marker, and does so on a time-out too.
// The caller has to search the result to know whether the marker came.
std::string TlsClient::ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find(marker) == std::string::npos) {
        if (!fill(deadline)) break;
    }
    std::string out;
    out.swap(buffer_);
    return out;
}

std::optional<HttpResponse> HttpsExchange(int port, std::string_view raw, const TlsClientOptions& options) {
    TlsClient client(port, options);
    if (!client.connected() || !client.Send(raw)) return std::nullopt;
    return client.Read();
}

}  // namespace testsupport
