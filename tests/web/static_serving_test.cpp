// Serving an in-memory file: dates, conditional requests, byte ranges,
// content sniffing, the media-type registry, and whole answers written into a
// request context.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/context.hpp"
#include "web/file_serving.hpp"
#include "web/media_types.hpp"
#include "web/static_files.hpp"

namespace {

// Tests the parts of an HTTP file answer first and whole answers last. Date, condition, range,
// sniffing and media-type functions are checked on tables of plain values; ServeContentTest then
// sends content through web::ServeContent, where they act together: conditions can end the answer
// early, If-Range decides whether the ranges count, and the extension or the bytes give the type.
// In the fixture, Request must come before Serve, because it resets the context the answer is
// written into. The media-type registry is shared by the process, so types loaded in one test stay
// for later ones.
constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Must name the same second as kModified; the tests use the two interchangeably, so change both or
// neither.
constexpr std::string_view kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

// ---- dates ---------------------------------------------------------------------

TEST(HttpDate, FormatsImfFixdate) {
    // -1 needs rounding down: dividing it by 86400 in C++ gives day 0, but the right answer is the
    // last second of the day before. The last row is the final second whose year has four digits.
    const std::pair<std::int64_t, std::string_view> kCases[] = {
        {kModified, kModifiedText},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& [seconds, text] : kCases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(web::FormatHttpDate(seconds), text);
    }
}

TEST(HttpDate, ParsesTheThreeFormsAndNothingElse) {
    // Passed in as the current time, so the rows with two-digit years do not change their meaning
    // as the real clock moves on.
    constexpr std::int64_t kNow = 1800000000;  // January 2027
    // Seen from 2027, "30" is 2030, three years ahead, while "80" would be 2080, 53 years ahead,
    // and so means 1980. The weekday is not checked against the date: 16 November 1994 was a
    // Wednesday and the row saying "Sun" still parses. Names are case-sensitive, and a one-digit
    // day needs its padding.
    const std::pair<std::string_view, std::optional<std::int64_t>> kCases[] = {
        {kModifiedText, kModified},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kModified},
        {"Sun Nov  6 08:49:37 1994", kModified},
        {"Sun Nov 16 08:49:37 1994", kModified + 10 * 86400},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"  Sun, 06 Nov 1994 08:49:37 GMT ", kModified},
        // Two-digit years: no more than 50 years ahead, else the century before.
        {"Wednesday, 01-May-30 12:00:00 GMT", 1903867200},
        {"Thursday, 01-May-80 12:00:00 GMT", 326030400},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 29 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : kCases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(web::ParseHttpDate(text, kNow), seconds);
    }
}

// ---- conditional requests --------------------------------------------------

struct ConditionCase {
    std::string_view name;
    // In the rows below the values stand in this order: method, If-Match, If-Unmodified-Since,
    // If-None-Match, If-Modified-Since. An empty string means the header was not sent.
    web::ConditionalRequest request;
    // The tag of the current content with its quotes, or empty when it has none.
    std::string_view etag;
    // nullopt when the time is unknown; date conditions then have nothing to compare with and are
    // passed over.
    std::optional<std::int64_t> modified;
    web::Precondition outcome;
};

