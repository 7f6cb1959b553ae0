/*
 * Turns the TLS settings into a client context and runs each connection's session over two memory
 * BIOs. TlsContext::Make loads and checks the files once; TlsSession::Make then takes an SSL from
 * NewSsl for each connection. Incoming ciphertext is written to input_space() and announced with
 * Received(), after which Handshake or Decrypt consumes it. What OpenSSL produces is moved by
 * takeOutput into output_, which the caller drains through pending() and Sent(). OpenSSL's error
 * queue belongs to the thread, not the session, so steps empty it first; a leftover entry would be
 * taken for the cause of a later failure.
 */
#include "models/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/text.hpp"
#include "models/socket_error.hpp"

namespace models {
namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL's texts, as our one-line errors continue them.
std::string reasonText(unsigned long code) {
    const char* reason = ERR_reason_error_string(code);
    // OpenSSL returns null for a code it has no text for; the reason number then stands in.
    std::string text = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    base::LowerFirstLetter(text);
    return text;
}

std::string settingText(std::string_view key, std::string_view value, std::string_view cause) {
    std::string text(key);
    text.append(" ").append(base::Quoted(value)).append(": ").append(cause);
    return text;
}

// A file OpenSSL is about to read: that it cannot be opened says more than
// OpenSSL's own report of it.
std::string unreadable(std::string_view key, const std::string& path) {
    // Opened only to learn whether it can be; an empty result means it can.
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file != nullptr) {
        std::fclose(file);
        return {};
    }
    // errno is copied before any other call can overwrite it.
    const boost::system::error_code ec(errno, boost::system::system_category());
    return settingText(key, path, "open: " + ErrorCause(ec));
}

// OpenSSL's reason alone: the library's name that Asio's text adds says
// nothing an operator can act on.
std::string loadCause(const boost::system::error_code& ec) {
    std::string cause;
    if (ec.category() == boost::asio::error::get_ssl_category()) {
        // Asio keeps OpenSSL's packed error code in the value, so casting it back is enough to
        // look up the reason.
        cause = reasonText(static_cast<unsigned long>(ec.value()));
    } else {
        cause = ec.message();
        base::LowerFirstLetter(cause);
    }
    // One failed load can queue several errors, and only the first was used.
    ERR_clear_error();
    return cause;
}

std::string loadFailure(std::string_view key, const std::string& path, const boost::system::error_code& ec) {
    return settingText(key, path, loadCause(ec));
}

// OpenSSL decodes a certificate's extensions into the certificate itself the
// first time a verification looks at them; two first handshakes on two I/O
// threads would do that at once to the one CA certificate they share. Done
// here, while only this thread knows the context, later handshakes only read.
void decodeTrustedCertificates(SSL_CTX* native) {
    // The store keeps ownership of the list and of each certificate in it, so nothing is freed
    // here.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(native));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // Entries that are not certificates, such as revocation lists, give null and are skipped.
        // Purpose -1 tests no purpose: the call is made only for the decoding it does on the way.
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            (void)X509_check_purpose(certificate, -1, 0);
        }
    }
}

}  // namespace

TlsOptions ReadTlsOptions(const settings::Store& store) {
    TlsOptions options;
    options.enabled = store.GetBool("redisTLS", false);
    options.ca_file = store.Get("redisTLSCAFile");
    options.cert_file = store.Get("redisTLSCertFile");
    options.key_file = store.Get("redisTLSKeyFile");
    options.server_name = store.Get("redisTLSServerName");
    options.insecure_skip_verify = store.GetBool("redisTLSInsecureSkipVerify", false);
    return options;
}

TlsContext::TlsContext(ssl::context context) : context_(std::move(context)) {}

