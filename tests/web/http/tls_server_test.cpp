/*
 * Builds TLS server contexts from certificate, key and CA files on disk and checks which settings
 * are accepted, the exact text of each refusal, and what a reload does to the credentials in use.
 * The fixture makes the files once in a temporary directory shared by the tests. Tests that need
 * other files add them there under their own names, leaving the shared ones unchanged.
 */
#include "web/http/tls_server.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using testsupport::TempDir;
using testsupport::TlsFiles;
using web::TlsServerOptions;

class TlsServerTest : public ::testing::Test {
protected:
    // Runs once for the suite. The directory has to come first because the certificates are made
    // inside it.
    static void SetUpTestSuite() {
        dir_ = new TempDir("quorvane-tls-server");
        files_ = new TlsFiles(testsupport::MakeTlsFiles(dir_->path()));
        testsupport::WriteFile(dir_->path() / "garbage.pem", "not a certificate\n");
    }
    // Reverse order of creation, so the directory goes last.
    static void TearDownTestSuite() {
        delete files_;
        delete dir_;
    }
    // Only builds a name inside the directory and creates nothing, which is how "missing.pem" can
    // stand for an absent file.
    static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

    static TempDir* dir_;
    static TlsFiles* files_;
};

TempDir* TlsServerTest::dir_ = nullptr;
TlsFiles* TlsServerTest::files_ = nullptr;

TEST_F(TlsServerTest, EachUnusableSettingIsRefusedWithItsKeyFileAndReason) {
    const std::string cert = files_->server_cert.string();
    const std::string key = files_->server_key.string();
    const std::string ca = files_->ca_cert.string();
    const std::string missing = path("missing.pem");
    const std::string garbage = path("garbage.pem");
    struct Case {
        TlsServerOptions options;
        std::string text;
    };
    // Options are given in the order certificate, key, client certificates required, CA file. Each
    // case spoils one setting and leaves the others usable, so the message can only be about that
    // one. A directory gets past opening and fails on reading, hence "read:" where a missing file
    // says "open:". A key from another pair is reported against the key file, not the certificate.
    const std::vector<Case> cases = {
        {{"", key, false, ""}, "EnableHTTPS is true and HTTPSCertFile is empty"},
        {{cert, "", false, ""}, "EnableHTTPS is true and HTTPSKeyFile is empty"},
        {{cert, key, true, ""}, "EnableMutualHTTPS is true and TrustCaFile is empty"},
        {{missing, key, false, ""}, "HTTPSCertFile \"" + missing + "\": open: no such file or directory"},
        {{cert, missing, false, ""}, "HTTPSKeyFile \"" + missing + "\": open: no such file or directory"},
        {{cert, key, true, missing}, "TrustCaFile \"" + missing + "\": open: no such file or directory"},
        {{dir_->path().string(), key, false, ""},
         "HTTPSCertFile \"" + dir_->path().string() + "\": read: is a directory"},
        {{garbage, key, false, ""}, "HTTPSCertFile \"" + garbage + "\": no start line"},
        {{cert, garbage, false, ""}, "HTTPSKeyFile \"" + garbage + "\": no PEM private key: unsupported"},
        {{cert, files_->other_server_key.string(), false, ""},
         "HTTPSKeyFile \"" + files_->other_server_key.string() + "\": is not the key of the certificate in HTTPSCertFile"},
        {{cert, key, true, garbage}, "TrustCaFile \"" + garbage + "\": no certificate or crl found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto made = web::MakeTlsServerContext(c.options);
        // Must stop the test here, since error() is only meaningful when the result is not ok.
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().text, c.text);
    }
}

TEST_F(TlsServerTest, EcdsaAndRsaPairsAreTakenWithAndWithoutClientCertificates) {
    const std::string rsa_cert = path("rsa.crt");
    const std::string rsa_key = path("rsa.key");
    // Makes a self-signed RSA pair with the openssl command, which has to be installed where the
    // tests run. -nodes leaves the key unencrypted, so loading it needs no passphrase.
    const testsupport::CommandResult made_rsa =
        testsupport::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", rsa_key, "-out",
                                 rsa_cert, "-days", "1", "-subj", "/CN=localhost"});
    ASSERT_EQ(made_rsa.status, 0) << made_rsa.output;
    const std::vector<TlsServerOptions> good = {
        {files_->server_cert.string(), files_->server_key.string(), false, ""},
        {files_->server_cert.string(), files_->server_key.string(), true, files_->ca_cert.string()},
        {rsa_cert, rsa_key, false, ""},
    };
    for (const TlsServerOptions& options : good) {
        SCOPED_TRACE(options.cert_file);
        const auto made = web::MakeTlsServerContext(options);
        EXPECT_TRUE(made.ok()) << made.error().text;
    }
}

// A pair that cannot be used leaves the one in use; a good one replaces it.
TEST_F(TlsServerTest, AReloadKeepsThePairInUseWhenTheNewOneCannotBeUsed) {
    // The pair is copied to files of its own because this test overwrites them, and the suite's
    // files are shared with the other tests.
    const std::string cert = path("reload.crt");
    const std::string key = path("reload.key");
    testsupport::WriteFile(cert, testsupport::ReadFile(files_->server_cert));
    testsupport::WriteFile(key, testsupport::ReadFile(files_->server_key));
    auto loaded = web::TlsCredentials::Load({cert, key, false, ""});
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    web::TlsCredentials& credentials = *loaded.value();
    // Kept to compare with later: whether a reload replaced the credentials is judged by this
    // value changing or not.
    const auto first = credentials.Current();

    // Only the key changes, so the two files no longer belong together, as in a renewal caught
    // halfway.
    testsupport::WriteFile(key, testsupport::ReadFile(files_->other_server_key));
    const base::Status refused = credentials.Reload();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "HTTPSKeyFile \"" + key + "\": is not the key of the certificate in HTTPSCertFile");
    // The refused reload left the very same credentials in place, not an equal set loaded again.
    EXPECT_EQ(credentials.Current(), first);

    // The certificate now matches the key written above, so the same two paths hold a usable pair
    // again and the next reload takes it.
    testsupport::WriteFile(cert, testsupport::ReadFile(files_->other_server_cert));
    const base::Status reloaded = credentials.Reload();
    EXPECT_TRUE(reloaded.ok()) << reloaded.error().text;
    EXPECT_NE(credentials.Current(), first);
}

}  // namespace