// If-Match is looked at first, and If-Unmodified-Since only without it; then If-None-Match, and
// If-Modified-Since only without that. A failure in the first pair ends the evaluation, so
// "if-match fails before inm" gives kFailed although "*" would match.
TEST(EvaluatePreconditions, FollowsTheOrderOfTheRfc) {
    using web::Precondition;
    // One second is the smallest step an HTTP date can show, so this is the closest date that
    // still counts as older.
    const std::string earlier = web::FormatHttpDate(kModified - 1);
    const std::string later = web::FormatHttpDate(kModified + 3600);
    // The weak tag W/"v1" fails If-Match, which needs a strong match, but satisfies If-None-Match.
    // A match there means kNotModified for GET and kFailed for DELETE. Unreadable dates are
    // ignored, whereas a malformed If-Match fails.
    const ConditionCase kCases[] = {
        {"no conditions", {"GET", "", "", "", ""}, "", kModified, Precondition::kProceed},
        {"ims equal", {"GET", "", "", "", kModifiedText}, "", kModified, Precondition::kNotModified},
        {"ims equal on HEAD", {"HEAD", "", "", "", kModifiedText}, "", kModified, Precondition::kNotModified},
        {"ims later", {"GET", "", "", "", later}, "", kModified, Precondition::kNotModified},
        {"ims earlier", {"GET", "", "", "", earlier}, "", kModified, Precondition::kProceed},
        {"ims unreadable", {"GET", "", "", "", "yesterday"}, "", kModified, Precondition::kProceed},
        {"ims on POST", {"POST", "", "", "", kModifiedText}, "", kModified, Precondition::kProceed},
        {"ims without a time", {"GET", "", "", "", kModifiedText}, "", std::nullopt, Precondition::kProceed},
        {"ius earlier", {"GET", "", earlier, "", ""}, "", kModified, Precondition::kFailed},
        {"ius equal", {"GET", "", kModifiedText, "", ""}, "", kModified, Precondition::kProceed},
        {"ius unreadable", {"GET", "", "soon", "", ""}, "", kModified, Precondition::kProceed},
        {"if-match any", {"GET", "*", "", "", ""}, "", kModified, Precondition::kProceed},
        {"if-match without a tag", {"GET", "\"v1\"", "", "", ""}, "", kModified, Precondition::kFailed},
        {"if-match same tag", {"GET", "\"v0\", \"v1\"", "", "", ""}, "\"v1\"", kModified, Precondition::kProceed},
        {"if-match weak tag", {"GET", "W/\"v1\"", "", "", ""}, "\"v1\"", kModified, Precondition::kFailed},
        {"if-match malformed", {"GET", "v1", "", "", ""}, "\"v1\"", kModified, Precondition::kFailed},
        {"if-match hides ius", {"GET", "*", earlier, "", ""}, "", kModified, Precondition::kProceed},
        {"inm any on GET", {"GET", "", "", "*", ""}, "", kModified, Precondition::kNotModified},
        {"inm any on DELETE", {"DELETE", "", "", "*", ""}, "", kModified, Precondition::kFailed},
        {"inm weak match", {"GET", "", "", "W/\"v1\"", ""}, "\"v1\"", kModified, Precondition::kNotModified},
        {"inm other tag hides ims", {"GET", "", "", "\"v2\"", kModifiedText}, "\"v1\"", kModified, Precondition::kProceed},
        {"if-match fails before inm", {"GET", "\"v2\"", "", "*", ""}, "\"v1\"", kModified, Precondition::kFailed},
        {"ius fails before ims", {"GET", "", earlier, "", kModifiedText}, "", kModified, Precondition::kFailed},
    };
    for (const ConditionCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(web::EvaluatePreconditions(c.request, c.etag, c.modified), c.outcome);
    }
}

TEST(IfRangeAllows, OnlyTheExactValidator) {
    // Without the header there is no condition, so the range may be used.
    EXPECT_TRUE(web::IfRangeAllows("", "", kModified));
    EXPECT_TRUE(web::IfRangeAllows(kModifiedText, "", kModified));
    // A later date is refused too, unlike If-Modified-Since, where later still means unchanged.
    // Here the date must be equal.
    EXPECT_FALSE(web::IfRangeAllows(web::FormatHttpDate(kModified + 1), "", kModified));
    EXPECT_FALSE(web::IfRangeAllows(web::FormatHttpDate(kModified - 1), "", kModified));
    EXPECT_FALSE(web::IfRangeAllows(kModifiedText, "", std::nullopt));
    // A tag cannot match content that has none, even though the time is known.
    EXPECT_FALSE(web::IfRangeAllows("\"v1\"", "", kModified));
    EXPECT_TRUE(web::IfRangeAllows("\"v1\"", "\"v1\"", kModified));
    // A weak tag does not promise identical bytes, and pieces of two versions must not be joined,
    // so it is refused even when the rest is equal.
    EXPECT_FALSE(web::IfRangeAllows("W/\"v1\"", "\"v1\"", kModified));
    EXPECT_FALSE(web::IfRangeAllows("nonsense", "\"v1\"", kModified));
}

