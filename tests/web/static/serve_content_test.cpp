// Whole answers for an in-memory file written into a request context: types,
// validators, conditions and ranges together.
#include "web/static/serve_content.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/context.hpp"
#include "web/http/date.hpp"
#include "web/static/media_registry.hpp"
#include "web/static/media_types.hpp"

namespace {

constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

// Each digit equals its own offset, so a body such as "234" shows directly which bytes were sent.
constexpr std::string_view kDigits = "0123456789";

// A test calls Request, then Serve, then reads the response from ctx_. Request clears the previous
// exchange, so one test can run several in turn.
class ServeContentTest : public ::testing::Test {
protected:
    // The registry must be filled before any answer is built, because Content-Type is taken from
    // it. Once for the suite is enough, as the tests only read it.
    static void SetUpTestSuite() { web::LoadMediaTypes(web::BuiltinMediaTypes()); }

    void Request(std::string_view method, std::vector<std::pair<std::string, std::string>> headers = {}) {
        ctx_.Reset();
        ctx_.request.method = method;
        ctx_.request.headers.clear();
        for (auto& [name, value] : headers) ctx_.request.headers.push_back(web::Field{name, value});
        // The count is a field of its own beside the vector, so it must be set by hand to agree
        // with the headers just added.
        ctx_.request.header_count = ctx_.request.headers.size();
    }
    void Serve(std::string_view name, std::string_view content, std::optional<std::int64_t> modified = kModified) {
        // The fixture keeps its own reference to the bytes, so they stay alive while the response
        // points at them and can be compared afterwards.
        content_ = std::make_shared<const std::string>(content);
        web::ServeContent(ctx_, name, modified, content_);
    }
    // Every response header as "Name: value" lines, in order.
    std::string Headers() const {
        std::string text;
        for (std::size_t i = 0; i < ctx_.response.header_count(); ++i) {
            text += ctx_.response.headers()[i].name + ": " + ctx_.response.headers()[i].value + "\n";
        }
        return text;
    }
    // Content may be in the response's own body or in the shared one, so both are joined and a
    // test needn't know which was used.
    std::string Body() const { return ctx_.response.body() + std::string(ctx_.response.shared_body()); }

