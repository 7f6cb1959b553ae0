/*
 * Builds the OpenSSL server context for HTTPS from the configured files, and wraps a TLS stream as
 * a ByteStream. MakeTlsServerContext tries the settings and files itself before OpenSSL loads
 * them, so that a failure comes back as one line naming the setting at fault. TlsCredentials keeps
 * the options and the context built from them; Reload builds a new context from the same options
 * and replaces the current one only if that succeeds.
 */
#include "web/http/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"

namespace web {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using TlsStream = ssl::stream<tcp::socket>;

// Applies to TLS 1.2 only, since OpenSSL configures the TLS 1.3 suites through a separate call.
// Each suite is listed for ECDSA and for RSA, so a certificate of either kind finds a match.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Sessions resume only within the context that names them so.
constexpr std::string_view kSessionContext = "quorvane-https";

std::string settingText(std::string_view key, std::string_view value, std::string_view cause) {
    std::string text(key);
    text.append(" ").append(base::Quoted(value)).append(": ").append(cause);
    return text;
}

// That a file cannot be opened says more than OpenSSL's report of it.
std::string unreadable(std::string_view key, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file != nullptr) {
        std::fclose(file);
        // A folder opens, and OpenSSL would then report no PEM in it.
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) return settingText(key, path, "read: is a directory");
        return {};
    }
    // errno is read first, before another call can change it.
    const error_code ec(errno, boost::system::system_category());
    std::string cause = ec.message();
    base::LowerFirstLetter(cause);
    return settingText(key, path, "open: " + cause);
}

// OpenSSL's reason alone, as our one-line errors continue it.
std::string loadCause(const error_code& ec) {
    std::string cause;
    if (ec.category() == net::error::get_ssl_category()) {
        // The error code carries OpenSSL's packed value as an int; the ERR functions take it as
        // unsigned long.
        const auto code = static_cast<unsigned long>(ec.value());
        const char* reason = ERR_reason_error_string(code);
        cause = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    } else {
        cause = ec.message();
    }
    base::LowerFirstLetter(cause);
    // OpenSSL's error queue belongs to the thread, and an entry left in it could be taken for the
    // result of a later TLS call there.
    ERR_clear_error();
    return cause;
}

// Certificate extensions are decoded into the shared CA certificates on
// first use; done here, before any handshake on any thread can see them.
void decodeTrustedCertificates(SSL_CTX* native) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(native));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // The store can also hold revocation lists, for which this is null. Purpose -1 tests for
        // no particular use; the call is made for the decoding it causes.
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            (void)X509_check_purpose(certificate, -1, 0);
        }
    }
}

// Owns one TLS connection. Cancel, ShutdownSend and Close act on the TCP socket beneath, so they
// neither send a TLS close_notify nor wait for the peer's. Pending reads and writes refer to the
// stream, so it must outlive them.
class TlsByteStream final : public ByteStream {
public:
    explicit TlsByteStream(TlsStream stream) : stream_(std::move(stream)) {}
    ~TlsByteStream() override { Close(); }

    net::any_io_executor executor() override { return stream_.get_executor(); }

    // Takes no bytes and reports would_block, so data goes out only through WriteAll.
    std::size_t TryWrite(const Pieces&, error_code& ec) override {
        ec = net::error::would_block;
        return 0;
    }

    // The bytes that the pieces point to are not copied and must stay valid until `done` runs.
    // Only one write may be in progress at a time, or their records would mix.
    void WriteAll(const Pieces& pieces, Handler done) override {
        net::async_write(stream_, pieces, [done = std::move(done)](const error_code& ec, std::size_t) { done(ec); });
    }

    // Records must be read to be passed over; a small buffer does for the
    // little a watcher's client sends.
    void DiscardInput(Handler done) override {
        // Each read overwrites the last and starts the next, so `done` runs once, at the first
        // error, which includes the peer's end of stream and a Cancel.
        stream_.async_read_some(net::buffer(sink_), [this, done = std::move(done)](const error_code& ec,
                                                                                    std::size_t) mutable {
            if (ec) {
                done(ec);
                return;
            }
            DiscardInput(std::move(done));
        });
    }

    void Cancel() override {
        error_code ignored;
        stream_.next_layer().cancel(ignored);
    }
    void ShutdownSend() override {
        error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    }
    void Close() override {
        error_code ignored;
        stream_.next_layer().close(ignored);
    }

private:
    TlsStream stream_;
    std::array<char, 256> sink_{};
};

}  // namespace