// ---- byte ranges -------------------------------------------------------------

struct RangeCase {
    std::string_view range;
    // The full length of the content; at 0 even "bytes=0-" has nothing to send.
    std::uint64_t size;
    web::RangeKind kind;
    // Pairs of start and length, not first and last: "bytes=0-4" gives {0, 5}. Empty unless the
    // kind is kPartial.
    std::vector<web::ByteRange> ranges;
};

TEST(PlanRanges, SatisfiesWhatOverlapsAndRefusesTheRest) {
    using web::RangeKind;
    // A suffix counts from the end: -3 of 10 starts at 7, and -20 is cut to the whole 10 bytes. A
    // number too big for 64 bits must not wrap: as the last position it is clamped to the end, as
    // the first it lies past the end. The total decides between parts and whole: 5 + 5 is still
    // partial, but 0-5 with 3-8 makes 12 and gives kWhole.
    const RangeCase kCases[] = {
        {"", 10, RangeKind::kWhole, {}},
        {"bytes=0-4", 10, RangeKind::kPartial, {{0, 5}}},
        {"bytes=5-", 10, RangeKind::kPartial, {{5, 5}}},
        {"bytes=9-9", 10, RangeKind::kPartial, {{9, 1}}},
        {"bytes=-3", 10, RangeKind::kPartial, {{7, 3}}},
        {"bytes=-20", 10, RangeKind::kPartial, {{0, 10}}},
        {"bytes=8-100", 10, RangeKind::kPartial, {{8, 2}}},
        {"bytes=0-99999999999999999999999", 10, RangeKind::kPartial, {{0, 10}}},
        {"BYTES=0-0", 10, RangeKind::kPartial, {{0, 1}}},
        {"bytes= 0-1 , 3-3", 10, RangeKind::kPartial, {{0, 2}, {3, 1}}},
        {"bytes=0-0,-1", 10, RangeKind::kPartial, {{0, 1}, {9, 1}}},
        {"bytes=0-4,5-9", 10, RangeKind::kPartial, {{0, 5}, {5, 5}}},
        {"bytes=6-7,0-1", 10, RangeKind::kPartial, {{6, 2}, {0, 2}}},
        {"bytes=,0-1,", 10, RangeKind::kPartial, {{0, 2}}},
        // A range past the end is dropped when another one overlaps.
        {"bytes=0-1,20-30", 10, RangeKind::kPartial, {{0, 2}}},
        // More than the body in total: the whole body instead.
        {"bytes=0-9,0-9", 10, RangeKind::kWhole, {}},
        {"bytes=0-5,3-8", 10, RangeKind::kWhole, {}},
        {"bytes=-10,-10", 10, RangeKind::kWhole, {}},
        {"bytes=10-", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=20-30", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=-0", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=99999999999999999999999-", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=0-", 0, RangeKind::kUnsatisfiable, {}},
        {"bytes=-1", 0, RangeKind::kUnsatisfiable, {}},
        // Malformed byte-range sets.
        {"bytes=5-4", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=abc", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=1-2,x", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=1 -2", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=--1", 10, RangeKind::kUnsatisfiable, {}},
        {"bytes=+1-2", 10, RangeKind::kUnsatisfiable, {}},
        // Units we do not serve are ignored.
        {"items=0-1", 10, RangeKind::kWhole, {}},
        {"0-1", 10, RangeKind::kWhole, {}},
    };
    for (const RangeCase& c : kCases) {
        SCOPED_TRACE(c.range);
        const web::RangePlan plan = web::PlanRanges(c.range, c.size);
        EXPECT_EQ(plan.kind, c.kind);
        // Order counts as well: "6-7,0-1" must keep 6 first, and touching ranges such as 0-4 and
        // 5-9 are not merged.
        EXPECT_EQ(plan.ranges, c.ranges);
    }
}

TEST(RandomBoundary, DiffersBetweenCalls) {
    const std::string first = web::RandomBoundary();
    // 32 lower-case hex digits stand for 16 bytes and need no quoting in the Content-Type header.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A fixed or cached boundary would fail here, since the second call must produce a new one.
    EXPECT_NE(first, web::RandomBoundary());
}

