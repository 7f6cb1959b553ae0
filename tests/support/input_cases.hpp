// Request input cases shared by the accessor unit tests (a context filled
// directly) and the end-to-end tests (real HTTP requests to a probe route of
// a test server). Each case names one accessor call and its rendered result.
// Header-only: link ZLIB::ZLIB for Gzip.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inputtest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Compresses `data` as one gzip member.
inline std::string Gzip(std::string_view data) {
    // Zeroing the struct leaves zalloc, zfree and opaque null, which tells zlib to use its own
    // default allocator. deflateInit2 reads those fields, so they have to be set before it runs.
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of the zlib
    // ones. If the setup fails there is no stream to end, so the function leaves at once with an
    // empty string.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound gives the worst-case size for this stream's settings, so it has to come after
    // deflateInit2. With that much room a single deflate call can finish, and no output loop is
    // needed.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    // next_in may be declared without const, hence the cast; deflate reads the input and does not
    // write to it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH says that the whole input is present. Z_STREAM_END is the one result that means a
    // complete gzip member was written, so the code is kept for the check after clean-up.
    const int rc = deflate(&stream, Z_FINISH);
    // The string still has its worst-case length here. Cutting it to total_out removes the unused
    // zero bytes, which would otherwise follow the gzip trailer in the request body.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // A stream that did not finish gives an empty string rather than a truncated member.
    return rc == Z_STREAM_END ? out : std::string();
}

// Letters that compress poorly, so that every byte of their gzip form matters.
inline std::string Letters(std::size_t count) {
    // The text depends on count alone: the start state is fixed, so two runs agree, and a shorter
    // text is a prefix of a longer one.
    std::string text;
    unsigned state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined and part of the generator.
        // From 12345 the first step gives 3554416254.
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods and would compress well, so
        // the upper 16 are used. For the first state, 3554416254 >> 16 is 54236, a multiple of 26,
        // so the text starts with 'a'.
        text.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    return text;
}

// Default for both Multipart and MultipartType, so that body and header agree. A test that passes
// its own boundary to one must pass the same to the other. The text must not occur as a delimiter
// line inside a part's value, since Multipart does not look for that.
inline constexpr std::string_view kBoundary = "XyZzy-b0undary";

// One field of a multipart body. The three strings are copied into the body as they stand, without
// quoting, so a name or filename must not hold a double quote or a line break.
struct Part {
    std::string name;
    std::string value;
    std::string filename;  // non-empty: a file part
};

// A complete multipart/form-data body with CRLF line ends.
inline std::string Multipart(const std::vector<Part>& parts, std::string_view boundary = kBoundary) {
    // For the single part {"a", "body", ""} the result is the delimiter line, the
    // Content-Disposition line with name="a", a blank line, the line body, and the closing
    // delimiter.
    std::string body;
    for (const Part& part : parts) {
        body += "--";
        body += boundary;
        // The line is left open here because a filename may still have to follow on it; the line
        // end comes from one of the next two statements.
        body += "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        // A file part gets both the filename parameter and a Content-Type line of its own. The
        // CRLF in the middle ends the disposition line, and the new header line is again left
        // open.
        if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"\r\nContent-Type: application/octet-stream";
        // The first CRLF ends the last header line and the second makes the blank line before the
        // value. The CRLF after the value belongs to the next delimiter, so a parser does not
        // count it as part of the value.
        body += "\r\n\r\n" + part.value + "\r\n";
    }
    // The closing delimiter is the boundary with two more dashes at its end. With no parts, the
    // body consists of this line alone.
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

// The boundary is written without quotes, so it has to consist of characters that a header
// parameter allows unquoted.
inline std::string MultipartType(std::string_view boundary = kBoundary) {
    return "multipart/form-data; boundary=" + std::string(boundary);
}

// A list rendered as ["a","b"], so that lists compare as whole texts.
inline std::string RenderList(const std::vector<std::string>& list) {
    // An empty list gives [], while a list holding one empty text gives [""], so the two stay
    // distinct. Elements are not escaped: a value containing quotes and commas could look like
    // several elements.
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ',';
        out += '"' + list[i] + '"';
    }
    return out + "]";
}