base::Result<std::shared_ptr<const TlsContext>> TlsContext::Make(const TlsOptions& options, std::string_view address) {
    auto made = std::make_shared<TlsContext>(ssl::context(ssl::context::tls_client));
    SSL_CTX* native = made->context_.native_handle();
    // The client method negotiates a version with the server; this floor makes it refuse TLS 1.0
    // and 1.1.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // Record buffers stay with their connection: released after each record
    // they would be allocated again for the next one, and at their size each
    // allocation is pages of its own from the system (see M_MMAP_THRESHOLD).
    SSL_CTX_clear_mode(native, SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code ec;

    made->verify_ = !options.insecure_skip_verify;
    if (made->verify_) {
        made->context_.set_verify_mode(ssl::verify_peer, ec);
        if (options.ca_file.empty()) {
            made->context_.set_default_verify_paths(ec);
            if (ec) return base::Error{"the system's trust store: " + loadCause(ec)};
        } else {
            if (std::string problem = unreadable("redisTLSCAFile", options.ca_file); !problem.empty()) {
                return base::Error{std::move(problem)};
            }
            // The system's trust store is not loaded on this branch, so only certificates from
            // this file are trusted.
            made->context_.load_verify_file(options.ca_file, ec);
            if (ec) return base::Error{loadFailure("redisTLSCAFile", options.ca_file, ec)};
            decodeTrustedCertificates(native);
        }
        made->server_name_ = options.server_name;
        // Without a configured name the host of the address is used: "cache:6380" gives "cache". A
        // Unix socket path has no host, so there the setting is required and the check below fails
        // without it.
        if (made->server_name_.empty() && !base::IsUnixSocketPath(address)) {
            if (const auto split = base::SplitHostPort(address); split.ok()) {
                made->server_name_ = std::string(split.value().host);
            }
        }
        if (made->server_name_.empty()) {
            return base::Error{"redisTLSServerName is empty and redisAddress names no host: there is no name to "
                               "verify the server's certificate against"};
        }
        boost::system::error_code ip_ec;
        (void)boost::asio::ip::make_address(made->server_name_, ip_ec);
        made->name_is_ip_ = !ip_ec;
    } else {
        made->context_.set_verify_mode(ssl::verify_none, ec);
    }

    // True when exactly one of the two is set. Both empty means no client certificate.
    if (options.cert_file.empty() != options.key_file.empty()) {
        return base::Error{"redisTLSCertFile and redisTLSKeyFile go together: one of them is empty"};
    }
    if (!options.cert_file.empty()) {
        if (std::string problem = unreadable("redisTLSCertFile", options.cert_file); !problem.empty()) {
            return base::Error{std::move(problem)};
        }
        if (std::string problem = unreadable("redisTLSKeyFile", options.key_file); !problem.empty()) {
            return base::Error{std::move(problem)};
        }
        // The certificate goes in before the key: OpenSSL compares a key with the certificate
        // already installed, which is how the mismatch below comes to light.
        made->context_.use_certificate_chain_file(options.cert_file, ec);
        if (ec) return base::Error{loadFailure("redisTLSCertFile", options.cert_file, ec)};
        made->context_.use_private_key_file(options.key_file, ssl::context::pem, ec);
        // A mismatch is told apart from an unreadable key, so that the error points at the pair of
        // settings and not at the file's format.
        if (ec && ec.category() == boost::asio::error::get_ssl_category() &&
            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            return base::Error{settingText("redisTLSKeyFile", options.key_file,
                                           "is not the key of the certificate in redisTLSCertFile")};
        }
        if (ec) return base::Error{loadFailure("redisTLSKeyFile", options.key_file, ec)};
        if (SSL_CTX_check_private_key(native) != 1) {
            ERR_clear_error();
            return base::Error{settingText("redisTLSKeyFile", options.key_file,
                                           "is not the key of the certificate in redisTLSCertFile")};
        }
    }
    // From here on the context can be reached only as const, which is what lets connections on
    // several threads share it.
    return std::shared_ptr<const TlsContext>(std::move(made));
}

// Returns an SSL the caller must free, or null on failure. SSL_new takes its own counted reference
// to the SSL_CTX, so the const_cast changes no setting and a session may outlive this object.
SSL* TlsContext::NewSsl() const {
    SSL* ssl = SSL_new(const_cast<ssl::context&>(context_).native_handle());
    if (ssl == nullptr) return nullptr;
    bool ok = true;
    if (verify_) {
        if (name_is_ip_) {
            // An address goes in no name indication; the certificate must
            // list it as an IP address.
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name_.c_str()) == 1;
        } else {
            // The first call sends the name, so that a server with several certificates can
            // choose; the second makes verification compare it. Without the second, a certificate
            // for another name would pass if its issuer is trusted.
            ok = SSL_set_tlsext_host_name(ssl, server_name_.c_str()) == 1 && SSL_set1_host(ssl, server_name_.c_str()) == 1;
        }
    }
    if (!ok) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

base::Result<std::unique_ptr<TlsSession>> TlsSession::Make(const TlsContext& context) {
    ERR_clear_error();
    SSL* ssl = context.NewSsl();
    BIO* in = ssl != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
    BIO* out = in != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
    // Each object is made only if the one before it was, so a null `out` covers all three
    // failures. The error code is read before the cleanup, which frees whatever exists.
    if (out == nullptr) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (in != nullptr) BIO_free(in);
        if (ssl != nullptr) SSL_free(ssl);
        return base::Error{"tls: " + reasonText(code)};
    }
    // Empty buffers mean "nothing yet", never the end of the stream: the
    // connection sees the end on the socket itself.
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    // The SSL now owns both BIOs: SSL_free in the destructor releases them, and they must not be
    // freed separately.
    SSL_set_bio(ssl, in, out);
    // OpenSSL refuses to start a handshake before a side has been chosen.
    SSL_set_connect_state(ssl);
    return std::unique_ptr<TlsSession>(new TlsSession(ssl));
}

