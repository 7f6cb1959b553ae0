/*
 * Renders small envelopes through BaseController::RenderOutput on a web::Context and compares
 * status, headers and body bytes with exact expectations. The fixture's helpers have a fixed
 * order: settings are changed first (setRunMode or loadConfig), then setRequest resets the context
 * and copies the output switches out of those settings, then render writes the answer into the
 * same context. Settings are process-wide, so the fixture restores them around each test. The
 * later tests share expectAnswer, which inflates a compressed body before comparing it, so they
 * check the envelope and not particular compressed bytes.
 */
#include "middlewares/return_struct.hpp"

#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "settings/config.hpp"
#include "settings/framework.hpp"
#include "settings/testing.hpp"
#include "tests/web/inflate.hpp"
#include "web/compress.hpp"
#include "web/context.hpp"

namespace {

using middlewares::EmptyList;
using middlewares::RenderStruct;

// Expected on plain and compressed envelopes alike; only the answer for data that cannot be
// serialised has another type.
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

class RenderOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes first because the compression settings are loaded from these settings;
        // in the other order they would still reflect the previous values.
        settings::ResetForTest();
        web::LoadCompressionSettings();
        ctx_.Reset();
    }
    void TearDown() override {
        // Repeats the reset after the test, so that a configuration from loadConfig does not reach
        // whatever runs next in this process.
        settings::ResetForTest();
        web::LoadCompressionSettings();
    }

    // Changes the global setting only. The context picks it up at the next setRequest, so a call
    // made after setRequest has no effect on that request's compact_json.
    void setRunMode(std::string_view mode) { settings::MutableFramework().RunMode = std::string(mode); }

    // Starts a fresh request on the reused context, which also discards the previous answer.
    // Without a value for accept_encoding no header is added, which differs from passing an empty
    // string: that sends the header with an empty value.
    void setRequest(std::string_view method, std::optional<std::string_view> accept_encoding) {
        ctx_.Reset();
        ctx_.request.method = std::string(method);
        ctx_.request.path = "/v1/second";
        if (accept_encoding) {
            // A reset context keeps its header slots; only the first header_count are live.
            if (ctx_.request.headers.empty()) ctx_.request.headers.emplace_back();
            ctx_.request.headers[0] = web::Field{"Accept-Encoding", std::string(*accept_encoding)};
            ctx_.request.header_count = 1;
        }
        // As dispatch does from the settings it took at start-up.
        ctx_.output.enable_gzip = settings::Framework().EnableGzip;
        // The comparison is exact and case-sensitive, so "Prod" and the empty mode both lead to
        // the indented form.
        ctx_.output.compact_json = settings::Framework().RunMode == "prod";
    }

    // Loads a configuration file the way start-up does, then the compression
    // settings that serving reads.
    void loadConfig(std::string_view text) {
        // The process id in the name keeps test processes running at the same time from sharing a
        // directory.
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("return_struct_test." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::filesystem::path file = dir / "app.conf";
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before Load opens it.
        std::ofstream(file) << text;
        const base::Status status = settings::Load(file.string());
        std::error_code ec;
        // Cleans up before the assertion below, which may return early. The overload taking an
        // error code reports a failed removal there instead of throwing, and the result is
        // ignored.
        std::filesystem::remove_all(dir, ec);
        // A failed ASSERT_TRUE returns from this helper only, which is why it must be void; the
        // calling test continues with the failure recorded.
        ASSERT_TRUE(status.ok()) << status.error().text;
        web::LoadCompressionSettings();
    }

    // The controller lives for this call only. It works on ctx_, where the tests read the answer
    // afterwards.
    void render(RenderStruct& ret) {
        middlewares::BaseController controller(ctx_);
        controller.RenderOutput(ret);
    }

    // The tests compare the result with an empty string to check that a header is absent.
    std::string header(std::string_view name) const { return std::string(ctx_.response.Header(name)); }
    const std::string& body() const { return ctx_.response.body(); }

    web::Context ctx_;
};

// One input with its expected text in both forms. The views do not own their characters; the table
// below fills them from string literals, which live for the whole program.
struct EnvelopeCase {
    std::string_view name;
    std::int64_t s;
    std::string_view m;
    middlewares::JsonValue d;
    std::string_view compact;
    std::string_view indented;
};