TlsServerOptions HttpsOptions(const settings::FrameworkSettings& framework) {
    TlsServerOptions options;
    options.cert_file = framework.HTTPSCertFile;
    options.key_file = framework.HTTPSKeyFile;
    options.mutual = framework.EnableMutualHTTPS;
    options.ca_file = framework.TrustCaFile;
    return options;
}

// Returns the first problem found. All files are tried for opening before any is parsed, so a
// missing key file is reported ahead of a malformed certificate.
base::Result<std::shared_ptr<ssl::context>> MakeTlsServerContext(const TlsServerOptions& options) {
    if (options.cert_file.empty()) return base::Error{"EnableHTTPS is true and HTTPSCertFile is empty"};
    if (options.key_file.empty()) return base::Error{"EnableHTTPS is true and HTTPSKeyFile is empty"};
    if (options.mutual && options.ca_file.empty()) return base::Error{"EnableMutualHTTPS is true and TrustCaFile is empty"};
    if (std::string problem = unreadable("HTTPSCertFile", options.cert_file); !problem.empty()) {
        return base::Error{std::move(problem)};
    }
    if (std::string problem = unreadable("HTTPSKeyFile", options.key_file); !problem.empty()) {
        return base::Error{std::move(problem)};
    }
    if (options.mutual) {
        if (std::string problem = unreadable("TrustCaFile", options.ca_file); !problem.empty()) {
            return base::Error{std::move(problem)};
        }
    }

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // Renegotiation would let a client demand handshake after handshake on one connection, and the
    // length of compressed records can reveal what they hold.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    (void)SSL_CTX_set_cipher_list(native, kTls12Ciphers);
    // The cache needs the session id context set below: when client certificates are verified,
    // OpenSSL fails a resumption that has none.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
    (void)SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                         static_cast<unsigned int>(kSessionContext.size()));
    // Record buffers stay with their connection rather than being allocated
    // again for every record.
    SSL_CTX_clear_mode(native, SSL_MODE_RELEASE_BUFFERS);

    error_code ec;
    context->use_certificate_chain_file(options.cert_file, ec);
    if (ec) return base::Error{settingText("HTTPSCertFile", options.cert_file, loadCause(ec))};
    // Loaded after the certificate, because OpenSSL then compares the two at once and can report a
    // mismatch here.
    context->use_private_key_file(options.key_file, ssl::context::pem, ec);
    const std::string mismatch =
        settingText("HTTPSKeyFile", options.key_file, "is not the key of the certificate in HTTPSCertFile");
    if (ec && ec.category() == net::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
        ERR_clear_error();
        return base::Error{mismatch};
    }
    // OpenSSL's reason alone ("unsupported") would not say what is wrong.
    if (ec) return base::Error{settingText("HTTPSKeyFile", options.key_file, "no PEM private key: " + loadCause(ec))};
    // A key of another type than the certificate, such as RSA beside ECDSA, is stored in a slot of
    // its own without that comparison, so only this check finds it.
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        return base::Error{mismatch};
    }

    if (options.mutual) {
        context->load_verify_file(options.ca_file, ec);
        if (ec) return base::Error{settingText("TrustCaFile", options.ca_file, loadCause(ec))};
        // The file is read a second time for its subject names, which the handshake sends so that
        // a client can choose a fitting certificate; the store loaded above does the verifying.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.ca_file.c_str());
        if (names == nullptr) {
            ERR_clear_error();
            return base::Error{settingText("TrustCaFile", options.ca_file, "no certificate found")};
        }
        // The context takes ownership of the names, so they are not freed here.
        SSL_CTX_set_client_CA_list(native, names);
        // With verify_peer alone, a client that sends no certificate would still complete the
        // handshake.
        context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
        decodeTrustedCertificates(native);
    }
    return context;
}

base::Result<std::shared_ptr<TlsCredentials>> TlsCredentials::Load(TlsServerOptions options) {
    base::Result<std::shared_ptr<ssl::context>> made = MakeTlsServerContext(options);
    if (!made.ok()) return made.error();
    return std::make_shared<TlsCredentials>(std::move(options), std::move(made.value()));
}

// Returns a shared copy, so a caller's context stays alive when Reload replaces it.
std::shared_ptr<ssl::context> TlsCredentials::Current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

base::Status TlsCredentials::Reload() {
    base::Result<std::shared_ptr<ssl::context>> made = MakeTlsServerContext(options_);
    if (!made.ok()) return made.error();
    // Locked only for the swap: the files are read and parsed before, so Current never waits for
    // the disk.
    std::lock_guard lock(mutex_);
    current_ = std::move(made.value());
    return {};
}

std::unique_ptr<ByteStream> MakeTlsByteStream(TlsStream stream) {
    return std::make_unique<TlsByteStream>(std::move(stream));
}

}  // namespace web