// ---- sniffing --------------------------------------------------------------------

TEST(DetectContentType, BySignatureElseByText) {
    // Half a character is forgiven only where the examined part stops, at 512 bytes; the row "cut
    // \xC3" ends the same way in a short input and must be binary. The views in the table point
    // into this string, so it has to outlive them.
    const std::string long_text = std::string(511, 'a') + "\xC3\xA9";  // cut inside the last character
    // "<htmlx>" shows that a tag name must end after "html" to count. Escape bytes, as in the
    // colour codes, do not make text binary, but a NUL does.
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {"<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
        {" \r\n\t<HTML>", "text/html; charset=utf-8"},
        {"<a href=\"x\">", "text/html; charset=utf-8"},
        {"<!-- note -->", "text/html; charset=utf-8"},
        {"<htmlx>", "text/plain; charset=utf-8"},
        {"<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        {"%PDF-1.7\n", "application/pdf"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR", "image/png"},
        {"GIF89a\x01\0\x01\0", "image/gif"},
        {"\xFF\xD8\xFF\xE0\0\x10JFIF", "image/jpeg"},
        {"PK\x03\x04\x14\0", "application/zip"},
        {"\x1F\x8B\x08\0\0\0\0\0", "application/x-gzip"},
        {"hello, world\n", "text/plain; charset=utf-8"},
        {"caf\xC3\xA9 \xE2\x82\xAC\n", "text/plain; charset=utf-8"},
        {"\x1B[1mbold\x1B[0m\n", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {long_text, "text/plain; charset=utf-8"},
        {std::string_view("a\0b", 3), "application/octet-stream"},
        {"bad \xC3\x28 utf-8", "application/octet-stream"},
        {"\xC0\xAF overlong", "application/octet-stream"},
        {"\xED\xA0\x80 surrogate", "application/octet-stream"},
        {"cut \xC3", "application/octet-stream"},
    };
    for (const auto& [content, type] : kCases) {
        SCOPED_TRACE(content);
        EXPECT_EQ(web::DetectContentType(content), type);
    }
}

// ---- media types ---------------------------------------------------------------

TEST(MediaTypes, TheBuiltInTableIsSortedAndLowerCase) {
    const auto pairs = web::BuiltinMediaTypes();
    // A lower bound, so the table may grow without touching the test; it catches a table that has
    // lost a large part.
    ASSERT_GE(pairs.size(), 300u);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(pairs[i].extension);
        EXPECT_TRUE(pairs[i].extension.starts_with("."));
        EXPECT_NE(pairs[i].type.find('/'), std::string_view::npos);
        // Lookups ignore case against lower-case keys, so a capital letter in the table would make
        // its entry unreachable.
        EXPECT_EQ(pairs[i].extension.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string_view::npos);
        if (i > 0) {
            // Strictly less, so a duplicate extension fails as well as one out of order.
            EXPECT_LT(pairs[i - 1].extension, pairs[i].extension);
        }
    }
}

TEST(MediaTypes, RegistryGivesTextTypesACharset) {
    web::RegisterMediaTypes();
    // Only types under text/ gain a charset, which is why .js, .json and .svg have none. An
    // unknown extension, an empty one, or one without its dot gives an empty string and not an
    // error.
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".jpg", "image/jpeg"},
        {".pdf", "application/pdf"},
        {".woff2", "font/woff2"},
        {".CSS", "text/css; charset=utf-8"},
        {".Png", "image/png"},
        {".no-such-extension", ""},
        {"", ""},
        {"css", ""},
    };
    for (const auto& [extension, type] : kCases) {
        SCOPED_TRACE(extension);
        EXPECT_EQ(web::TypeByExtension(extension), type);
    }
}