const EnvelopeCase kEnvelopes[] = {
    {"success", 1, "success", std::int64_t{42}, R"({"s":1,"m":"success","d":42})",
     "{\n  \"s\": 1,\n  \"m\": \"success\",\n  \"d\": 42\n}"},
    {"error with empty list", 5, "redis: nil", EmptyList{}, R"({"s":5,"m":"redis: nil","d":[]})",
     "{\n  \"s\": 5,\n  \"m\": \"redis: nil\",\n  \"d\": []\n}"},
    {"int64 extremes", std::numeric_limits<std::int64_t>::min(), "", std::numeric_limits<std::int64_t>::max(),
     R"({"s":-9223372036854775808,"m":"","d":9223372036854775807})",
     "{\n  \"s\": -9223372036854775808,\n  \"m\": \"\",\n  \"d\": 9223372036854775807\n}"},
    {"negative and zero", 0, "x", std::int64_t{-1}, R"({"s":0,"m":"x","d":-1})",
     "{\n  \"s\": 0,\n  \"m\": \"x\",\n  \"d\": -1\n}"},
    {"null data", 2, "ok", std::monostate{}, R"({"s":2,"m":"ok","d":null})",
     "{\n  \"s\": 2,\n  \"m\": \"ok\",\n  \"d\": null\n}"},
    {"text data", 1, "", std::string("a\"b"), R"({"s":1,"m":"","d":"a\"b"})",
     "{\n  \"s\": 1,\n  \"m\": \"\",\n  \"d\": \"a\\\"b\"\n}"},
    {"finite double", 1, "", 0.1, R"({"s":1,"m":"","d":0.1})", "{\n  \"s\": 1,\n  \"m\": \"\",\n  \"d\": 0.1\n}"},
    {"escapes", 1, "<a href=\"x\">&</a>\\\n\r\t\b\f\x01\x1f\x7f", EmptyList{},
     R"({"s":1,"m":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\\\n\r\t\u0008\u000c\u0001\u001f)"
     "\x7f"
     R"(","d":[]})",
     "{\n  \"s\": 1,\n  \"m\": "
     R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\\\n\r\t\u0008\u000c\u0001\u001f)"
     "\x7f"
     "\",\n  \"d\": []\n}"},
    {"nul byte", 1, std::string_view("a\0b", 3), EmptyList{}, R"({"s":1,"m":"a\u0000b","d":[]})",
     "{\n  \"s\": 1,\n  \"m\": \"a\\u0000b\",\n  \"d\": []\n}"},
    {"raw UTF-8", 1, "Grüße, 日本語, 😀", EmptyList{}, R"({"s":1,"m":"Grüße, 日本語, 😀","d":[]})",
     "{\n  \"s\": 1,\n  \"m\": \"Grüße, 日本語, 😀\",\n  \"d\": []\n}"},
    {"line separators", 1, "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAA", EmptyList{},
     "{\"s\":1,\"m\":\"a\\u2028b\\u2029c\xE2\x80\xAA\",\"d\":[]}",
     "{\n  \"s\": 1,\n  \"m\": \"a\\u2028b\\u2029c\xE2\x80\xAA\",\n  \"d\": []\n}"},
    // A stray continuation byte, a truncated sequence at the end, an overlong
    // slash, a UTF-16 surrogate and a code point above U+10FFFF.
    {"invalid UTF-8", 1, "a\x80" "b\xC0\xAF" "c\xED\xA0\x80" "d\xF4\x90\x80\x80" "e\xFF" "f\xE2\x82", EmptyList{},
     R"({"s":1,"m":"a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffdd\ufffd\ufffd\ufffd\ufffde\ufffdf\ufffd\ufffd","d":[]})",
     "{\n  \"s\": 1,\n  \"m\": "
     R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffdd\ufffd\ufffd\ufffd\ufffde\ufffdf\ufffd\ufffd")"
     ",\n  \"d\": []\n}"},
    {"valid edges of UTF-8", 1, "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     EmptyList{}, "{\"s\":1,\"m\":\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\",\"d\":[]}",
     "{\n  \"s\": 1,\n  \"m\": \"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\",\n  \"d\": []\n}"},
};