// One row of the table: the request, the accessor call to make on it and the text expected back.
// The accessor is held as a name, so the code that runs a case has to map that name to the real
// call.
struct InputCase {
    // The constructor lets a row stop after the expected text, as most rows do, and add route
    // parameters only where they matter. Arguments are matched by position, and several neighbours
    // are strings, so swapping two of them still compiles.
    InputCase(std::string name_, std::string method_, std::string target_, Pairs headers_, std::string body_,
              bool copy_body_, std::string accessor_, std::string key_, std::string expected_, Pairs params_ = {},
              bool over_http_ = true)
        : name(std::move(name_)), method(std::move(method_)), target(std::move(target_)),
          headers(std::move(headers_)), body(std::move(body_)), copy_body(copy_body_),
          accessor(std::move(accessor_)), key(std::move(key_)), expected(std::move(expected_)),
          params(std::move(params_)), over_http(over_http_) {}

    std::string name;
    std::string method;
    std::string target;  // path and query as sent; the probe route is "/probe"
    // A list of pairs rather than a map, because order and repeated names matter: one case sends
    // X-Two twice and expects the first, another spreads cookies over two Cookie lines.
    Pairs headers;
    std::string body;
    bool copy_body = false;  // CopyRequestBody
    std::string accessor;    // GetQuery, GetForm, GetHeader, GetCookie, GetBody, GetPath, GetArray
    // What to look up. GetArray cases give the list's name without brackets, so the key ids covers
    // ids[], ids[0] and the like.
    std::string key;
    std::string expected;    // GetArray: rendered by RenderList
    Pairs params;            // route parameters a matched route would capture (unit level)
    bool over_http = true;   // false: the route table cannot capture these parameters
};

// Shared by the plain and the gzip form headers below, so that both describe the same media type
// and differ in the coding alone.
inline constexpr std::string_view kUrlencoded = "application/x-www-form-urlencoded";