// Takes ownership of `ssl`. The input buffer is left uninitialised, since the socket fills it
// before Received() reads from it.
TlsSession::TlsSession(SSL* ssl) : ssl_(ssl), input_(std::make_unique_for_overwrite<char[]>(kInputCapacity)) {}

TlsSession::~TlsSession() { SSL_free(ssl_); }

// Appends OpenSSL's output behind the bytes still unsent. With 100 bytes held, 40 of them sent,
// and 50 waiting, the new ones start at offset 100 and pending() shows 110. The string may
// reallocate, so a view taken from pending() earlier is no longer valid.
void TlsSession::takeOutput() {
    BIO* out = SSL_get_wbio(ssl_);
    const std::size_t waiting = BIO_ctrl_pending(out);
    if (waiting == 0) return;
    if (output_sent_ == output_.size()) {
        output_.clear();
        output_sent_ = 0;
    }
    const std::size_t at = output_.size();
    output_.resize(at + waiting);
    const int taken = BIO_read(out, output_.data() + at, static_cast<int>(waiting));
    // Cut back to what was really read, so that filler bytes never reach the socket.
    output_.resize(at + (taken > 0 ? static_cast<std::size_t>(taken) : 0));
}

// Sorts out a result that was not a success. Only kFailed sets error_; the other outcomes leave
// the previous text in place.
TlsSession::Status TlsSession::failed(int result) {
    const int kind = SSL_get_error(ssl_, result);
    if (kind == SSL_ERROR_WANT_READ) return Status::kWantMore;
    if (kind == SSL_ERROR_ZERO_RETURN) return Status::kClosed;
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        // An empty queue gives no reason to quote, so the text comes from the kind of error alone.
        error_ = kind == SSL_ERROR_SYSCALL ? "unexpected end of stream" : "error " + std::to_string(kind);
    } else {
        error_ = reasonText(code);
        // The reason by itself says only that verification failed; the verdict adds why, as in
        // "certificate verify failed: certificate has expired".
        if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            const long verdict = SSL_get_verify_result(ssl_);
            if (verdict != X509_V_OK) error_.append(": ").append(X509_verify_cert_error_string(verdict));
        }
    }
    ERR_clear_error();
    return Status::kFailed;
}

TlsSession::Status TlsSession::Handshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    // The handshake's own records, and an alert when it failed.
    takeOutput();
    // The last step can leave records of its own, so pending() has to be sent after kDone too.
    if (result == 1) return Status::kDone;
    return failed(result);
}

bool TlsSession::Encrypt(std::string_view plain) {
    ERR_clear_error();
    while (!plain.empty()) {
        // SSL_write takes an int, so longer input goes in pieces of at most INT_MAX bytes.
        const int chunk = static_cast<int>(std::min<std::size_t>(plain.size(), INT_MAX));
        const int written = SSL_write(ssl_, plain.data(), chunk);
        if (written <= 0) {
            // For kWantMore and kClosed failed() sets no text, but the caller is promised one
            // whenever this returns false.
            if (failed(written) != Status::kFailed) error_ = "session closed";
            takeOutput();
            return false;
        }
        plain.remove_prefix(static_cast<std::size_t>(written));
    }
    takeOutput();
    return true;
}

// OpenSSL keeps what does not fit in `out` for the next call, so the caller repeats until the
// status is not kDone: a 16384-byte record read 4096 bytes at a time takes four calls, and a fifth
// gives kWantMore if nothing else has arrived.
TlsSession::Status TlsSession::Decrypt(char* out, std::size_t capacity, std::size_t& produced) {
    produced = 0;
    ERR_clear_error();
    const int result = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
    if (result > 0) {
        produced = static_cast<std::size_t>(result);
        return Status::kDone;
    }
    // Records the server sends after the handshake (session tickets) are
    // taken here and produce nothing; answers they call for go out with the
    // next write.
    return failed(result);
}

// The bytes are copied into the read BIO, so input_space() can be filled again at once. `n` must
// not exceed kInputCapacity.
void TlsSession::Received(std::size_t n) {
    if (n > 0) (void)BIO_write(SSL_get_rbio(ssl_), input_.get(), static_cast<int>(n));
}

// Moves an offset instead of erasing from the front: with 300 bytes pending, Sent(100) leaves 200
// and Sent(200) then empties the buffer. The reset keeps output_sent_ within output_, which the
// substr in pending() depends on.
void TlsSession::Sent(std::size_t n) {
    output_sent_ += n;
    if (output_sent_ >= output_.size()) {
        output_.clear();
        output_sent_ = 0;
    }
}

}  // namespace models