TEST_F(RenderOutputTest, WritesExactEnvelopesInBothForms) {
    for (std::string_view mode : {"prod", "dev", "test", "Prod", ""}) {
        for (const EnvelopeCase& c : kEnvelopes) {
            SCOPED_TRACE(std::string(c.name) + " in run mode '" + std::string(mode) + "'");
            setRunMode(mode);
            setRequest("GET", std::nullopt);
            // The leading 0 is the status, which leaves the answer at 200. The data is copied out
            // of the const table because render takes a mutable reference.
            RenderStruct ret{0, c.s, std::string(c.m), c.d};
            render(ret);
            const std::string_view expected = mode == "prod" ? c.compact : c.indented;
            EXPECT_EQ(body(), expected);
            EXPECT_EQ(header("Content-Type"), kJsonType);
            // Content-Length counts bytes, not characters, which matters for the UTF-8 cases.
            EXPECT_EQ(header("Content-Length"), std::to_string(expected.size()));
            EXPECT_EQ(header("Content-Encoding"), "");
            // Content-Type and Content-Length are the two. The count proves that Content-Encoding
            // is really missing and not merely empty.
            EXPECT_EQ(ctx_.response.header_count(), 2u);
            EXPECT_TRUE(ctx_.response.started());
        }
    }
}

// The indented form adds 13 bytes to the compact 28: a newline and two spaces before each of three
// members (9), a space after each of three colons (3) and a newline before the closing brace (1),
// giving 41.
TEST_F(RenderOutputTest, SuccessEnvelopeSizes) {
    setRunMode("prod");
    setRequest("GET", std::nullopt);
    RenderStruct compact{0, 1, "success", std::int64_t{42}};
    render(compact);
    EXPECT_EQ(body().size(), 28u);
    EXPECT_EQ(header("Content-Length"), "28");

    setRunMode("dev");
    setRequest("GET", std::nullopt);
    RenderStruct indented{0, 1, "success", std::int64_t{42}};
    render(indented);
    EXPECT_EQ(body().size(), 41u);
    EXPECT_EQ(header("Content-Length"), "41");
    // The body ends at the brace, with no trailing newline.
    EXPECT_EQ(body().back(), '}');
}

TEST_F(RenderOutputTest, StatusGoesThroughTheResponseWriter) {
    setRunMode("prod");
    struct Case {
        std::int64_t status;
        int written_before;  // 0: nothing written before the envelope
        int expected;
    };
    // A status of 0 falls back to 200. In the last case 418 was written first, so the envelope's
    // 500 no longer changes it.
    const Case cases[] = {{500, 0, 500}, {0, 0, 200}, {201, 0, 201}, {404, 0, 404}, {500, 418, 418}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " after " + std::to_string(c.written_before));
        setRequest("GET", std::nullopt);
        // Has to follow setRequest, whose reset would discard the status written here.
        if (c.written_before != 0) ctx_.response.WriteStatus(c.written_before);
        RenderStruct ret{c.status, 1, "success", std::int64_t{42}};
        render(ret);
        EXPECT_EQ(ctx_.response.status(), c.expected);
        EXPECT_TRUE(ctx_.response.started());
        EXPECT_EQ(ctx_.output.pending_status, 0);
        EXPECT_EQ(body(), R"({"s":1,"m":"success","d":42})");
        // The envelope's address is not left in the request's data map,
        // where it would outlive the action's frame that holds it.
        EXPECT_FALSE(ctx_.input.data.has_value() && ctx_.input.data->contains("json"));
    }
}

TEST_F(RenderOutputTest, StatusOutsideIntRangeStaysInvalid) {
    setRunMode("prod");
    setRequest("GET", std::nullopt);
    // 2^32 + 200 would read as 200 if it were truncated.
    RenderStruct ret{(std::int64_t{1} << 32) + 200, 1, "success", std::int64_t{42}};
    render(ret);
    // Checks only that the value did not wrap to 200; which status is sent instead is left open.
    EXPECT_NE(ctx_.response.status(), 200);
}

