// Static files end to end: the service binary started from a temporary
// working directory holding a small static tree, spoken to over real sockets.
// None of these requests reaches Redis.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/support.hpp"
#include "tests/web/inflate.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpExchange;
using testsupport::HttpResponse;
using testsupport::Service;

// The text must end in a newline, because tree() appends further settings directly behind it.
constexpr std::string_view kConf = "appname = statictest\nrunmode = dev\nredisAddress = 127.0.0.1:1\n";
constexpr std::string_view kCss = "body { color: #123456 }\n";
constexpr std::string_view kIndex = "<!doctype html><title>home</title><p>home</p>\n";
constexpr std::string_view kSecret = "secret notes in the working directory\n";

// Paths are relative to the service's working directory. Some entries are there to be told apart
// or refused: the two icons differ in text, notes.txt lies one level above the static files, and
// staticx merely starts with the same letters as static. The options are returned before any
// service starts, so a test can still add files.
Service::Options tree(std::string_view extra_conf = "") {
    Service::Options options;
    options.conf = std::string(kConf) + std::string(extra_conf);
    options.files = {
        {"static/app.css", std::string(kCss)},
        {"static/index.html", std::string(kIndex)},
        {"static/digits.txt", "0123456789"},
        {"static/img/a.png", "\x89PNG\r\n\x1A\n"},
        {"static/favicon.ico", "icon from static"},
        {"favicon.ico", "icon from the working directory"},
        {"notes.txt", std::string(kSecret)},
        {"staticx/a.css", "a {}"},
    };
    return options;
}

// The target is sent exactly as written, with no cleaning of dots or escapes, which the path tests
// rely on. Each extra header must bring its own line end, or it would run into the Connection
// line. The last argument marks HEAD, whose answer announces a length but carries no body to read.
std::optional<HttpResponse> request(const Service& service, std::string_view method, std::string_view target,
                                    std::string_view headers = "") {
    return HttpExchange(service.port(),
                        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" +
                            std::string(headers) + "Connection: close\r\n\r\n",
                        method == "HEAD");
}

// The not-found answer of route lookup: nothing static was served.
void expectNotFound(const std::optional<HttpResponse>& answer) {
    // A failed ASSERT leaves only this helper, which is enough to keep the lines below from
    // reading an empty optional. The caller carries on with its next check.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->Header("Content-Length"), "0");
    // The empty body tells this answer from the 404 for an unreadable static file, which has a
    // text.
    EXPECT_EQ(answer->body, "");
}

TEST(StaticHttp, ServesAFileAndAnswersRepeatsWithNotModified) {
    Service service{tree()};
    const auto first = request(service, "GET", "/static/app.css");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->Header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(first->Header("Content-Length"), std::to_string(kCss.size()));
    EXPECT_EQ(first->Header("Accept-Ranges"), "bytes");
    // Two lengths in one answer would leave its end ambiguous, so the count is checked as well as
    // the value.
    EXPECT_EQ(first->HeaderCount("Content-Length"), 1u);
    EXPECT_EQ(first->body, kCss);
    const std::string last_modified = first->Header("Last-Modified");
    // An HTTP date has a fixed width: "Www, dd Mmm yyyy hh:mm:ss GMT" is 29 characters.
    ASSERT_EQ(last_modified.size(), 29u) << last_modified;
    EXPECT_TRUE(last_modified.ends_with(" GMT"));

    // The date goes back unchanged. It holds whole seconds only, so the service must disregard any
    // fraction in the file's own time, or the file would look newer than the date it just sent.
    const auto repeat = request(service, "GET", "/static/app.css", "If-Modified-Since: " + last_modified + "\r\n");
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->status, 304);
    EXPECT_FALSE(repeat->HasHeader("Content-Length"));
    EXPECT_FALSE(repeat->HasHeader("Content-Type"));
    EXPECT_EQ(repeat->Header("Last-Modified"), last_modified);
    EXPECT_EQ(repeat->body, "");

    const auto head = request(service, "HEAD", "/static/app.css");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(kCss.size()));
    EXPECT_EQ(head->Header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(head->body, "");

    // The directory's index.html is served although listings are off in this configuration.
    const auto index = request(service, "GET", "/static/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(index->body, kIndex);
}

TEST(StaticHttp, ByteRanges) {
    Service service{tree()};
    // Both ends of a range are inclusive, so 2-4 is three bytes, and the 10 after the slash is the
    // size of the whole file.
    const auto one = request(service, "GET", "/static/digits.txt", "Range: bytes=2-4\r\n");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 206);
    EXPECT_EQ(one->Header("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(one->Header("Content-Length"), "3");
    EXPECT_EQ(one->body, "234");

    // A start of 20 lies past the last byte, 9. The refusal still tells the client the real size,
    // with a star in place of a range.
    const auto beyond = request(service, "GET", "/static/digits.txt", "Range: bytes=20-\r\n");
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->status, 416);
    EXPECT_EQ(beyond->Header("Content-Range"), "bytes */10");
    EXPECT_EQ(beyond->body, "");

    // The second range, -2, means the last two bytes: of 10 bytes those are 8 and 9.
    const auto several = request(service, "GET", "/static/digits.txt", "Range: bytes=0-1,-2\r\n");
    ASSERT_TRUE(several);
    EXPECT_EQ(several->status, 206);
    const std::string type = several->Header("Content-Type");
    const std::string_view kLead = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(kLead)) << type;
    // The service picks the boundary, so the expected body is built from the one in the header.
    const std::string boundary = type.substr(kLead.size());
    EXPECT_EQ(several->body, "--" + boundary +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
                                 "\r\n--" + boundary +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 8-9/10\r\n\r\n89"
                                 "\r\n--" + boundary + "--\r\n");
    // The length covers the delimiters and part headers too, not just the four bytes of file
    // content.
    EXPECT_EQ(several->Header("Content-Length"), std::to_string(several->body.size()));

    // Ranges that together ask for more than the file get the file once.
    const auto greedy = request(service, "GET", "/static/digits.txt", "Range: bytes=0-,0-,0-,0-\r\n");
    // Four ranges of 10 bytes each ask for 40 bytes of a 10-byte file, so the answer is a plain
    // 200 and not a multipart 206.
    ASSERT_TRUE(greedy);
    EXPECT_EQ(greedy->status, 200);
    EXPECT_EQ(greedy->body, "0123456789");
    EXPECT_FALSE(greedy->HasHeader("Content-Range"));
}