TEST(MediaTypes, LoadedPairsReplaceAndKeepTheirCharset) {
    // Made-up extensions, because the registry has no undo and replacing a real one would change
    // the results of later tests.
    const web::MediaTypePair kPairs[] = {
        {".qv-latin", "text/x-qv; charset=iso-8859-1"},
        {".qv-plain", "text/x-qv"},
        {".QV-UPPER", "application/x-qv"},
    };
    web::LoadMediaTypes(kPairs);
    // A charset that is already there is kept and no second one is added; the next row, without
    // one, gets utf-8.
    EXPECT_EQ(web::TypeByExtension(".qv-latin"), "text/x-qv; charset=iso-8859-1");
    EXPECT_EQ(web::TypeByExtension(".qv-plain"), "text/x-qv; charset=utf-8");
    // Loaded in capitals and found in lower case, so keys are folded when stored and not only when
    // looked up.
    EXPECT_EQ(web::TypeByExtension(".qv-upper"), "application/x-qv");
    const web::MediaTypePair kReplacement[] = {{".qv-plain", "application/x-other"}};
    // Loading adds to the registry and replaces the same key only. The new type is not text, so
    // the old charset goes too.
    web::LoadMediaTypes(kReplacement);
    EXPECT_EQ(web::TypeByExtension(".qv-plain"), "application/x-other");
}

TEST(ExtensionOf, LooksAtTheLastSegmentOnly) {
    // The extension starts at the last dot after the last slash: "app.min.JS" gives ".JS" with its
    // case kept, and the dot in "dir.d" does not count. A name that starts with its only dot is
    // all extension, and a final dot gives "." and not an empty string.
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {"static/app.css", ".css"}, {"static/app.min.JS", ".JS"}, {"static/dir.d/file", ""},
        {"file", ""},               {".bashrc", ".bashrc"},       {"static/a.", "."},
    };
    for (const auto& [name, extension] : kCases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(web::ExtensionOf(name), extension);
    }
}

// ---- whole answers -------------------------------------------------------------

constexpr std::string_view kDigits = "0123456789";

// Holds one context and the content last served, so a test can make several requests in turn, each
// as a Request followed by a Serve.
class ServeContentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { web::RegisterMediaTypes(); }

    // Clears the previous answer as well. A response header set by a test must therefore come
    // after this call and before Serve.
    void Request(std::string_view method, std::vector<std::pair<std::string, std::string>> headers = {}) {
        ctx_.Reset();
        ctx_.request.method = method;
        ctx_.request.headers.clear();
        for (auto& [name, value] : headers) ctx_.request.headers.push_back(web::Field{name, value});
        // Kept equal to the entries just added, since the count is stored apart from the vector.
        ctx_.request.header_count = ctx_.request.headers.size();
    }
    void Serve(std::string_view name, std::string_view content, std::optional<std::int64_t> modified = kModified) {
        // A fresh string for each call, shared with the response and kept here so that a test can
        // check afterwards that it was not changed.
        content_ = std::make_shared<const std::string>(content);
        web::ServeContent(ctx_, name, modified, content_);
    }
    // Every response header as "Name: value" lines, in order.
    std::string Headers() const {
        std::string text;
        // The response's own count bounds the loop, not the size of the container behind
        // headers().
        for (std::size_t i = 0; i < ctx_.response.header_count(); ++i) {
            text += ctx_.response.headers()[i].name + ": " + ctx_.response.headers()[i].value + "\n";
        }
        return text;
    }
    std::string Body() const { return ctx_.response.body() + std::string(ctx_.response.shared_body()); }

    web::Context ctx_;
    std::shared_ptr<const std::string> content_;
};

TEST_F(ServeContentTest, WholeBodyWithTypeLengthAndValidators) {
    Request("GET");
    Serve("static/app.css", "body{}");
    EXPECT_EQ(ctx_.response.status(), 200);
    // Comparing the full text fixes the order and also fails on a header that should not be there.
    EXPECT_EQ(Headers(), "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n"
                         "Content-Type: text/css; charset=utf-8\n"
                         "Accept-Ranges: bytes\n"
                         "Content-Length: 6\n");
    EXPECT_EQ(Body(), "body{}");
    // Body() joins both sources and could not tell a copy from the shared bytes, so the response's
    // own body is checked separately.
    EXPECT_TRUE(ctx_.response.body().empty()) << "the cached bytes are sent, not copied";
}