// NaN and the infinities have no JSON form. The request accepts gzip, compression is on and the
// message is long, yet the error must arrive uncompressed, and its 500 must replace the 201 the
// envelope asked for.
TEST_F(RenderOutputTest, UnserialisableDataAnswersPlainText500) {
    loadConfig("EnableGzip = true\n");
    struct Case {
        double value;
        std::string_view text;
    };
    const Case cases[] = {
        {std::nan(""), "json: unsupported value: NaN\n"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf\n"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf\n"},
    };
    for (std::string_view mode : {"prod", "dev"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + std::string(mode));
            setRunMode(mode);
            setRequest("GET", "gzip");
            RenderStruct ret{201, 1, "success with a message long enough to compress", c.value};
            render(ret);
            EXPECT_EQ(ctx_.response.status(), 500);
            EXPECT_EQ(header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(header("Content-Encoding"), "");
            EXPECT_EQ(body(), c.text);
            EXPECT_TRUE(ctx_.response.started());
        }
    }
}

struct EncodingCase {
    std::optional<std::string_view> accept_encoding;  // nullopt: no header
    web::Coding coding;
};

// Checks one answer: compressed exactly when `coding` says so, and always the
// same envelope once decompressed.
void expectAnswer(const web::Context& ctx, web::Coding coding, std::string_view envelope) {
    const std::string& sent = ctx.response.body();
    // The length is that of the bytes sent, so for a compressed answer it is the compressed size.
    EXPECT_EQ(ctx.response.Header("Content-Length"), std::to_string(sent.size()));
    EXPECT_EQ(ctx.response.Header("Content-Type"), kJsonType);
    if (coding == web::Coding::kNone) {
        EXPECT_EQ(ctx.response.Header("Content-Encoding"), "");
        EXPECT_EQ(sent, envelope);
        return;
    }
    EXPECT_EQ(ctx.response.Header("Content-Encoding"), web::CodingName(coding));
    // Comparing with an optional means that a result without a value counts as a mismatch and is
    // never dereferenced.
    EXPECT_EQ(testinflate::Inflate(coding, sent), std::optional<std::string>(envelope));
}

TEST_F(RenderOutputTest, CompressesByAcceptEncodingWhenSwitchedOn) {
    loadConfig("EnableGzip = true\n");
    // The highest weight wins, a missing q outranking 0.9; in the ties listed here the entry named
    // first wins, so "identity,gzip" stays plain. Names match case-sensitively, and a space before
    // q or an extra parameter after it rules the entry out.
    const EncodingCase cases[] = {
        {"gzip", web::Coding::kGzip},
        {"deflate", web::Coding::kDeflate},
        {"br", web::Coding::kNone},
        {"GZIP", web::Coding::kNone},
        {"identity,gzip", web::Coding::kNone},
        {"gzip;q=0", web::Coding::kNone},
        {"*", web::Coding::kGzip},
        {"deflate;q=0.9,gzip", web::Coding::kGzip},
        {"gzip;q=0.5,deflate;q=0.5", web::Coding::kGzip},
        {"gzip;q=0.5,deflate;q=0.8", web::Coding::kDeflate},
        {"gzip; q=0.5", web::Coding::kNone},
        {"gzip;q=0.5;x=1", web::Coding::kNone},
        {"", web::Coding::kNone},
        {std::nullopt, web::Coding::kNone},
    };
    for (std::string_view mode : {"prod", "dev"}) {
        for (const EncodingCase& c : cases) {
            SCOPED_TRACE(std::string(c.accept_encoding.value_or("(none)")) + " in " + std::string(mode));
            // Replaces the run mode alone, so EnableGzip from the configuration loaded above stays
            // in force.
            setRunMode(mode);
            setRequest("GET", c.accept_encoding);
            RenderStruct ret{0, 1, "success", std::int64_t{42}};
            render(ret);
            expectAnswer(ctx_, c.coding,
                         mode == "prod" ? R"({"s":1,"m":"success","d":42})"
                                        : "{\n  \"s\": 1,\n  \"m\": \"success\",\n  \"d\": 42\n}");
            EXPECT_EQ(ctx_.response.status(), 200);
        }
    }
}