TEST(StaticHttp, DirectoriesWithoutListing) {
    Service service{tree()};
    // This directory has no index.html, so there is nothing to serve in place of a listing, with
    // or without the final slash.
    for (std::string_view target : {"/static/img", "/static/img/"}) {
        SCOPED_TRACE(target);
        const auto answer = request(service, "GET", target);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403);
        EXPECT_NE(answer->body.find("Forbidden"), std::string::npos) << answer->body;
    }
}

TEST(StaticHttp, DirectoriesWithListing) {
    Service service{tree("DirectoryIndex = true\n")};
    // The query has to survive the redirect as it was sent, with %20 still encoded.
    const auto redirect = request(service, "GET", "/static/img?a=1&b=%20");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 302);
    EXPECT_EQ(redirect->Header("Location"), "/static/img/?a=1&b=%20");

    // A doubled leading slash would send the client to another host.
    const auto doubled = request(service, "GET", "//static/img");
    ASSERT_TRUE(doubled);
    EXPECT_EQ(doubled->status, 302);
    // A client would read "//static/img/" as host "static" with path "/img/". Collapsing the
    // slashes keeps the redirect on this server.
    EXPECT_EQ(doubled->Header("Location"), "/static/img/");

    const auto listing = request(service, "GET", "/static/img/");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200);
    EXPECT_EQ(listing->Header("Content-Type"), "text/html; charset=utf-8");
    // The link is relative and resolves to /static/img/a.png only because the page's address ends
    // in a slash, which is what the redirect above ensures.
    EXPECT_EQ(listing->body,
              "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
              "<a href=\"a.png\">a.png</a>\n</pre>\n");
}

TEST(StaticHttp, OnlyGetAndHeadAreStatic) {
    Service service{tree()};
    for (std::string_view method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        SCOPED_TRACE(method);
        // A method other than GET and HEAD passes the static files by, even for a file that
        // exists, and ends in route lookup.
        expectNotFound(request(service, method, "/static/app.css"));
    }
}

