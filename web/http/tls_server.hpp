// HTTPS: the server's TLS context, made from the certificate and key files
// (and, for mutual TLS, the CA that client certificates must chain to), and
// renewed in place: connections made after a reload get the new pair, those
// already open keep theirs. TLS 1.2 and 1.3 only; for 1.2 the ECDHE suites
// with AES-GCM and CHACHA20-POLY1305 (the widely used "intermediate"
// profile), for 1.3 OpenSSL's defaults. Sessions resume by ticket or from
// the context's session cache.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/result.hpp"
#include "settings/framework.hpp"
#include "web/http/byte_stream.hpp"

namespace web {

// The settings, named in error texts by their keys.
struct TlsServerOptions {
    std::string cert_file;  // HTTPSCertFile: the certificate chain, PEM, leaf first
    std::string key_file;   // HTTPSKeyFile: its private key, PEM
    bool mutual = false;    // EnableMutualHTTPS: clients must present a certificate
    std::string ca_file;    // TrustCaFile: what client certificates must chain to
};

// HTTPSCertFile, HTTPSKeyFile, EnableMutualHTTPS and TrustCaFile.
TlsServerOptions HttpsOptions(const settings::FrameworkSettings& framework);

// Everything the files must be for a context to be made, each failure with
// the key and file it is about, e.g.
// `HTTPSCertFile "/etc/q/cert.pem": open: no such file or directory`.
base::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsServerContext(const TlsServerOptions& options);

// The context new connections get. Current from any thread.
class TlsCredentials {
public:
    static base::Result<std::shared_ptr<TlsCredentials>> Load(TlsServerOptions options);
    explicit TlsCredentials(TlsServerOptions options, std::shared_ptr<boost::asio::ssl::context> context)
        : options_(std::move(options)), current_(std::move(context)) {}

    std::shared_ptr<boost::asio::ssl::context> Current() const;
    // Reads the files again; on failure the pair in use stays, and the error
    // says why.
    base::Status Reload();

private:
    const TlsServerOptions options_;
    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> current_;
};

// A TLS connection's bytes, for a taker (web/http/handler.hpp).
std::unique_ptr<ByteStream> MakeTlsByteStream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream);

}  // namespace web
