// The static step: its decisions on paths (cleaning, prefix matching, the
// redirect Location) on plain strings, then the step itself on a real file
// tree, in process: it runs from a temporary working directory with the
// settings each case needs, and the answer is read back from the request
// context.
#include "web/static/static_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "settings/framework.hpp"
#include "settings/testing.hpp"
#include "tests/web/inflate.hpp"
#include "web/compress.hpp"
#include "web/context.hpp"
#include "web/error_pages.hpp"

namespace {

// ---- path decisions --------------------------------------------------------------

struct CleanCase {
    // As the client might send it: it may be empty, lack the leading slash or climb above the
    // root.
    std::string_view path;
    // Starts with one slash and ends without one, except for the root itself.
    std::string_view clean;
};

// A ".." drops the segment before it and does nothing at the root. In
// "/static/../../../etc/passwd" the first ".." removes "static", the next two find nothing to
// remove, and "/etc/passwd" is left.
TEST(CleanPath, NeverLeavesTheRootAndDropsTheTrailingSlash) {
    // Dots are special only when they are the whole segment: "..." and "..b" and "b.." are
    // ordinary names and stay.
    constexpr CleanCase kCases[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/static/app.css", "/static/app.css"},
        {"/static//app.css", "/static/app.css"},
        {"/static/./app.css", "/static/app.css"},
        {"/static/", "/static"},
        {"/static/img/", "/static/img"},
        {"/static/img/..", "/static"},
        {"/static/..", "/"},
        {"/static/../notes.txt", "/notes.txt"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/static/../../../etc/passwd", "/etc/passwd"},
        {"/a/b/../../..", "/"},
        {"/a/./b/./", "/a/b"},
        {"static/a.css", "/static/a.css"},
        {"..", "/"},
        {"/...", "/..."},
        {"/.hidden", "/.hidden"},
        {"/a/..b/c", "/a/..b/c"},
        {"/a/b..", "/a/b.."},
        // A backslash is an ordinary file-name byte here, not a separator.
        {"/static/..\\..\\etc", "/static/..\\..\\etc"},
    };
    // One string serves all rows and starts out non-empty, so CleanPath must replace what it finds
    // and not append: the first row has to turn "left over" into "/".
    std::string out = "left over";
    for (const CleanCase& c : kCases) {
        SCOPED_TRACE(c.path);
        web::CleanPath(c.path, out);
        EXPECT_EQ(out, c.clean);
    }
}

// One lookup of a cleaned path against one configured prefix.
struct PrefixCase {
    // Already in the form CleanPath gives, so no row has a trailing slash or a dot segment.
    std::string_view clean;
    std::string_view prefix;
    // An empty view is a match too: the path is the prefix itself, as with "/static" under
    // "/static".
    std::optional<std::string_view> rest;  // nullopt: not under the prefix
};

// After the prefix the path must end or go on with a slash. "/staticx/a.css" begins with "/static"
// but the next byte is "x", so it is refused, and so is "/assets/v10" under "/assets/v1".
TEST(PathUnderPrefix, MatchesWholeSegmentsOnly) {
    // A slash at the end of the prefix makes no difference: "/static/" still leaves "/a.css" with
    // its slash. The prefix "/" matches the root alone, not everything below it.
    const PrefixCase kCases[] = {
        {"/static/app.css", "/static", "/app.css"},
        {"/static", "/static", ""},
        {"/static/img/a.png", "/static", "/img/a.png"},
        {"/staticx/a.css", "/static", std::nullopt},
        {"/stat", "/static", std::nullopt},
        {"/", "/static", std::nullopt},
        {"/notes.txt", "/static", std::nullopt},
        {"/assets/v1/x.js", "/assets/v1", "/x.js"},
        {"/assets/v10/x.js", "/assets/v1", std::nullopt},
        {"/static/a.css", "/static/", "/a.css"},
        {"/a.css", "/", std::nullopt},
        {"/", "/", ""},
    };
    for (const PrefixCase& c : kCases) {
        SCOPED_TRACE(std::string(c.clean) + " under " + std::string(c.prefix));
        // Comparing optionals also compares whether there is a value, so a match with an empty
        // rest cannot pass for no match.
        EXPECT_EQ(web::PathUnderPrefix(c.clean, c.prefix), c.rest);
    }
}

struct LocationCase {
    // Still percent-encoded: "%69" and "%2F" must come back as they were sent, since decoding
    // "%2F" would add a path segment.
    std::string_view raw_path;
    // Without the question mark; when it is empty, the Location gets no question mark either.
    std::string_view raw_query;
    std::string_view location;
};

// The leading run of slashes and backslashes shrinks to one slash, a slash is added at the end of
// the path, and then the query follows. Spaces, control bytes and bytes above ASCII become percent
// escapes, while escapes already present are not encoded twice.
TEST(DirectoryRedirectLocation, KeepsTheQueryAndStaysOnThisHost) {
    // The row with a NUL states its length, 8 bytes for "/static/" plus 3, because a view of the
    // bare literal would stop at the NUL.
    constexpr LocationCase kCases[] = {
        {"/static/img", "", "/static/img/"},
        {"/static/img", "a=1&b=%20x", "/static/img/?a=1&b=%20x"},
        {"/static/%69mg", "", "/static/%69mg/"},
        {"/static/a%2Fb", "", "/static/a%2Fb/"},
        // A leading run of slashes and backslashes would name another host.
        {"//evil.example/static", "", "/evil.example/static/"},
        {"/\\evil.example", "", "/evil.example/"},
        {"\\/\\//evil.example", "", "/evil.example/"},
        {"static/img", "", "/static/img/"},
        // Nothing can end the header line or start another one.
        {"/static/a\r\nSet-Cookie: x=1", "", "/static/a%0D%0ASet-Cookie:%20x=1/"},
        {"/static/img", "q=\r\nX: y", "/static/img/?q=%0D%0AX:%20y"},
        {std::string_view("/static/\0x\x7f", 11), "", "/static/%00x%7F/"},
        {"/static/\xC3\xA9t\xC3\xA9", "", "/static/%C3%A9t%C3%A9/"},
    };
    for (const LocationCase& c : kCases) {
        SCOPED_TRACE(c.raw_path);
        EXPECT_EQ(web::DirectoryRedirectLocation(c.raw_path, c.raw_query), c.location);
    }
}

// ---- the step on a file tree -------------------------------------------------------

namespace fs = std::filesystem;

// Relative names land in the current test's tree, as SetUp has moved there. The stream closes on
// return, so the next request sees the whole content.
void writeFile(const fs::path& path, std::string_view content) {
    // A bare name such as "notes.txt" has an empty parent path, which is nothing to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // Truncating rewrites the file in place and keeps its inode; tests that need a new inode write
    // another name and rename it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A static tree in a fresh directory that is the working directory for the
// duration of one test.
class StaticStepTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Neither call takes a context, so what they
    // register is shared by its tests.
    static void SetUpTestSuite() {
        web::RegisterMediaTypes();
        web::RegisterDefaultErrorHandlers();
    }

    // The working directory belongs to the whole process, so tests of this fixture must not run
    // side by side in one process.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvane-static-XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer it is given, so the real directory name
        // can be read from pattern only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Must be read before the move below, or TearDown would have no way back.
        previous_ = fs::current_path();
        fs::current_path(root_);
        settings::ResetForTest();
    }
    // Settings changed by a test would otherwise reach the next one.
    void TearDown() override {
        settings::ResetForTest();
        // Leave the tree before deleting it, or the process would be left in a directory that no
        // longer exists.
        fs::current_path(previous_);
        std::error_code ignored;
        // The overload with an error code does not throw on a failed removal, so a leftover file
        // does not fail the test.
        fs::remove_all(root_, ignored);
    }

    // Runs the step for one request; true when it answered.
    bool Step(std::string_view method, std::string_view path, std::vector<web::Field> headers = {},
              std::string_view raw_query = "") {
        // One context serves all steps of a test; without the reset, the headers and body of the
        // previous answer would mix with this one.
        ctx_.Reset();
        ctx_.request.method = method;
        ctx_.request.path = path;
        // The same text goes in as decoded and raw path, so an escape in it would not be decoded
        // here.
        ctx_.request.raw_path = path;
        ctx_.request.raw_query = raw_query;
        // Derived from the text, so a bare question mark with nothing after it cannot be expressed
        // through Step.
        ctx_.request.has_query = !raw_query.empty();
        ctx_.request.headers = std::move(headers);
        // Has to be read after the move above; the count must match the entries or the step would
        // see too few or too many headers.
        ctx_.request.header_count = ctx_.request.headers.size();
        // Copied on each call, so a test can switch the setting between two steps and the next one
        // follows it.
        ctx_.output.enable_gzip = settings::Framework().EnableGzip;
        return web::ServeStatic(ctx_);
    }
    // An answer may hold text of its own or bytes shared with the cache; joining both lets a test
    // compare the body without knowing which was used.
    std::string Body() const { return ctx_.response.body() + std::string(ctx_.response.shared_body()); }
    // A header that is not set reads as empty, which the gzip test uses to check for absence. The
    // view points into the response, so copy it before the next Step.
    std::string_view Header(std::string_view name) const { return ctx_.response.Header(name); }
    // When the step declines, a later handler must find a blank response, so even a status or a
    // single header left behind counts as a failure.
    bool Untouched() const {
        return !ctx_.response.started() && ctx_.response.status() == 0 && ctx_.response.header_count() == 0 &&
               Body().empty();
    }

    fs::path root_;
    // The directory to go back to, not a place for test files.
    fs::path previous_;
    web::Context ctx_;
};

TEST_F(StaticStepTest, ServesAFileWithItsTypeAndLength) {
    writeFile("static/app.css", "body { color: red }\n");
    ASSERT_TRUE(Step("GET", "/static/app.css"));
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(Header("Content-Type"), "text/css; charset=utf-8");
    // The 18 characters of the rule, the closing brace and the newline make 20 bytes.
    EXPECT_EQ(Header("Content-Length"), "20");
    EXPECT_EQ(Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(Body(), "body { color: red }\n");

    // An owning copy, because the next Step resets the response that the view points into.
    const std::string last_modified(Header("Last-Modified"));
    ASSERT_FALSE(last_modified.empty());
    // The date sent back equals the file's own time to the second, and equal already means
    // unchanged.
    ASSERT_TRUE(Step("GET", "/static/app.css", {{"If-Modified-Since", last_modified}}));
    EXPECT_EQ(ctx_.response.status(), 304);
    EXPECT_EQ(Body(), "");
}

TEST_F(StaticStepTest, PathsOutsideEveryPrefixAreNotStatic) {
    writeFile("static/app.css", "a");
    // The files exist on disk, so a refusal shows the prefix rule at work and not merely a missing
    // file.
    writeFile("notes.txt", "secret");
    writeFile("staticx/a.css", "a");
    // "/static/../notes.txt" is cleaned first and then lies under no prefix. The last path is 20
    // bytes with a NUL after "app.css": cut there by a C call, it would name a file that does
    // exist.
    const std::string_view kPaths[] = {
        "/static/../notes.txt", "/static/../../notes.txt", "/notes.txt", "/staticx/a.css",
        "/static/..\\notes.txt", "/v1/second", "/", "/static/missing.css",
        std::string_view("/static/app.css\0.png", 20),
    };
    for (std::string_view path : kPaths) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(Step("GET", path));
        EXPECT_TRUE(Untouched());
    }
}

TEST_F(StaticStepTest, DirectoriesWithoutAnIndexAreForbidden) {
    fs::create_directories("static/img");
    // With listing off, a directory is answered with 403 with or without the slash, and the
    // directory of the prefix itself is no exception.
    for (std::string_view path : {"/static/img", "/static/img/", "/static", "/static/"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(Step("GET", path));
        EXPECT_EQ(ctx_.response.status(), 403);
        EXPECT_NE(Body().find("Forbidden"), std::string::npos) << Body();
    }
}

TEST_F(StaticStepTest, IndexFileOnlyWithATrailingSlash) {
    writeFile("static/index.html", "<p>home</p>\n");
    // CleanPath gives "/static" for both spellings, so whether there was a trailing slash has to
    // come from the path as requested.
    ASSERT_TRUE(Step("GET", "/static/"));
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(Body(), "<p>home</p>\n");

    ASSERT_TRUE(Step("GET", "/static"));
    // Refused although index.html exists, since the slash is missing.
    EXPECT_EQ(ctx_.response.status(), 403);

    // An index that is a directory is no index.
    fs::create_directories("static/sub/index.html");
    ASSERT_TRUE(Step("GET", "/static/sub/"));
    EXPECT_EQ(ctx_.response.status(), 403);
}

TEST_F(StaticStepTest, DirectoryIndexRedirectsThenLists) {
    // No reset is needed at the end of the test; TearDown does it.
    settings::MutableFramework().DirectoryIndex = true;
    writeFile("static/img/b&<x>.png", "png");
    // Unescaped in a link, "a:" would read as a scheme, "?" would start a query and "#" a
    // fragment, so the name tests all three.
    writeFile("static/img/a:b?c#d.txt", "t");
    fs::create_directories("static/img/sub");

    // The links in a listing are relative: "sub/" opened from "/static/img" would lead to
    // "/static/sub/", so the browser is first sent to the address with the slash. The query has to
    // survive that.
    ASSERT_TRUE(Step("GET", "/static/img", {}, "v=1&w=2"));
    EXPECT_EQ(ctx_.response.status(), 302);
    EXPECT_EQ(Header("Location"), "/static/img/?v=1&w=2");
    EXPECT_EQ(Body(), "");

    ASSERT_TRUE(Step("GET", "/static/img/"));
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(Header("Content-Type"), "text/html; charset=utf-8");
    // Entries come sorted by name, and directories end in a slash. The href is percent-encoded and
    // the visible text is HTML-escaped, so "&" appears as "%26" in one and "&amp;" in the other.
    const std::string expected =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
        "<a href=\"a%3Ab%3Fc%23d.txt\">a:b?c#d.txt</a>\n"
        "<a href=\"b%26%3Cx%3E.png\">b&amp;&lt;x&gt;.png</a>\n"
        "<a href=\"sub/\">sub/</a>\n"
        "</pre>\n";
    EXPECT_EQ(Body(), expected);
    EXPECT_EQ(Header("Content-Length"), std::to_string(expected.size()));

    // HEAD must announce the length GET would send, so the listing has to be built or measured
    // even though no body goes out.
    ASSERT_TRUE(Step("HEAD", "/static/img/"));
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(Body(), "");
}

TEST_F(StaticStepTest, RedirectNeverLeavesTheHost) {
    settings::MutableFramework().DirectoryIndex = true;
    // The odd prefix is what brings the request this far: "//evil.example" cleans to
    // "/evil.example", matches, and names a directory that lacks its slash, so a redirect must be
    // built from the raw path.
    settings::MutableFramework().StaticDir = {{"/evil.example", "public"}};
    fs::create_directories("public");
    ctx_.Reset();
    ctx_.request.method = "GET";
    ctx_.request.path = "//evil.example";
    ctx_.request.raw_path = "//evil.example";
    ASSERT_TRUE(web::ServeStatic(ctx_));
    EXPECT_EQ(ctx_.response.status(), 302);
    // Echoed as is, "//evil.example/" would send the browser to another host.
    EXPECT_EQ(Header("Location"), "/evil.example/");
}

TEST_F(StaticStepTest, WellKnownFilesPreferTheWorkingDirectory) {
    // Both places hold a favicon with different text, so the body tells which one was chosen.
    writeFile("favicon.ico", "from the working directory");
    writeFile("static/favicon.ico", "from static");
    writeFile("static/robots.txt", "User-agent: *\n");
    ASSERT_TRUE(Step("GET", "/favicon.ico"));
    EXPECT_EQ(Body(), "from the working directory");
    EXPECT_EQ(Header("Content-Type"), "image/x-icon");
    // Named through the prefix, the file in static is served even though the working directory has
    // its own.
    ASSERT_TRUE(Step("GET", "/static/favicon.ico"));
    EXPECT_EQ(Body(), "from static");
    // The well-known name is compared after cleaning: "//./robots.txt" becomes "/robots.txt".
    ASSERT_TRUE(Step("GET", "//./robots.txt"));
    EXPECT_EQ(Body(), "User-agent: *\n");
    // With the first choice gone, the same request falls back to static.
    fs::remove("favicon.ico");
    ASSERT_TRUE(Step("GET", "/favicon.ico"));
    EXPECT_EQ(Body(), "from static");
    fs::remove("static/favicon.ico");
    // With neither file left, the request is not answered here at all, as for an unknown path.
    EXPECT_FALSE(Step("GET", "/favicon.ico"));
    EXPECT_TRUE(Untouched());
}

TEST_F(StaticStepTest, PrefixTableWithSeveralEntries) {
    // This replaces the whole table, so "/static" must be listed again. One directory is relative,
    // one absolute and one empty.
    settings::MutableFramework().StaticDir = {{"/static", "static"}, {"/assets", fs::absolute("elsewhere").string()},
                                              {"/empty", ""}};
    writeFile("elsewhere/site.js", "x=1");
    writeFile("top.txt", "top");
    ASSERT_TRUE(Step("GET", "/assets/site.js"));
    EXPECT_EQ(Body(), "x=1");
    EXPECT_EQ(Header("Content-Type"), "application/javascript");
    // An empty directory is the working directory, never the file-system root.
    ASSERT_TRUE(Step("GET", "/empty/top.txt"));
    EXPECT_EQ(Body(), "top");
    // Joining "" and "/etc/hostname" as plain text would give an absolute path outside the tree.
    EXPECT_FALSE(Step("GET", "/empty/etc/hostname"));
}

TEST_F(StaticStepTest, FollowsSymbolicLinksPlacedInTheTree) {
    writeFile("outside/shared.txt", "shared");
    fs::create_directories("static");
    // The target is absolute because a relative one is resolved from the directory of the link,
    // where "outside" does not exist.
    fs::create_symlink(root_ / "outside/shared.txt", "static/linked.txt");
    fs::create_directory_symlink(root_ / "outside", "static/linked-dir");
    ASSERT_TRUE(Step("GET", "/static/linked.txt"));
    EXPECT_EQ(Body(), "shared");
    // Here the link is in the middle of the path, not its last part. The directory "outside" lies
    // under no prefix and is reached only through such links.
    ASSERT_TRUE(Step("GET", "/static/linked-dir/shared.txt"));
    EXPECT_EQ(Body(), "shared");
}

TEST_F(StaticStepTest, RangesOverTheCachedContent) {
    writeFile("static/digits.txt", "0123456789");
    // Both ends are included, so 3-5 is three bytes.
    ASSERT_TRUE(Step("GET", "/static/digits.txt", {{"Range", "bytes=3-5"}}));
    EXPECT_EQ(ctx_.response.status(), 206);
    EXPECT_EQ(Header("Content-Range"), "bytes 3-5/10");
    EXPECT_EQ(Header("Content-Length"), "3");
    EXPECT_EQ(Body(), "345");
    // Offset 10 is one past the last byte of ten, so nothing can be sent and only the size is
    // reported.
    ASSERT_TRUE(Step("GET", "/static/digits.txt", {{"Range", "bytes=10-"}}));
    EXPECT_EQ(ctx_.response.status(), 416);
    EXPECT_EQ(Header("Content-Range"), "bytes */10");
    // Twice ten bytes is more than the file, so the whole file goes out once with status 200.
    ASSERT_TRUE(Step("GET", "/static/digits.txt", {{"Range", "bytes=0-9,0-9"}}));
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(Body(), "0123456789");
}

TEST_F(StaticStepTest, AFileRewrittenOnDiskIsServedFresh) {
    writeFile("static/data.txt", "version 1");
    ASSERT_TRUE(Step("GET", "/static/data.txt"));
    EXPECT_EQ(Body(), "version 1");
    struct stat before {};
    // Kept for its timestamps, which are put back after the rewrite below.
    ASSERT_EQ(::stat("static/data.txt", &before), 0);

    // Same size, and the modification time put back exactly: only the change
    // time tells this version from the cached one.
    writeFile("static/data.txt", "version 2");
    // Nanosecond fields, since whole seconds would leave a difference in the modification time.
    // Setting them makes the kernel update the change time, which utimensat cannot set.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, "static/data.txt", times, 0), 0);
    ASSERT_TRUE(Step("GET", "/static/data.txt"));
    EXPECT_EQ(Body(), "version 2");

    // Replaced by rename: a new inode.
    writeFile("static/data.tmp", "version 3");
    fs::rename("static/data.tmp", "static/data.txt");
    ASSERT_TRUE(Step("GET", "/static/data.txt"));
    EXPECT_EQ(Body(), "version 3");

    // Again an in-place write, but now the size grows from 9 to 20 bytes, and the length header
    // must follow it.
    writeFile("static/data.txt", "version four, longer");
    ASSERT_TRUE(Step("GET", "/static/data.txt"));
    EXPECT_EQ(Body(), "version four, longer");
    EXPECT_EQ(Header("Content-Length"), "20");
}

TEST_F(StaticStepTest, UnreadableFilesGetTheBodyOf404) {
    fs::create_directories("static");
    // Nobody opens the other end, so a plain blocking open for reading would hang here; the step
    // has to deal with a pipe without waiting for data.
    ASSERT_EQ(::mkfifo("static/pipe.txt", 0644), 0);
    // A sparse file over the in-memory limit.
    {
        // The braces close the stream before the file is resized by name.
        std::ofstream big("static/big.bin", std::ios::binary);
    }
    // 64 << 20 is 67108864, and one byte more is the smallest size over the limit. Growing the
    // file this way leaves a hole and writes no data.
    fs::resize_file("static/big.bin", (64u << 20) + 1);
    for (std::string_view path : {"/static/pipe.txt", "/static/big.bin"}) {
        SCOPED_TRACE(path);
        // Unlike a missing file, which the step declines, a file that exists but cannot be served
        // is answered here.
        ASSERT_TRUE(Step("GET", path));
        EXPECT_EQ(ctx_.response.status(), 404);
        EXPECT_EQ(Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(Header("X-Content-Type-Options"), "nosniff");
        // The message has 18 characters and a newline.
        EXPECT_EQ(Header("Content-Length"), "19");
        EXPECT_EQ(Body(), "404 page not found\n");
        ASSERT_TRUE(Step("HEAD", path));
        EXPECT_EQ(ctx_.response.status(), 404);
        EXPECT_EQ(Body(), "");
    }
}

TEST_F(StaticStepTest, GzipOnlyForListedEndingsAndAcceptingClients) {
    settings::MutableFramework().EnableGzip = true;
    const std::string css = std::string(2000, 'a') + "\n";
    // The ending is in capitals to show that both the gzip list and the type lookup ignore case.
    writeFile("static/app.CSS", css);
    writeFile("static/notes.txt", css);

    ASSERT_TRUE(Step("GET", "/static/app.CSS", {{"Accept-Encoding", "gzip"}}));
    EXPECT_EQ(ctx_.response.status(), 200);
    EXPECT_EQ(Header("Content-Encoding"), "gzip");
    // 2001 would be the plain length and wrong for the compressed body, so no length is given.
    EXPECT_EQ(Header("Content-Length"), "");
    EXPECT_EQ(Header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(testinflate::Inflate(web::Coding::kGzip, Body()), css);

    ASSERT_TRUE(Step("GET", "/static/app.CSS", {{"Accept-Encoding", "deflate"}}));
    EXPECT_EQ(Header("Content-Encoding"), "deflate");
    EXPECT_EQ(testinflate::Inflate(web::Coding::kDeflate, Body()), css);

    // Each row lacks one thing: .txt is not a listed ending, br is not a coding offered here, and
    // HEAD has no body to compress. All three announce the plain length of 2001.
    for (const auto& [method, path, accept] : {std::tuple{"GET", "/static/notes.txt", "gzip"},
                                               std::tuple{"GET", "/static/app.CSS", "br"},
                                               std::tuple{"HEAD", "/static/app.CSS", "gzip"}}) {
        SCOPED_TRACE(std::string(method) + " " + path + " " + accept);
        ASSERT_TRUE(Step(method, path, {{"Accept-Encoding", accept}}));
        EXPECT_EQ(Header("Content-Encoding"), "");
        EXPECT_EQ(Header("Content-Length"), std::to_string(css.size()));
    }

    // The same file has just gone out compressed, so this also shows that the earlier form is not
    // reused once the setting is off.
    settings::MutableFramework().EnableGzip = false;
    ASSERT_TRUE(Step("GET", "/static/app.CSS", {{"Accept-Encoding", "gzip"}}));
    EXPECT_EQ(Header("Content-Encoding"), "");
    EXPECT_EQ(Body(), css);
}

// Readers racing a writer that swaps versions in by rename: every answer is
// one whole version, never a mix or a stale one after the last swap.
TEST_F(StaticStepTest, ConcurrentReadersSeeWholeVersions) {
    // The versions differ in both letter and length, so a torn answer or one with the wrong length
    // equals neither.
    const std::string first(4096, 'x');
    const std::string second(8192, 'y');
    // Must exist before the readers start, so that they have a file to serve from the first round.
    writeFile("static/race.txt", first);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            // Each thread has its own context, because ctx_ is not meant for several threads and
            // is used again after the join.
            web::Context ctx;
            while (!stop.load()) {
                ctx.Reset();
                ctx.request.method = "GET";
                ctx.request.path = "/static/race.txt";
                if (!web::ServeStatic(ctx)) continue;
                const std::string body(ctx.response.shared_body());
                if (body != first && body != second) ++bad;
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // Written under another name, so readers never open a half-written race.txt; the rename
        // then swaps it in one step. Even rounds write second, odd rounds first.
        writeFile("static/race.tmp", i % 2 == 0 ? second : first);
        fs::rename("static/race.tmp", "static/race.txt");
    }
    stop = true;
    // All readers must have ended before the count is final and before the locals they capture go
    // away.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
    ASSERT_TRUE(Step("GET", "/static/race.txt"));
    EXPECT_EQ(Body(), first);  // the last version written (i = 49)
}

}  // namespace