// Builds a new table at each call. The rows are independent of each other, and the name is what
// tells a failing one apart.
inline std::vector<InputCase> InputCases() {
    const Pairs form = {{"Content-Type", std::string(kUrlencoded)}};
    const Pairs multipart = {{"Content-Type", MultipartType()}};
    // Two headers: the media type says the decoded bytes are a form, the coding says the bytes
    // sent are gzip. The cases pair it with copy_body on and off, because the expected value
    // differs: Gzip("a=zipped") gives zipped with the copy on, and the query's url with it off.
    const Pairs gzip_form = {{"Content-Type", std::string(kUrlencoded)}, {"Content-Encoding", "gzip"}};
    // Field a also appears in the query of some cases and so shows which source comes first; field
    // b is in the body alone and so shows that the body was parsed.
    const std::string multipart_a = Multipart({{"a", "body", ""}, {"b", "body-b", ""}});
    // Rows stand in the constructor's argument order. In targets, %3A is a colon and %2B a plus
    // sign, since a bare plus decodes to a space. For lists, ids[-1]=z&ids[1]=b&ids[]=y&ids[]=w
    // expects ["","b","z","y","w"]: the positioned value comes first with the gap before it
    // filled, then the negative index and the empty brackets are appended in the order sent.
    std::vector<InputCase> cases = {
        // Query values.
        {"query first of two", "GET", "/probe?a=1&a=2", {}, "", false, "GetQuery", "a", "1"},
        {"query missing key", "GET", "/probe?a=1&a=2", {}, "", false, "GetQuery", "b", ""},
        {"form same as query", "GET", "/probe?a=1&a=2", {}, "", false, "GetForm", "a", "1"},
        {"form missing key", "GET", "/probe?a=1&a=2", {}, "", false, "GetForm", "b", ""},
        {"semicolon separates a", "GET", "/probe?a=1;b=2", {}, "", false, "GetQuery", "a", "1"},
        {"semicolon separates b", "GET", "/probe?a=1;b=2", {}, "", false, "GetQuery", "b", "2"},
        {"bad escape skips its pair", "GET", "/probe?a=%zz&b=2", {}, "", false, "GetQuery", "a", ""},
        {"bad escape keeps the others", "GET", "/probe?a=%zz&b=2", {}, "", false, "GetQuery", "b", "2"},
        {"bad escape in key", "GET", "/probe?%zz=1&b=2", {}, "", false, "GetQuery", "b", "2"},
        {"cut escape", "GET", "/probe?a=%4&b=3", {}, "", false, "GetQuery", "a", ""},
        {"plus and escapes", "GET", "/probe?a+b=c+d%20e%21", {}, "", false, "GetQuery", "a b", "c d e!"},
        {"piece without equals", "GET", "/probe?flag[]&x=1", {}, "", false, "GetArray", "flag", R"([""])"},
        // Source order of the merged form.
        {"urlencoded body before query", "POST", "/probe?a=url", form, "a=body", false, "GetQuery", "a", "body"},
        {"urlencoded body with PUT", "PUT", "/probe?a=url", form, "a=body", false, "GetQuery", "a", "body"},
        {"urlencoded body with PATCH", "PATCH", "/probe?a=url", form, "a=body", false, "GetQuery", "a", "body"},
        {"media type case and parameters", "POST", "/probe?a=url",
         {{"Content-Type", "Application/X-WWW-Form-Urlencoded ; charset=utf-8"}}, "a=body", false, "GetQuery", "a",
         "body"},
        {"other media type is no form", "POST", "/probe", {{"Content-Type", "text/plain"}}, "a=body", false,
         "GetQuery", "a", ""},
        {"body bad escape skips its pair", "POST", "/probe", form, "a=%&b=ok", false, "GetForm", "a", ""},
        {"body bad escape keeps the others", "POST", "/probe", form, "a=%&b=ok", false, "GetForm", "b", "ok"},
        {"multipart query before fields", "POST", "/probe?a=url", multipart, multipart_a, false, "GetQuery", "a",
         "url"},
        {"multipart text field", "POST", "/probe?a=url", multipart, multipart_a, false, "GetForm", "b", "body-b"},
        {"multipart list after query", "POST", "/probe?ids[]=q", multipart,
         Multipart({{"ids[]", "m1", ""}, {"upload", "file bytes", "f.txt"}, {"ids[]", "m2", ""}}), false, "GetArray",
         "ids", R"(["q","m1","m2"])"},
        {"multipart file part is no value", "POST", "/probe", multipart,
         Multipart({{"upload", "file bytes", "f.txt"}}), false, "GetForm", "upload", ""},
        {"DELETE body ignored", "DELETE", "/probe?b=url", form, "a=body", false, "GetQuery", "a", ""},
        {"DELETE query still counts", "DELETE", "/probe?b=url", form, "a=body", false, "GetQuery", "b", "url"},
        // Headers.
        {"header lower-case name", "GET", "/probe", {{"Content-Type", "text/plain"}}, "", false, "GetHeader",
         "content-type", "text/plain"},
        {"header exact name", "GET", "/probe", {{"Content-Type", "text/plain"}}, "", false, "GetHeader",
         "Content-Type", "text/plain"},
        {"header first of two lines", "GET", "/probe", {{"X-Two", "first"}, {"X-Two", "second"}}, "", false,
         "GetHeader", "x-two", "first"},
        {"header missing", "GET", "/probe", {}, "", false, "GetHeader", "X-None", ""},
        // Cookies.
        {"cookie first of two", "GET", "/probe", {{"Cookie", "x=1; x=2"}}, "", false, "GetCookie", "x", "1"},
        {"cookie quotes removed", "GET", "/probe", {{"Cookie", "x=\"quoted\""}}, "", false, "GetCookie", "x",
         "quoted"},
        {"cookie backslash skipped", "GET", "/probe", {{"Cookie", "x=a\\b; x=ok"}}, "", false, "GetCookie", "x",
         "ok"},
        {"cookie high byte skipped", "GET", "/probe", {{"Cookie", "x=caf\xC3\xA9; x=ok"}}, "", false, "GetCookie",
         "x", "ok"},
        {"cookie lone quote skipped", "GET", "/probe", {{"Cookie", "x=\"; x=2"}}, "", false, "GetCookie", "x", "2"},
        {"cookie inner quote skipped", "GET", "/probe", {{"Cookie", "x=a\"b; x=3"}}, "", false, "GetCookie", "x",
         "3"},
        {"cookie name is case-sensitive", "GET", "/probe", {{"Cookie", "X=1; x=2"}}, "", false, "GetCookie", "x",
         "2"},
        {"cookie over several lines", "GET", "/probe", {{"Cookie", "a=1"}, {"Cookie", "x=3"}}, "", false,
         "GetCookie", "x", "3"},
        {"cookie empty key takes first valid", "GET", "/probe", {{"Cookie", "bad name=1; =2;; y=3; z=4"}}, "",
         false, "GetCookie", "", "3"},
        {"cookie without value", "GET", "/probe", {{"Cookie", "x; y=5"}}, "", false, "GetCookie", "", ""},
        {"cookie spaces trimmed", "GET", "/probe", {{"Cookie", "  x = 1 ;x=7"}}, "", false, "GetCookie", "x", "7"},
        {"cookie missing", "GET", "/probe", {{"Cookie", "a=1"}}, "", false, "GetCookie", "x", ""},
        // Body copy.
        {"copy off", "POST", "/probe", {}, "abc", false, "GetBody", "", ""},
        {"copy on", "POST", "/probe", {}, "abc", true, "GetBody", "", "abc"},
        {"copy on, GET body", "GET", "/probe", {}, "abc", true, "GetBody", "", ""},
        {"copy on, multipart", "POST", "/probe", multipart, multipart_a, true, "GetBody", "", ""},
        {"copy on, multipart fields", "POST", "/probe", multipart, multipart_a, true, "GetForm", "b", "body-b"},
        {"copy on, gzip", "POST", "/probe", {{"Content-Encoding", "gzip"}}, Gzip("hello, gzip"), true, "GetBody", "",
         "hello, gzip"},
        {"copy on, gzip form", "POST", "/probe?a=url", gzip_form, Gzip("a=zipped"), true, "GetQuery", "a", "zipped"},
        {"copy on, no gzip stream", "POST", "/probe", {{"Content-Encoding", "gzip"}}, "abc", true, "GetBody", "", ""},
        {"copy on, no gzip stream form", "POST", "/probe", gzip_form, "a=plain", true, "GetQuery", "a", "plain"},
        {"copy on, other coding", "POST", "/probe", {{"Content-Encoding", "GZIP"}}, "abc", true, "GetBody", "",
         "abc"},
        {"copy off, gzip form stays coded", "POST", "/probe?a=url", gzip_form, Gzip("a=zipped"), false, "GetQuery",
         "a", "url"},
        // Route parameters.
        {"path from route parameter", "GET", "/probe/7", {}, "", false, "GetPath", "id", "7", {{":id", "7"}}, false},
        {"path empty parameter falls back", "GET", "/probe?%3Aid=9", {}, "", false, "GetPath", "id", "9",
         {{":id", ""}}, false},
        {"path from query", "GET", "/probe?%3Aid=9", {}, "", false, "GetPath", "id", "9"},
        {"path from format suffix", "GET", "/probe.json", {}, "", false, "GetPath", "ext", "json",
         {{":ext", "json"}}},
        {"path missing", "GET", "/probe?id=9", {}, "", false, "GetPath", "id", ""},
        // List binding.
        {"list appended", "GET", "/probe?ids[]=a&ids[]=b", {}, "", false, "GetArray", "ids", R"(["a","b"])"},
        {"list positioned", "GET", "/probe?ids[1]=b&ids[0]=a", {}, "", false, "GetArray", "ids", R"(["a","b"])"},
        {"list gap", "GET", "/probe?ids[2]=c", {}, "", false, "GetArray", "ids", R"(["","","c"])"},
        {"list plain key takes no part", "GET", "/probe?ids=a&ids=b", {}, "", false, "GetArray", "ids", "[]"},
        {"list same position", "GET", "/probe?ids[0]=a&ids[0]=b", {}, "", false, "GetArray", "ids", R"(["a"])"},
        {"list non-integer index", "GET", "/probe?ids[x]=q", {}, "", false, "GetArray", "ids", R"(["q"])"},
        {"list negative index", "GET", "/probe?ids[-1]=q", {}, "", false, "GetArray", "ids", R"(["q"])"},
        {"list text after bracket", "GET", "/probe?ids[0]x=q", {}, "", false, "GetArray", "ids", R"([""])"},
        {"list text after bracket reads the bracket key", "GET", "/probe?ids[0]x=q&ids[0]=p", {}, "", false,
         "GetArray", "ids", R"(["p"])"},
        {"list positioned then appended", "GET", "/probe?ids[-1]=z&ids[1]=b&ids[]=y&ids[]=w", {}, "", false,
         "GetArray", "ids", R"(["","b","z","y","w"])"},
        {"list no closing bracket", "GET", "/probe?ids[0=a", {}, "", false, "GetArray", "ids", R"(["a"])"},
        {"list signed index", "GET", "/probe?ids[%2B1]=b", {}, "", false, "GetArray", "ids", R"(["","b"])"},
        {"list huge index ignored", "GET", "/probe?ids[1000000000000]=q", {}, "", false, "GetArray", "ids", "[]"},
        {"list huge index beside others", "GET", "/probe?ids[0]=a&ids[1000000000000]=q", {}, "", false, "GetArray",
         "ids", R"(["a"])"},
        {"list overflowing index", "GET", "/probe?ids[99999999999999999999999]=q&ids[]=r", {}, "", false, "GetArray",
         "ids", R"(["r"])"},
        {"list overflowing negative index", "GET", "/probe?ids[-99999999999999999999999]=q", {}, "", false,
         "GetArray", "ids", R"(["q"])"},
        {"list from body", "POST", "/probe?ids[]=c", form, "ids[1]=b&ids[0]=a", false, "GetArray", "ids",
         R"(["a","b","c"])"},
    };
    return cases;
}

}  // namespace inputtest
