// Dispatch's input preparation and the merged form on request contexts filled
// directly: pair decoding, gzip decoding under its bound, the body copy, and
// multipart parsing with its limits and temporary files.
#include "web/form.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/framework.hpp"
#include "settings/testing.hpp"
#include "tests/support/input_cases.hpp"
#include "web/context.hpp"

namespace {

using inputtest::Gzip;
using inputtest::Letters;
using inputtest::Multipart;
using inputtest::MultipartType;
using inputtest::Pairs;

// Fills by hand the request fields that these tests need, so related fields must be kept in step
// here. A query "a=1" gives the target "/probe?a=1" and sets has_query; an empty one leaves out
// the question mark. Tests that need body_truncated set it afterwards.
std::unique_ptr<web::Context> makeContext(std::string_view method, std::string_view query, const Pairs& headers,
                                          std::string_view body) {
    auto ctx = std::make_unique<web::Context>();
    web::Request& req = ctx->request;
    req.method = method;
    req.path = "/probe";
    req.raw_path = "/probe";
    req.raw_query = query;
    req.has_query = !query.empty();
    req.target = "/probe" + (query.empty() ? std::string() : "?" + std::string(query));
    for (const auto& [name, value] : headers) req.headers.push_back(web::Field{name, value});
    // The count is a field of its own beside the vector, so it has to be set after the headers are
    // added.
    req.header_count = req.headers.size();
    req.body = body;
    return ctx;
}

const Pairs kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

TEST(DecodeFormComponent, DecodesEscapesAndPlus) {
    struct Case {
        std::string_view text;
        std::optional<std::string> decoded;  // nullopt: invalid
    };
    // Decoding makes a single pass: "%25zz" becomes "%zz" and is not decoded again. A percent sign
    // needs two hex digits after it, in either case, so "%%41" is invalid even though "%41" alone
    // is not. A zero byte is a valid result.
    const Case cases[] = {
        {"", ""},          {"plain", "plain"},   {"a+b", "a b"},        {"%41%6a%7E", "Aj~"},
        {"%2B", "+"},      {"%25zz", "%zz"},     {"%e2%82%ac", "\xe2\x82\xac"}, {"%00", std::string(1, '\0')},
        {"%", std::nullopt}, {"%4", std::nullopt}, {"%zz", std::nullopt}, {"a%g1", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The old text must be replaced and not appended to. The empty input shows this best,
        // since it has to turn "stale" into an empty string.
        std::string out = "stale";
        const bool ok = web::DecodeFormComponent(c.text, out);
        ASSERT_EQ(ok, c.decoded.has_value());
        if (ok) {
            EXPECT_EQ(out, *c.decoded);
        }
    }
}

TEST(AddUrlencodedPairs, SplitsDecodesAndSkipsBadPieces) {
    struct Case {
        std::string_view text;
        web::FormValues form;
    };
    // Both "&" and ";" separate pairs, and the first "=" ends the key, so "a=1=2" gives the value
    // "1=2". Splitting comes before decoding, which keeps "%26%3B" as the value "&;". A bad escape
    // in the key or the value drops that pair alone. Empty pieces are skipped, yet "=x" counts as
    // a pair with an empty key.
    const Case cases[] = {
        {"a=1&a=2", {{"a", {"1", "2"}}}},
        {"a=1;b=2", {{"a", {"1"}}, {"b", {"2"}}}},
        {"a=%zz&b=2", {{"b", {"2"}}}},
        {"%zz=1&b=2", {{"b", {"2"}}}},
        {"x=1&y=2&x=3", {{"x", {"1", "3"}}, {"y", {"2"}}}},
        {"&&;a&", {{"a", {""}}}},
        {"=x", {{"", {"x"}}}},
        {"a=1=2", {{"a", {"1=2"}}}},
        {"a+b=c+d%20e", {{"a b", {"c d e"}}}},
        {"k=%26%3B", {{"k", {"&;"}}}},
        {"", {}},
        {"a=%2&b=%", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        web::FormValues form;
        web::AddUrlencodedPairs(c.text, form);
        EXPECT_EQ(form, c.form);
    }
}

// A repeated key adds to its existing entry and does not move it. After 5000 distinct keys,
// "k7=again" must land at index 7 as a second value, so the size stays 5000 and index i still
// holds key i.
TEST(AddUrlencodedPairs, ManyKeysKeepFirstSeenOrder) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "&";
    text += "k7=again&k4999=last";
    web::FormValues form;
    web::AddUrlencodedPairs(text, form);
    ASSERT_EQ(form.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(form[static_cast<std::size_t>(i)].first, "k" + std::to_string(i));
    EXPECT_EQ(*web::FindFormValues(form, "k7"), (std::vector<std::string>{"7", "again"}));
    EXPECT_EQ(*web::FindFormValues(form, "k4999"), (std::vector<std::string>{"4999", "last"}));
    EXPECT_EQ(web::FindFormValues(form, "k5000"), nullptr);
}

class PrepareInput : public ::testing::Test {
protected:
    // Tests change only the settings they need and rely on defaults for the rest, so each one has
    // to leave the defaults behind.
    void TearDown() override { settings::ResetForTest(); }
};

TEST_F(PrepareInput, CopyKeepsAtMostMaxMemoryAndACutValueIsNeverSeen) {
    settings::MutableFramework().CopyRequestBody = true;
    settings::MutableFramework().MaxMemory = 64;
    struct Case {
        std::string name;
        Pairs headers;
        std::string body;
        std::string copied;        // GetBody
        std::string request_body;  // what later readers of the body see
        std::string form_b;        // first value of b
    };
    const Pairs gzip_form = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Encoding", "gzip"}};
    // 2 + 58 + 4 bytes make exactly 64, so nothing is cut and b survives as the last pair.
    const std::string exact = "a=" + std::string(58, 'x') + "&b=2";
    // 6 + 60 bytes make 66. The cut at 64 leaves b with 58 of its 60 digits, and such a shortened
    // value must not reach the form.
    const std::string over = "a=1&b=" + std::string(60, '2');
    const std::string long_z = "b=" + std::string(100, 'z');
    // A member whose header carries a 100-byte file name: MaxMemory cuts it inside the header.
    const std::string zipped = Gzip("b=1");
    // Byte 3 of a gzip header holds the flags, and 0x08 announces a zero-terminated file name
    // after the ten fixed bytes. The header thus grows to 10 + 100 + 1 = 111 bytes, and the first
    // 64 hold no compressed data at all.
    const std::string named =
        zipped.substr(0, 3) + '\x08' + zipped.substr(4, 6) + std::string(100, 'n') + '\0' + zipped.substr(10);
    // Where decoding yields something, the copy also replaces the request body. Where it yields
    // nothing, as with plain text marked as gzip or a header cut short, the copy stays empty and
    // the body keeps its raw bytes. That is why "b=plain" is still read as a form.
    const Case cases[] = {
        {"fits", kForm, "a=1&b=2", "a=1&b=2", "a=1&b=2", "2"},
        {"exactly MaxMemory", kForm, exact, exact, exact, "2"},
        {"cut at MaxMemory", kForm, over, over.substr(0, 64), over.substr(0, 64), ""},
        {"gzip fits", gzip_form, Gzip("b=zipped"), "b=zipped", "b=zipped", "zipped"},
        {"gzip decodes past MaxMemory", gzip_form, Gzip(long_z), long_z.substr(0, 64), long_z.substr(0, 64), ""},
        {"not gzip", gzip_form, "b=plain", "", "b=plain", "plain"},
        {"gzip header cut at MaxMemory", gzip_form, named, "", named, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = makeContext("POST", "q=1", c.headers, c.body);
        web::PrepareInput(*ctx);
        EXPECT_EQ(ctx->input.copied_body, c.copied);
        EXPECT_EQ(ctx->request.body, c.request_body);
        const auto* b = web::FindFormValues(ctx->input.form, "b");
        // An absent b and an empty b look the same here; both compare equal to an empty string.
        EXPECT_EQ(b == nullptr ? "" : b->front(), c.form_b);
        ASSERT_NE(web::FindFormValues(ctx->input.form, "q"), nullptr);  // the query always counts
    }
}

// The copy cuts at MaxMemory; the pairs before the cut one still count, the
// cut one does not. A body the server itself cut gives nothing.
TEST_F(PrepareInput, ABodyTheCopyCutKeepsThePairsThatArrivedWhole) {
    settings::MutableFramework().CopyRequestBody = true;
    settings::MutableFramework().MaxMemory = 32;
    struct Case {
        std::string name;
        std::string body;
        bool server_cut;
        std::vector<std::pair<std::string, std::string>> form;  // body pairs, then the query's
    };
    // In the first row 21 bytes precede the value of b, so the 32 bytes kept hold 11 of its 40
    // letters; b is dropped while _method and a stay. In the second the last separator kept is the
    // semicolon after a=1. The last row is 18 bytes and fits, but the server's own cut discards
    // even its whole pairs.
    const Case cases[] = {
        {"cut inside the last value", "_method=DELETE&a=1&b=" + std::string(40, 'x'), false,
         {{"_method", "DELETE"}, {"a", "1"}, {"q", "1"}}},
        {"cut right after a separator", "a=1;b=22222222222222222222222222" + std::string(10, 'y'), false,
         {{"a", "1"}, {"q", "1"}}},
        {"no separator before the cut", "a=" + std::string(40, 'x'), false, {{"q", "1"}}},
        {"cut by the server", "_method=DELETE&a=1", true, {{"q", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = makeContext("POST", "q=1", kForm, c.body);
        ctx->request.body_truncated = c.server_cut;
        web::PrepareInput(*ctx);
        // The form is flattened to one entry per value so that its order can be compared: for an
        // urlencoded body the body's pairs come before the query's.
        std::vector<std::pair<std::string, std::string>> form;
        for (const auto& [key, values] : ctx->input.form) {
            for (const std::string& value : values) form.emplace_back(key, value);
        }
        EXPECT_EQ(form, c.form);
    }
}

// Here the compressed input is longer than MaxMemory, so the decoder gets only its first 64 bytes.
// What comes out must be a true prefix of the text. The text is a single pair without a separator,
// so no whole pair is left for the form.
TEST_F(PrepareInput, GzipStreamCutAtMaxMemoryKeepsWhatDecoded) {
    settings::MutableFramework().CopyRequestBody = true;
    settings::MutableFramework().MaxMemory = 64;
    const std::string text = "b=" + Letters(400);
    const std::string zipped = Gzip(text);
    // Guards the setup: if the letters compressed to 64 bytes or fewer, nothing would be cut and
    // the test would prove nothing.
    ASSERT_GT(zipped.size(), 64u);
    auto ctx = makeContext("POST", "", {{"Content-Type", "application/x-www-form-urlencoded"},
                                        {"Content-Encoding", "gzip"}}, zipped);
    web::PrepareInput(*ctx);
    EXPECT_LT(ctx->input.copied_body.size(), text.size());
    EXPECT_EQ(ctx->input.copied_body, text.substr(0, ctx->input.copied_body.size()));
    // This also shows that some bytes were decoded, because an empty copy would have left the
    // compressed bytes in the request body.
    EXPECT_EQ(ctx->request.body, ctx->input.copied_body);
    EXPECT_TRUE(ctx->input.form.empty());
}

// The opposite of the cut stream: ten million zero bytes compress to far less than 1 MiB, so the
// input fits whole and only the bound on the output can stop the decoding, at exactly 1 << 20
// bytes. Without a Content-Type no form is read from the result.
TEST_F(PrepareInput, GzipBombIsBoundedByMaxMemory) {
    settings::MutableFramework().CopyRequestBody = true;
    settings::MutableFramework().MaxMemory = 1 << 20;
    auto ctx = makeContext("POST", "", {{"Content-Encoding", "gzip"}}, Gzip(std::string(10'000'000, '\0')));
    web::PrepareInput(*ctx);
    EXPECT_EQ(ctx->input.copied_body, std::string(1 << 20, '\0'));
    EXPECT_EQ(ctx->request.body, ctx->input.copied_body);
    EXPECT_TRUE(ctx->input.form.empty());
}

TEST_F(PrepareInput, UrlencodedBodyLimit) {
    const std::string tail = "&b=2";
    // "a=" and the padding take kFormBodyLimit minus 4 bytes, and the tail adds those 4, so pad +
    // tail is exactly at the limit and one more "x" goes over it.
    const std::string pad = "a=" + std::string(web::kFormBodyLimit - tail.size() - 2, 'x');
    struct Case {
        std::string name;
        std::string body;
        bool truncated;
        bool copy;
        bool has_b;
    };
    // The limit drops the body only when it is not copied. In the copied row b is the last pair,
    // so finding it means that the default MaxMemory left the whole body in place. A body the
    // server cut is dropped however short and complete it looks.
    const Case cases[] = {
        {"at the limit", pad + tail, false, false, true},
        {"one byte over", pad + "x" + tail, false, false, false},
        {"over but copied", pad + "x" + tail, false, true, true},
        {"cut by the server", "b=2", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in each round, because a setting lasts until TearDown and would carry over into the
        // next case.
        settings::MutableFramework().CopyRequestBody = c.copy;
        auto ctx = makeContext("POST", "q=1", kForm, c.body);
        ctx->request.body_truncated = c.truncated;
        web::PrepareInput(*ctx);
        EXPECT_EQ(web::FindFormValues(ctx->input.form, "b") != nullptr, c.has_b);
        EXPECT_NE(web::FindFormValues(ctx->input.form, "q"), nullptr);
    }
}

// An empty result counts as built. The query changed afterwards would add a pair if EnsureForm
// read it again, so the form staying empty proves that the flag is honoured.
TEST_F(PrepareInput, FormIsBuiltOnceAndIsFreeWhenThereIsNothingToRead) {
    auto ctx = makeContext("POST", "", {}, "");
    web::PrepareInput(*ctx);
    EXPECT_TRUE(ctx->input.form_built);
    EXPECT_TRUE(ctx->input.form.empty());
    ctx->request.raw_query = "a=1";
    web::EnsureForm(*ctx);
    EXPECT_TRUE(ctx->input.form.empty());
}

// Multipart bodies: the parse is all or nothing for the text fields.
TEST_F(PrepareInput, MultipartTextFieldsOnlyFromACompleteBody) {
    const std::string good = Multipart({{"a", "1", ""}, {"b", "two\r\nlines", ""}, {"a", "3", ""}});
    struct Case {
        std::string name;
        std::string content_type;
        std::string body;
        web::FormValues form;  // after the query pair q=0
        // Rows that must fail say so at their end. Their form then holds only the query's pair,
        // even when whole text parts came before the error.
        bool parsed = true;
    };
    const std::string type = MultipartType();
    // Unlike urlencoded bodies, the query's pair comes first here. Dropping the last 4 bytes
    // removes the closing "--" and fails the parse, while dropping 2 removes only the line end and
    // is accepted. A delimiter line may end in a space, but "--XyZzy-b0undaryX" is content. A part
    // with an unusable disposition is skipped, whereas a header line without a colon fails the
    // whole body. Capitals are accepted for FORM-DATA inside a part but not for the media type of
    // the request.
    const Case cases[] = {
        {"complete", type, good, {{"q", {"0"}}, {"a", {"1", "3"}}, {"b", {"two\r\nlines"}}}},
        {"missing close delimiter", type, good.substr(0, good.size() - 4), {{"q", {"0"}}}, false},
        {"cut in a part", type, good.substr(0, good.size() / 2), {{"q", {"0"}}}, false},
        {"empty body", type, "", {{"q", {"0"}}}, false},
        {"no parts", type, "--XyZzy-b0undary--\r\n", {{"q", {"0"}}}},
        {"close delimiter without line end", type, good.substr(0, good.size() - 2),
         {{"q", {"0"}}, {"a", {"1", "3"}}, {"b", {"two\r\nlines"}}}},
        {"preamble and epilogue", type, "preamble\r\n" + good + "epilogue",
         {{"q", {"0"}}, {"a", {"1", "3"}}, {"b", {"two\r\nlines"}}}},
        {"quoted boundary", "multipart/form-data; charset=utf-8; boundary=\"XyZzy-b0undary\"", good,
         {{"q", {"0"}}, {"a", {"1", "3"}}, {"b", {"two\r\nlines"}}}},
        {"media type in capitals", "Multipart/Form-Data; boundary=XyZzy-b0undary", good, {{"q", {"0"}}}, false},
        {"other boundary", MultipartType("other"), good, {{"q", {"0"}}}, false},
        {"no boundary", "multipart/form-data", good, {{"q", {"0"}}}, false},
        {"substring only", "text/plain; note=multipart/form-data; boundary=XyZzy-b0undary", good, {{"q", {"0"}}}, false},
        {"line feeds only", type,
         "--XyZzy-b0undary\nContent-Disposition: form-data; name=\"a\"\n\nlf\n--XyZzy-b0undary--\n",
         {{"q", {"0"}}, {"a", {"lf"}}}},
        {"boundary text inside content", type,
         "--XyZzy-b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZzy-b0undaryX\r\n"
         "--XyZzy-b0undary \r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ny\r\n--XyZzy-b0undary--",
         {{"q", {"0"}}, {"a", {"x\r\n--XyZzy-b0undaryX"}}, {"b", {"y"}}}},
        {"parts without a name are skipped", type,
         "--XyZzy-b0undary\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZzy-b0undary\r\n"
         "Content-Disposition: attachment; name=\"n\"\r\n\r\ny\r\n--XyZzy-b0undary\r\n"
         "content-disposition: FORM-DATA;\r\n name=\"c\"\r\n\r\nz\r\n--XyZzy-b0undary--",
         {{"q", {"0"}}, {"c", {"z"}}}},
        {"malformed disposition names nothing", type,
         "--XyZzy-b0undary\r\nContent-Disposition: form-data; name=\"a\"; filename=\"x\r\n\r\nv\r\n"
         "--XyZzy-b0undary\r\nContent-Disposition: form-data; name=b\r\n\r\nw\r\n--XyZzy-b0undary--",
         {{"q", {"0"}}, {"b", {"w"}}}},
        {"header line without colon", type,
         "--XyZzy-b0undary\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZzy-b0undary--", {{"q", {"0"}}}, false},
        {"file parts are no values", type, Multipart({{"f", "data", "f.bin"}, {"a", "1", ""}}),
         {{"q", {"0"}}, {"a", {"1"}}}},
        {"empty file name is a text field", type,
         "--XyZzy-b0undary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\nv\r\n"
         "--XyZzy-b0undary--",
         {{"q", {"0"}}, {"f", {"v"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = makeContext("POST", "q=0", {{"Content-Type", c.content_type}}, c.body);
        web::PrepareInput(*ctx);
        EXPECT_EQ(ctx->input.form, c.form);
        EXPECT_EQ(ctx->input.multipart_parsed, c.parsed);
        // Called after failed parses too, since a parse can leave temporary files behind whether
        // or not it succeeds.
        web::CleanupInput(*ctx);
    }
}

TEST_F(PrepareInput, MultipartTextFieldsTotalAtMostTenMiB) {
    const std::size_t half = web::kFormBodyLimit / 2;
    struct Case {
        std::string name;
        std::size_t second;
        bool parsed;
    };
    // The two values alone add up to kFormBodyLimit in the first row, so names and part headers do
    // not count toward the total. One byte more loses both fields, including the first, which
    // fitted by itself.
    const Case cases[] = {{"at the limit", web::kFormBodyLimit - half, true},
                          {"one byte over", web::kFormBodyLimit - half + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body =
            Multipart({{"a", std::string(half, 'a'), ""}, {"b", std::string(c.second, 'b'), ""}});
        auto ctx = makeContext("PUT", "", {{"Content-Type", MultipartType()}}, body);
        web::PrepareInput(*ctx);
        EXPECT_EQ(ctx->input.multipart_parsed, c.parsed);
        EXPECT_EQ(ctx->input.form.size(), c.parsed ? 2u : 0u);
    }
}

// Points TMPDIR at a fresh directory for as long as the object lives, so a test can count exactly
// the files that it caused. The environment belongs to the whole process, so two of these must not
// overlap on different threads.
class TempDirEnv {
public:
    TempDirEnv() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/form-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
        const char* old = std::getenv("TMPDIR");
        // Copied before setenv below, which may invalidate the pointer that getenv returned.
        if (old != nullptr) old_ = old;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~TempDirEnv() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }
    std::size_t Count() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path_)) ++n;
        return n;
    }

private:
    std::string path_;
    // Empty when TMPDIR was not set at all, which is not the same as set to an empty string; the
    // destructor unsets the variable in that case.
    std::optional<std::string> old_;
};

TEST_F(PrepareInput, FileOverTheBudgetGoesToAPrivateTemporaryFileUntilCleanup) {
    const TempDirEnv tmp;
    settings::MutableFramework().MaxMemory = 100;
    const std::string big(4096, 'F');
    // With a budget of 100, "small" leaves 40 bytes. Neither the 4096 bytes of "big" nor the 60 of
    // "second" fit into that, so two of the three files go to disk. The text field reaches the
    // form either way.
    const std::string body = Multipart(
        {{"small", std::string(60, 's'), "a.bin"}, {"big", big, "b.bin"}, {"second", std::string(60, 't'), "c.bin"},
         {"field", "value", ""}});
    auto ctx = makeContext("POST", "", {{"Content-Type", MultipartType()}}, body);
    web::PrepareInput(*ctx);
    EXPECT_EQ(ctx->input.form, (web::FormValues{{"field", {"value"}}}));
    // 60 bytes fit the budget of 100; 4096 do not, and then 60 more do not either.
    ASSERT_EQ(ctx->input.temp_files.size(), 2u);
    EXPECT_EQ(tmp.Count(), 2u);
    // Paths are listed in the order of the parts. The first one belongs to "big", which the size
    // check below confirms.
    const std::string& first = ctx->input.temp_files[0];
    EXPECT_EQ(first.rfind(tmp.path() + "/", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    // The mask strips the file type bits. What remains must let the owner read and write and give
    // nobody else access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), big.size());

    web::CleanupInput(*ctx);
    EXPECT_TRUE(ctx->input.temp_files.empty());
    EXPECT_EQ(tmp.Count(), 0u);
}

TEST_F(PrepareInput, FailedMultipartStillLeavesItsTemporaryFilesToCleanup) {
    const TempDirEnv tmp;
    settings::MutableFramework().MaxMemory = 10;
    const std::string body = Multipart({{"big", std::string(4096, 'F'), "b.bin"}, {"field", "value", ""}});
    // Leaving out the last 10 bytes damages the closing delimiter. The parser finds that out only
    // after the file part has been written, so the text field is lost while the file stays on disk
    // until CleanupInput runs.
    auto ctx = makeContext("POST", "q=1", {{"Content-Type", MultipartType()}}, body.substr(0, body.size() - 10));
    web::PrepareInput(*ctx);
    EXPECT_EQ(ctx->input.form, (web::FormValues{{"q", {"1"}}}));
    EXPECT_EQ(tmp.Count(), 1u);
    web::CleanupInput(*ctx);
    EXPECT_EQ(tmp.Count(), 0u);
}

// A directory that does not exist makes creating the file fail even for root, which missing write
// permission would not. No path may be recorded for a file that was never made, and the text field
// is dropped along with the failed parse.
TEST_F(PrepareInput, UnwritableTempDirFailsTheParseCleanly) {
    const char* old = std::getenv("TMPDIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", "/nonexistent/quorvane-form-test", 1);
    settings::MutableFramework().MaxMemory = 10;
    const std::string body = Multipart({{"big", std::string(4096, 'F'), "b.bin"}, {"field", "value", ""}});
    auto ctx = makeContext("POST", "q=1", {{"Content-Type", MultipartType()}}, body);
    web::PrepareInput(*ctx);
    // These checks use EXPECT so that a failure still reaches the code below that restores TMPDIR;
    // an ASSERT would return before it.
    EXPECT_EQ(ctx->input.form, (web::FormValues{{"q", {"1"}}}));
    EXPECT_TRUE(ctx->input.temp_files.empty());
    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

}  // namespace