TEST(StaticHttp, FaviconFromTheWorkingDirectoryFirst) {
    Service service{tree()};
    const auto icon = request(service, "GET", "/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->Header("Content-Type"), "image/x-icon");
    EXPECT_EQ(icon->body, "icon from the working directory");
    // No robots.txt exists anywhere in the tree, so this request gets the ordinary not-found
    // answer.
    expectNotFound(request(service, "GET", "/robots.txt"));
}

TEST(StaticHttp, NothingOutsideTheStaticTreeIsReachable) {
    Service service{tree()};
    // The targets cover a directory that only shares the prefix, parent steps written plainly,
    // with escaped dots or slashes and with backslashes, and an absolute URL. In "....//",
    // removing "../" once would leave a new "../". An escaped zero byte could end a C string early
    // and turn app.css%00.png into app.css.
    const std::string_view kTargets[] = {
        "/staticx/a.css",
        "/static/../notes.txt",
        "/static/%2e%2e/notes.txt",
        "/static/%2E%2E/notes.txt",
        "/static/..%2fnotes.txt",
        "/static/%2e%2e%2fnotes.txt",
        "/static/..%5cnotes.txt",
        "/static/....//notes.txt",
        "/static/../../../../etc/passwd",
        "/%2e%2e/%2e%2e/etc/passwd",
        "/static/%2f..%2f..%2fetc/passwd",
        "/static/app.css%00.png",
        "/static/%00",
        "/static/\\..\\notes.txt",
        "http://test/static/../notes.txt",
    };
    for (std::string_view target : kTargets) {
        // Failures inside the helper are reported at the helper's own lines, so the trace is what
        // names the target concerned.
        SCOPED_TRACE(target);
        expectNotFound(request(service, "GET", target));
    }
}

TEST(StaticHttp, AFileRewrittenOnDiskIsServedFresh) {
    Service service{tree()};
    // The file is first written after the service has started, so it can't have been picked up at
    // startup.
    const std::filesystem::path file = service.dir() / "static" / "data.txt";
    testsupport::WriteFile(file, "version 1");
    const auto first = request(service, "GET", "/static/data.txt");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "version 1");
    // Same size, within the same second.
    testsupport::WriteFile(file, "version 2");
    // Both versions are 9 bytes long and may carry the same whole-second time. A cached copy
    // checked only by size and seconds would still give "version 1".
    const auto second = request(service, "GET", "/static/data.txt");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "version 2");
    testsupport::WriteFile(file, "version three");
    const auto third = request(service, "GET", "/static/data.txt");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, "version three");
    // The new text has 13 characters. A remembered length of 9 would cut it short.
    EXPECT_EQ(third->Header("Content-Length"), "13");
}

TEST(StaticHttp, UnreadableFileGetsA404WithBodyAndAWarningInDev) {
    Service service{tree()};
    const std::filesystem::path pipe = service.dir() / "static" / "pipe.css";
    // A named pipe can't be read as a regular file whoever runs the test, while permission bits
    // would not stop root. Opening a pipe for reading normally blocks until a writer appears, so
    // the service must answer without waiting for one. The .css ending brings it to the
    // compression step named in the warning.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const auto answer = request(service, "GET", "/static/pipe.css");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->Header("X-Content-Type-Options"), "nosniff");
    // The text has 18 characters and a newline.
    EXPECT_EQ(answer->Header("Content-Length"), "19");
    EXPECT_EQ(answer->body, "404 page not found\n");
    // The console line holds the level tag, the source place, then the message.
    const std::string_view kWarning =
        "] Can't compress the file: static/pipe.css read static/pipe.css: not a regular file";
    EXPECT_TRUE(testsupport::WaitFor([&] {
        const std::string log = service.Stdout();
        const std::size_t at = log.find(kWarning);
        // The search runs backwards from the message to the level tag, so the source place between
        // them may be anything.
        return at != std::string::npos && log.rfind("[W] ", at) != std::string::npos;
    })) << service.Stdout();
}

TEST(StaticHttp, GzipForListedEndingsWhenEnabled) {
    Service service{tree("EnableGzip = true\n")};
    // Even a stylesheet of 24 bytes is sent compressed, so being short does not exempt a file
    // here.
    const auto css = request(service, "GET", "/static/app.css", "Accept-Encoding: gzip\r\n");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->Header("Content-Encoding"), "gzip");
    EXPECT_EQ(css->Header("Content-Type"), "text/css; charset=utf-8");
    // The length must be that of the compressed bytes on the wire, not of the file on disk.
    EXPECT_EQ(css->Header("Content-Length"), std::to_string(css->body.size()));
    EXPECT_EQ(testinflate::Inflate(web::Coding::kGzip, css->body), kCss);

    const auto text = request(service, "GET", "/static/digits.txt", "Accept-Encoding: gzip\r\n");
    ASSERT_TRUE(text);
    // The client accepts gzip here as well, but .txt is not among the endings that get compressed.
    EXPECT_FALSE(text->HasHeader("Content-Encoding"));
    EXPECT_EQ(text->body, "0123456789");
}