    web::Context ctx_;
    std::shared_ptr<const std::string> content_;
};

TEST_F(ServeContentTest, WholeBodyWithTypeLengthAndValidators) {
    Request("GET");
    Serve("static/app.css", "body{}");
    EXPECT_EQ(ctx_.response.status(), 200);
    // Compares the full text, so an extra, missing or reordered header fails as well as a wrong
    // value.
    EXPECT_EQ(Headers(), "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n"
                         "Content-Type: text/css; charset=utf-8\n"
                         "Accept-Ranges: bytes\n"
                         "Content-Length: 6\n");
    EXPECT_EQ(Body(), "body{}");
    EXPECT_TRUE(ctx_.response.body().empty()) << "the cached bytes are sent, not copied";
}

// The Range header has no effect on HEAD: the status is 200 rather than 206, and the length is
// that of the whole file, 6, although no body is sent.
TEST_F(ServeContentTest, HeadGetsTheHeadersOnly) {
    Request("HEAD", {{"Range", "bytes=0-1"}});
    Serve("static/app.css", "body{}");
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(ctx_.response.Header("Content-Length"), "6");
    EXPECT_EQ(ctx_.response.Header("Content-Range"), "");
    EXPECT_EQ(Body(), "");
}

TEST_F(ServeContentTest, NotModifiedAndPreconditionFailed) {
    Request("GET", {{"If-Modified-Since", std::string(kModifiedText)}});
    Serve("static/app.css", "body{}");
    EXPECT_EQ(ctx_.response.status(), 304);
    // Only the validator remains: an answer without a body must not carry a type, a length or
    // Accept-Ranges.
    EXPECT_EQ(Headers(), "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n");
    EXPECT_EQ(Body(), "");

    // The client's date is a minute before the file's time, so the file has changed since then and
    // the condition fails.
    Request("GET", {{"If-Unmodified-Since", web::FormatHttpDate(kModified - 60)}});
    Serve("static/app.css", "body{}");
    EXPECT_EQ(ctx_.response.status(), 412);
    EXPECT_EQ(Headers(), "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n");
    EXPECT_EQ(Body(), "");
}

TEST_F(ServeContentTest, OneRange) {
    // Both ends are included, so 2-4 is three bytes.
    Request("GET", {{"Range", "bytes=2-4"}});
    Serve("static/digits.txt", kDigits);
    EXPECT_EQ(ctx_.response.status(), 206);
    EXPECT_EQ(Headers(), "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n"
                         "Content-Type: text/plain; charset=utf-8\n"
                         "Accept-Ranges: bytes\n"
                         "Content-Range: bytes 2-4/10\n"
                         "Content-Length: 3\n");
    EXPECT_EQ(Body(), "234");
}

TEST_F(ServeContentTest, SeveralRangesAsMultipart) {
    // "-2" asks for the last two bytes, which are 8-9 of 10.
    Request("GET", {{"Range", "bytes=0-1,-2"}});
    Serve("static/digits.txt", kDigits);
    EXPECT_EQ(ctx_.response.status(), 206);
    const std::string type(ctx_.response.Header("Content-Type"));
    const std::string_view kLead = "multipart/byteranges; boundary=";
    // Checked with ASSERT because the boundary is cut from the text behind this lead. It is
    // random, so the expected body can only be put together after reading it from the header.
    ASSERT_TRUE(type.starts_with(kLead)) << type;
    const std::string boundary = type.substr(kLead.size());
    // The line break before a boundary belongs to the delimiter, so the first boundary has none
    // and the last one ends in "--". Each part repeats the file's type and states its own range.
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
                                 "\r\n--" + boundary +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 8-9/10\r\n\r\n89"
                                 "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(Body(), expected);
    // The length covers the delimiters and part headers too, not just the four content bytes.
    EXPECT_EQ(ctx_.response.Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(*content_, kDigits) << "the shared content is never touched";
}

TEST_F(ServeContentTest, UnsatisfiableAndOversizedRanges) {
    Request("GET", {{"Range", "bytes=10-20"}});
    Serve("static/digits.txt", kDigits);
    EXPECT_EQ(ctx_.response.status(), 416);
    EXPECT_EQ(Headers(), "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n"
                         "Accept-Ranges: bytes\n"
                         "Content-Range: bytes */10\n");
    EXPECT_EQ(Body(), "");

    // Three times the full body would send 30 bytes for a file of 10, so the ranges are dropped
    // and the file is sent once with status 200.
    Request("GET", {{"Range", "bytes=0-9,0-9,0-9"}});
    Serve("static/digits.txt", kDigits);
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(ctx_.response.Header("Content-Length"), "10");
    EXPECT_EQ(Body(), kDigits);
}

TEST_F(ServeContentTest, IfRangeWithAnOlderDateGetsTheWholeBody) {
    // The date doesn't match the file, so the client's partial copy may be stale. Range is then
    // ignored instead of failing the request.
    Request("GET", {{"Range", "bytes=0-1"}, {"If-Range", web::FormatHttpDate(kModified - 1)}});
    Serve("static/digits.txt", kDigits);
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(Body(), kDigits);

    Request("GET", {{"Range", "bytes=0-1"}, {"If-Range", std::string(kModifiedText)}});
    Serve("static/digits.txt", kDigits);
    EXPECT_EQ(ctx_.response.status(), 206);
    EXPECT_EQ(Body(), "01");
}

TEST_F(ServeContentTest, UnknownExtensionIsSniffedAndUnknownTimeOmitted) {
    Request("GET");
    // The registry has no type for this extension, so text/html comes from looking at the bytes.
    // Without a modification time there is no Last-Modified line.
    Serve("static/page.unknownext", "<html><body>x</body></html>", std::nullopt);
    EXPECT_EQ(Headers(), "Content-Type: text/html; charset=utf-8\n"
                         "Accept-Ranges: bytes\n"
                         "Content-Length: 27\n");
}

TEST_F(ServeContentTest, EncodedContentLeavesTheLengthToTheServer) {
    Request("GET", {{"Range", "bytes=1-2"}});
    // Must come after Request, which resets the context, and before Serve, which has to see the
    // encoding.
    ctx_.response.SetHeader("Content-Encoding", "gzip");
    // Seven bytes: three escapes and four letters. The letter z is not a hexadecimal digit, so the
    // last escape ends before it.
    Serve("static/app.js", "\x1F\x8B\x08zzzz");
    EXPECT_EQ(ctx_.response.status(), 206);
    // Content-Length is absent because the content is encoded. The range counts encoded bytes, so
    // 1-2 of 7 selects the second and third escape.
    EXPECT_EQ(Headers(), "Content-Encoding: gzip\n"
                         "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n"
                         "Content-Type: application/javascript\n"
                         "Accept-Ranges: bytes\n"
                         "Content-Range: bytes 1-2/7\n");
    EXPECT_EQ(Body(), "\x8B\x08");
}

}  // namespace
