/*
 * Checks how a finished response becomes the bytes of an HTTP head. The table test lets a case's
 * callback fill a ResponseWriter, hands it to FrameAnswer with a Request and the caller's
 * keep-alive offer, and compares the head, whether a body follows and whether the connection stays
 * open. The other tests cover the open-ended head of a stream, the Date added by default, the
 * self-contained refusal and the reason phrases. Heads are compared as whole texts, so a changed
 * header order fails here even when the headers themselves are the same.
 */
#include "web/http/answer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "web/http/date.hpp"

namespace {

constexpr std::string_view kDate = "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n";

struct Case {
    std::string_view name;
    std::string_view method;
    // Major and minor version as two digits: 11 is framed as HTTP/1.1 and 10 as HTTP/1.0.
    int version;
    // What the caller offers. The answer can still turn it down, as when the handler asks for a
    // close.
    bool keep_alive;
    std::function<void(web::ResponseWriter&)> answer;
    std::string_view head;  // expected head; every case sets the Date itself
    // False for the 204 and for both HEAD cases, one of which did write a body.
    bool send_body;
    // The verdict on the connection, which has to agree with the head: a kept 1.1 connection gets
    // no Connection line, a kept 1.0 connection has to say keep-alive, and a closing one says
    // close.
    bool keeps_alive;
};

TEST(FrameAnswer, WritesTheExactHead) {
    const Case cases[] = {
        {"defaults", "GET", 11, true, [](web::ResponseWriter& r) { r.Write("hi"); },
         "HTTP/1.1 200 OK\r\nDate: x\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n", true,
         true},
        {"typed, length and coding taken over", "GET", 11, true,
         [](web::ResponseWriter& r) {
             r.SetHeader("Content-Type", "application/json");
             // The framing decides this and the next two headers itself. The length is counted
             // from the two bytes written, so 999 becomes 2, and the coding and Keep-Alive lines
             // are dropped. With 999 let through, a client would wait for 997 bytes that do not
             // come.
             r.SetHeader("Content-Length", "999");
             r.SetHeader("Transfer-Encoding", "chunked");
             r.SetHeader("Keep-Alive", "timeout=5");
             r.Write("{}");
         },
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: x\r\nContent-Length: 2\r\n\r\n", true, true},
        {"connection close from the handler", "GET", 11, true,
         [](web::ResponseWriter& r) { r.SetHeader("connection", "Keep-Alive, CLOSE"); },
         "HTTP/1.1 200 OK\r\nDate: x\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         true, false},
        {"1.0 kept alive", "GET", 10, true, [](web::ResponseWriter& r) { r.WriteStatus(404); },
         "HTTP/1.0 404 Not Found\r\nDate: x\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
         "Connection: keep-alive\r\n\r\n",
         true, true},
        {"no body for 204", "GET", 11, false,
         [](web::ResponseWriter& r) {
             // A 204 has no content, so this type is dropped although the handler set it, and no
             // length is written either. The close in the expected head comes from the false
             // keep_alive of the case, not from the status.
             r.SetHeader("Content-Type", "text/html");
             r.WriteStatus(204);
         },
         "HTTP/1.1 204 No Content\r\nDate: x\r\nConnection: close\r\n\r\n", false, false},
        {"head keeps only a length it was given", "HEAD", 11, true,
         [](web::ResponseWriter& r) { r.SetHeader("Content-Length", " 42 "); },
         "HTTP/1.1 200 OK\r\nDate: x\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 42\r\n\r\n", false,
         true},
        {"head without a length", "HEAD", 11, true, [](web::ResponseWriter& r) { r.Write("body"); },
         "HTTP/1.1 200 OK\r\nDate: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", false, true},
        {"line breaks and odd names", "GET", 11, true,
         [](web::ResponseWriter& r) {
             // The 17 takes in the literal's own terminating null after the b. CR, LF and both
             // nulls each become one space, which gives two spaces after the a and one at the very
             // end, and the injected text stays inside the value instead of starting a header
             // line.
             r.SetHeader("X-Probe", std::string("a\r\nInjected: 1\0b", 17));
             // A header name cannot contain a space, so the whole field is left out rather than
             // repaired.
             r.SetHeader("Bad Name", "x");
         },
         "HTTP/1.1 200 OK\r\nX-Probe: a  Injected: 1 b \r\nDate: x\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 0\r\n\r\n",
         true, true},
        {"interim status", "GET", 11, true, [](web::ResponseWriter& r) { r.WriteStatus(101); },
         "HTTP/1.1 500 Internal Server Error\r\nDate: x\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 0\r\n\r\n",
         true, true},
        {"status without a reason", "GET", 11, true, [](web::ResponseWriter& r) { r.WriteStatus(299); },
         "HTTP/1.1 299 status code 299\r\nDate: x\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 0\r\n\r\n",
         true, true},
    };
    std::string head;  // reused, as a connection reuses it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web::Request request;
        request.method = c.method;
        request.version = c.version;
        web::ResponseWriter response;
        c.answer(response);
        // A fixed value keeps the expected heads independent of the clock. Headers the framing
        // adds come after it: a defaulted Content-Type follows Date, while one set by the handler
        // precedes it.
        response.SetHeader("Date", "x");
        // The head goes into the caller's string and head_size says how much of it counts. The
        // comparison cuts there, so it does not rest on what else the reused buffer holds.
        const web::FramedAnswer framed = web::FrameAnswer(request, response, c.keep_alive, head);
        // The handler's Date stands where the handler put it: after its other headers.
        EXPECT_EQ(head.substr(0, framed.head_size), c.head);
        EXPECT_EQ(framed.send_body, c.send_body);
        EXPECT_EQ(framed.keep_alive, c.keeps_alive);
    }
}

// A stream's head: no length whatever the handler set, and the connection
// ends the body, in both versions.
TEST(FrameOpenEndedHead, SendsNoLengthAndClosesTheConnection) {
    struct OpenCase {
        std::string_view name;
        int version;
        std::string_view head;
    };
    const OpenCase cases[] = {
        {"1.1", 11,
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: x\r\nConnection: close\r\n\r\n"},
        {"1.0", 10,
         "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nDate: x\r\nConnection: close\r\n\r\n"},
    };
    std::string head;
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        web::Request request;
        request.method = "GET";
        request.version = c.version;
        web::ResponseWriter response;
        response.SetHeader("Content-Type", "text/event-stream");
        // This length and the keep-alive below must both be overruled: a client would stop reading
        // after 12 bytes, and on a kept connection it could not tell where the stream ends.
        response.SetHeader("Content-Length", "12");
        response.SetHeader("Connection", "keep-alive");
        response.WriteStatus(200);
        response.SetHeader("Date", "x");
        // The argument is evaluated before substr runs, so the new head is already in place when
        // it is cut to the returned size.
        EXPECT_EQ(head.substr(0, web::FrameOpenEndedHead(request, response, head)), c.head);
    }
}

TEST(FrameAnswer, AddsTheDateWhenTheHandlerSetsNone) {
    // The version is left at its default, which has to be framed as HTTP/1.1.
    web::Request request;
    request.method = "GET";
    web::ResponseWriter response;
    std::string head;
    const web::FramedAnswer framed = web::FrameAnswer(request, response, true, head);
    const std::string expected = "HTTP/1.1 200 OK\r\nDate: " + std::string(web::CurrentHttpDate()) +
                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n\r\n";
    // The date may turn over between the two reads; one retry settles it.
    if (head.substr(0, framed.head_size) != expected) {
        const web::FramedAnswer again = web::FrameAnswer(request, response, true, head);
        EXPECT_EQ(head.substr(0, again.head_size), "HTTP/1.1 200 OK\r\nDate: " + std::string(web::CurrentHttpDate()) +
                                                       "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                                       "Content-Length: 0\r\n\r\n");
    }
    // The fixed-width form: "Mon, 01 Jan 2024 00:00:00 GMT" has 29 characters.
    EXPECT_EQ(web::CurrentHttpDate().size(), 29u);
    EXPECT_TRUE(web::CurrentHttpDate().ends_with(" GMT"));
}

TEST(FrameRefusal, IsAWholeClosingAnswer) {
    std::string answer;
    // The status is the only input: there is no Request to take a version from, and the result
    // holds head and body in one string.
    web::FrameRefusal(431, answer);
    const std::string date(web::CurrentHttpDate());
    // The length counts the body "431 Request Header Fields Too Large": three digits, a space and
    // a phrase of 31 characters make 35. Connection stands before Date here, unlike in the heads
    // from FrameAnswer.
    const std::string expected = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                                 "charset=utf-8\r\nConnection: close\r\nDate: " +
                                 date +
                                 "\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large";
    EXPECT_EQ(answer, expected);
}

TEST(ReasonPhrase, StandardPhrasesAndNothingForOtherCodes) {
    // A code without a standard phrase gives an empty text; the "status code 299" seen in the head
    // table is put in by the framing. 0 and 1000 try codes on either side of the three-digit
    // range.
    const std::pair<int, std::string_view> kCases[] = {
        {200, "OK"},
        {206, "Partial Content"},
        {304, "Not Modified"},
        {413, "Content Too Large"},
        {416, "Requested Range Not Satisfiable"},
        {418, "I'm a teapot"},
        {511, "Network Authentication Required"},
        {299, ""},
        {0, ""},
        {1000, ""},
    };
    for (const auto& [status, phrase] : kCases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(web::ReasonPhrase(status), phrase);
    }
}

}  // namespace