TEST(StaticHttp, ConfiguredPrefixes) {
    // The value maps a URL prefix to a directory, here /assets to public. It replaces the default
    // mapping: static/app.css still exists on disk but is no longer served.
    Service::Options options = tree("StaticDir = /assets:public\n");
    options.files["public/site.js"] = "let x = 1;\n";
    Service service{options};
    const auto js = request(service, "GET", "/assets/site.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
    EXPECT_EQ(js->Header("Content-Type"), "application/javascript");
    EXPECT_EQ(js->body, "let x = 1;\n");
    expectNotFound(request(service, "GET", "/static/app.css"));
    // The well-known files are looked for in every configured directory too.
    const auto icon = request(service, "GET", "/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->body, "icon from the working directory");
}

// The pixels of a non-interlaced 8-bit RGB or RGBA PNG, enough to look at a
// browser's screenshot.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t channels = 0;
    std::string pixels;  // rows of width * channels bytes
    // Rows lie one after another without padding: in a picture 400 wide with 4 channels, (100,
    // 100) starts at byte (100 * 400 + 100) * 4 = 160400. The caller must stay within width and
    // height. An alpha byte is left out.
    std::array<int, 3> At(std::uint32_t x, std::uint32_t y) const {
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * channels;
        return {static_cast<unsigned char>(pixels[at]), static_cast<unsigned char>(pixels[at + 1]),
                static_cast<unsigned char>(pixels[at + 2])};
    }
};

// Needs at least four bytes; the bytes 00 00 01 90 give 400. The cast keeps a byte of 0x80 or more
// from being extended with sign bits that would spoil the higher ones.
std::uint32_t bigEndian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Walks the chunks for the header and the compressed data, inflates that data in one go, then
// undoes the row filters. Any format it does not handle, and data of the wrong size, gives an
// empty result instead of a partial picture.
std::optional<Picture> decodePng(std::string_view file) {
    if (!file.starts_with("\x89PNG\r\n\x1A\n")) return std::nullopt;
    Picture picture;
    std::string compressed;
    // Eight bytes of signature come first. Each chunk then takes 12 bytes besides its data:
    // length, type and a checksum, which is skipped unchecked. The header chunk has 13 data bytes,
    // so the next chunk starts at 8 + 12 + 13 = 33.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = bigEndian(file.substr(at));
        const std::string_view type = file.substr(at + 4, 4);
        if (at + 12 + length > file.size()) return std::nullopt;
        const std::string_view data = file.substr(at + 8, length);
        if (type == "IHDR") {
            picture.width = bigEndian(data);
            picture.height = bigEndian(data.substr(4));
            if (data[8] != 8 || data[12] != 0) return std::nullopt;  // 8 bits per sample, not interlaced
            if (data[9] == 2) picture.channels = 3;
            if (data[9] == 6) picture.channels = 4;
            // Grey and palette pictures leave channels at 0 and are refused here.
            if (picture.channels == 0) return std::nullopt;
        } else if (type == "IDAT") {
            // The compressed stream may be split between chunks at any byte, so the parts are
            // joined before inflating.
            compressed.append(data);
        }
        at += 12 + length;
    }
    const std::size_t stride = picture.width * picture.channels;
    // Every row is preceded by one byte naming its filter. A 400 by 400 picture with 4 channels
    // has a stride of 1600 and inflates to 1601 * 400 = 640400 bytes.
    std::string raw((stride + 1) * picture.height, '\0');
    uLongf raw_length = static_cast<uLongf>(raw.size());
    // raw_length goes in as the room available and comes back as the bytes written. Too much data
    // makes the call fail, and too little is caught by the comparison after it.
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_length,
                   reinterpret_cast<const Bytef*>(compressed.data()), static_cast<uLong>(compressed.size())) != Z_OK ||
        raw_length != raw.size()) {
        return std::nullopt;
    }
    picture.pixels.assign(stride * picture.height, '\0');
    auto byte = [](const std::string& s, std::size_t i) { return static_cast<int>(static_cast<unsigned char>(s[i])); };
    // Rows and bytes must be restored in this order, because a filter predicts from pixels already
    // restored to the left and above.
    for (std::size_t y = 0; y < picture.height; ++y) {
        const int filter = byte(raw, y * (stride + 1));
        for (std::size_t i = 0; i < stride; ++i) {
            const int x = byte(raw, y * (stride + 1) + 1 + i);
            // The neighbours are a on the left, b above and c above left. Left means one whole
            // pixel back, so red is predicted from red. Outside the picture a neighbour counts as
            // 0.
            const int a = i >= picture.channels ? byte(picture.pixels, y * stride + i - picture.channels) : 0;
            const int b = y > 0 ? byte(picture.pixels, (y - 1) * stride + i) : 0;
            const int c = (y > 0 && i >= picture.channels) ? byte(picture.pixels, (y - 1) * stride + i - picture.channels) : 0;
            int predictor = 0;
            switch (filter) {
                case 0: predictor = 0; break;
                case 1: predictor = a; break;
                case 2: predictor = b; break;
                case 3: predictor = (a + b) / 2; break;
                case 4: {
                    // The neighbour closest to a + b - c is taken, and ties go to a, then b. With
                    // a = 10, b = 20 and c = 12, p is 18 and the distances are 8, 2 and 6, so b is
                    // used.
                    const int p = a + b - c;
                    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default: return std::nullopt;
            }
            // The sum wraps at 256: a stored 250 with a predictor of 10 gives 260, which becomes
            // 4.
            picture.pixels[y * stride + i] = static_cast<char>((x + predictor) & 0xFF);
        }
    }
    return picture;
}