TEST_F(ServeContentTest, HeadGetsTheHeadersOnly) {
    // The range would give 206 and two bytes on a GET; for HEAD it is ignored, and the length is
    // that of the whole file.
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
    // Type, length and Accept-Ranges are absent, as there is no content to describe; the date
    // stays so that the client can refresh its copy.
    EXPECT_EQ(Headers(), "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n");
    EXPECT_EQ(Body(), "");

    // The file changed a minute after the date the client relies on, so the condition fails with
    // 412.
    Request("GET", {{"If-Unmodified-Since", web::FormatHttpDate(kModified - 60)}});
    Serve("static/app.css", "body{}");
    EXPECT_EQ(ctx_.response.status(), 412);
    EXPECT_EQ(Headers(), "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n");
    EXPECT_EQ(Body(), "");
}

TEST_F(ServeContentTest, OneRange) {
    // Positions 2 to 4 are three bytes, reported with both ends included and the full size of 10.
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
    // "-2" of ten bytes is 8-9, so the second part must appear with absolute positions.
    Request("GET", {{"Range", "bytes=0-1,-2"}});
    Serve("static/digits.txt", kDigits);
    EXPECT_EQ(ctx_.response.status(), 206);
    const std::string type(ctx_.response.Header("Content-Type"));
    const std::string_view kLead = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(kLead)) << type;
    // The boundary is random for each answer, so it is read back from the header before the
    // expected body can be built.
    const std::string boundary = type.substr(kLead.size());
    // Each part carries the type of the file, since the outer Content-Type is taken by multipart.
    // A CRLF precedes the second and the closing boundary but not the first.
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
                                 "\r\n--" + boundary +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 8-9/10\r\n\r\n89"
                                 "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(Body(), expected);
    // The length counts boundaries and part headers too, not only the four digits sent.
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

    // Three times ten bytes would be 30 for a file of 10, so the file is sent once.
    Request("GET", {{"Range", "bytes=0-9,0-9,0-9"}});
    Serve("static/digits.txt", kDigits);
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(ctx_.response.Header("Content-Length"), "10");
    EXPECT_EQ(Body(), kDigits);
}

TEST_F(ServeContentTest, IfRangeWithAnOlderDateGetsTheWholeBody) {
    // A different date means the client's partial copy may belong to another version, so adding
    // two bytes to it would corrupt it; the whole body replaces it.
    Request("GET", {{"Range", "bytes=0-1"}, {"If-Range", web::FormatHttpDate(kModified - 1)}});
    Serve("static/digits.txt", kDigits);
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(Body(), kDigits);

    // With the exact date the part fits the copy and the range is honoured.
    Request("GET", {{"Range", "bytes=0-1"}, {"If-Range", std::string(kModifiedText)}});
    Serve("static/digits.txt", kDigits);
    EXPECT_EQ(ctx_.response.status(), 206);
    EXPECT_EQ(Body(), "01");
}

TEST_F(ServeContentTest, UnknownExtensionIsSniffedAndUnknownTimeOmitted) {
    Request("GET");
    // The registry does not know the extension, so the bytes decide. With no time given, there is
    // no Last-Modified line, not one with a made-up date.
    Serve("static/page.unknownext", "<html><body>x</body></html>", std::nullopt);
    EXPECT_EQ(Headers(), "Content-Type: text/html; charset=utf-8\n"
                         "Accept-Ranges: bytes\n"
                         "Content-Length: 27\n");
}

TEST_F(ServeContentTest, EncodedContentLeavesTheLengthToTheServer) {
    Request("GET", {{"Range", "bytes=1-2"}});
    // Has to follow Request, which would reset it, and precede Serve, which looks at it and then
    // leaves out Content-Length.
    ctx_.response.SetHeader("Content-Encoding", "gzip");
    // Seven bytes that only begin like gzip; Serve does not unpack them. Range 1-2 therefore
    // counts encoded bytes and yields the second and third.
    Serve("static/app.js", "\x1F\x8B\x08zzzz");
    EXPECT_EQ(ctx_.response.status(), 206);
    EXPECT_EQ(Headers(), "Content-Encoding: gzip\n"
                         "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n"
                         "Content-Type: application/javascript\n"
                         "Accept-Ranges: bytes\n"
                         "Content-Range: bytes 1-2/7\n");
    EXPECT_EQ(Body(), "\x8B\x08");
}

}  // namespace