TEST_F(RenderOutputTest, OnlyIncludedMethodsAreCompressed) {
    loadConfig("EnableGzip = true\nRunMode = prod\n");
    // Without includedMethods only GET qualifies, and request methods match case-sensitively:
    // "get" is not compressed.
    for (std::string_view method : {"POST", "HEAD", "get", "PUT"}) {
        SCOPED_TRACE(method);
        setRequest(method, "gzip");
        RenderStruct ret{0, 1, "success", std::int64_t{42}};
        render(ret);
        expectAnswer(ctx_, web::Coding::kNone, R"({"s":1,"m":"success","d":42})");
    }
    // Loading again replaces the list. Its entries are written in lower case yet match the
    // upper-case methods below.
    loadConfig("EnableGzip = true\nRunMode = prod\nincludedMethods = post;get\n");
    for (std::string_view method : {"POST", "GET"}) {
        SCOPED_TRACE(method);
        setRequest(method, "gzip");
        RenderStruct ret{0, 1, "success", std::int64_t{42}};
        render(ret);
        expectAnswer(ctx_, web::Coding::kGzip, R"({"s":1,"m":"success","d":42})");
    }
}

// Loads no configuration and relies on the defaults restored by SetUp, which leave compression
// off.
TEST_F(RenderOutputTest, NothingIsCompressedWithTheSwitchOff) {
    setRunMode("prod");
    for (std::string_view accept : {"gzip", "deflate", "*"}) {
        SCOPED_TRACE(accept);
        setRequest("GET", accept);
        RenderStruct ret{0, 1, "success", std::int64_t{42}};
        render(ret);
        expectAnswer(ctx_, web::Coding::kNone, R"({"s":1,"m":"success","d":42})");
    }
}

TEST_F(RenderOutputTest, ShortBodiesStayUncompressed) {
    // The compact success envelope with 42 is 28 bytes, with 420 it is 29.
    loadConfig("EnableGzip = true\nRunMode = prod\ngzipMinLength = 29\ngzipCompressLevel = 9\n");
    struct Case {
        std::int64_t d;
        web::Coding coding;
    };
    // The limit is inclusive and applies to the size before compression: 28 bytes stay plain,
    // while 29, equal to gzipMinLength, are compressed.
    for (const Case& c : {Case{42, web::Coding::kNone}, Case{420, web::Coding::kGzip}}) {
        SCOPED_TRACE(c.d);
        setRequest("GET", "gzip");
        RenderStruct ret{0, 1, "success", c.d};
        render(ret);
        expectAnswer(ctx_, c.coding, "{\"s\":1,\"m\":\"success\",\"d\":" + std::to_string(c.d) + "}");
    }
}

TEST_F(RenderOutputTest, ReusedContextsGiveIdenticalAnswers) {
    // Pooled contexts keep their buffers; a second answer on the same context
    // must not carry anything over from the first.
    loadConfig("EnableGzip = true\nRunMode = prod\n");
    for (int round = 0; round < 3; ++round) {
        // The plain answer sits between two compressed ones, so a Content-Encoding or body left
        // over from the one before would show.
        for (const web::Coding coding : {web::Coding::kGzip, web::Coding::kNone, web::Coding::kDeflate}) {
            SCOPED_TRACE(std::to_string(round) + std::string(web::CodingName(coding)));
            // "br" stands in for the plain case: the header is present, but its coding is not
            // offered.
            setRequest("GET", coding == web::Coding::kNone ? "br" : web::CodingName(coding));
            // The message grows from 0 to 100 to 200 characters, so later rounds write longer
            // bodies into buffers used by shorter ones.
            RenderStruct ret{0, 2, std::string(static_cast<std::size_t>(round) * 100, 'x'), std::int64_t{round}};
            render(ret);
            expectAnswer(ctx_, coding,
                         "{\"s\":2,\"m\":\"" + std::string(static_cast<std::size_t>(round) * 100, 'x') +
                             "\",\"d\":" + std::to_string(round) + "}");
        }
    }
}

}  // namespace