// A real browser renders a page with its stylesheet and image from /static.
// Runs only where Chromium is installed.
TEST(StaticHttp, BrowserRendersThePage) {
    const char* const kChromium = "/usr/bin/chromium";
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    Service::Options options = tree();
    // The page names its stylesheet and image relative to itself, so they load from /static/page/
    // only because the address opened below ends in a slash.
    options.files["static/page/index.html"] =
        "<!doctype html><html><head><link rel=\"stylesheet\" href=\"style.css\"></head>"
        "<body><div id=\"box\"></div><img src=\"dot.svg\" width=\"100\" height=\"100\"></body></html>\n";
    options.files["static/page/style.css"] =
        "html, body { margin: 0; background: #ffffff; }\n#box { width: 200px; height: 200px; background: #ff0000; }\n";
    options.files["static/page/dot.svg"] =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\">"
        "<rect width=\"100\" height=\"100\" fill=\"#0000ff\"/></svg>\n";
    Service service{options};
    // A profile inside the service's own directory keeps the run apart from any browser settings
    // of the user.
    const std::filesystem::path profile = service.dir() / "chromium-profile";
    const std::filesystem::path shot = service.dir() / "shot.png";
    testsupport::Process::Options browser;
    // A scale factor of 1 makes one CSS pixel one screenshot pixel, so the positions checked below
    // follow directly from the sizes in the stylesheet.
    browser.argv = {kChromium,
                    "--headless",
                    "--no-sandbox",
                    "--disable-gpu",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--no-first-run",
                    "--hide-scrollbars",
                    "--window-size=400,400",
                    "--force-device-scale-factor=1",
                    "--user-data-dir=" + profile.string(),
                    "--screenshot=" + shot.string(),
                    "http://127.0.0.1:" + std::to_string(service.port()) + "/static/page/"};
    browser.stderr_path = service.dir() / "chromium.txt";
    testsupport::Process chromium(browser);
    // With a screenshot requested, the headless browser exits by itself. Its error output is shown
    // if it fails or takes longer than two minutes.
    ASSERT_EQ(chromium.WaitExit(120s), 0) << testsupport::ReadFile(service.dir() / "chromium.txt");
    ASSERT_TRUE(std::filesystem::exists(shot));
    const std::optional<Picture> picture = decodePng(testsupport::ReadFile(shot));
    ASSERT_TRUE(picture);
    ASSERT_GE(picture->width, 300u);
    ASSERT_GE(picture->height, 300u);
    // The stylesheet's red box at the top left, the image's blue square below
    // it, and the page's white background beside them.
    EXPECT_EQ(picture->At(100, 100), (std::array<int, 3>{255, 0, 0}));
    // The box fills rows 0 to 199 and the image of 100 by 100 starts below it, so (50, 250) is the
    // middle of the square. Column 300 lies to the right of both.
    EXPECT_EQ(picture->At(50, 250), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ(picture->At(300, 100), (std::array<int, 3>{255, 255, 255}));
    // The stylesheet and the image were fetched from the static tree.
    EXPECT_TRUE(testsupport::WaitFor([&] {
        // In run mode dev each request leaves a record on the console, and a record may arrive
        // late, hence the wait.
        const std::string log = service.Stdout();
        return log.find("/static/page/style.css") != std::string::npos &&
               log.find("/static/page/dot.svg") != std::string::npos;
    })) << service.Stdout();
}

}  // namespace
