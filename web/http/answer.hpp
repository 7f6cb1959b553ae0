// Answer framing: the status line and header block of an answer, written from
// the response writer into a reused buffer, and the fixed answer to a request
// that could not be read. The core owns framing: Content-Length is computed
// here, and Transfer-Encoding, Connection and Keep-Alive values set by a
// handler are not sent. Socket-free and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

struct FramedAnswer {
    bool send_body = false;
    bool keep_alive = false;
    std::size_t head_size = 0;  // bytes of `head` that make up the head
};

// Serialises the status line and headers of the answer in `response` into
// the first head_size bytes of `head` (which only ever grows, so its storage
// is reused). A HEAD answer carries a Content-Length only when the handler
// set one; 204 and 304 carry neither a body nor its type. CR, LF and NUL in a
// header value go out as spaces, and a header whose name is not a token is
// left out.
FramedAnswer FrameAnswer(const Request& request, const ResponseWriter& response, bool keep_alive, std::string& head);

// The head of an answer whose body has no end known in advance (a stream of
// events): as FrameAnswer, but without Content-Length, and with Connection:
// close, as only the end of the connection ends such a body. Returns the
// head's size in `head`.
std::size_t FrameOpenEndedHead(const Request& request, const ResponseWriter& response, std::string& head);

// The status an answer goes out with when `written` is the status written
// to it: 200 when none was (0), 500 for an interim or out-of-range code.
int SentStatus(int written);

// The body bytes FrameAnswer sends with an answer whose status is `status`
// (as SentStatus has it): none for a HEAD request, 204 and 304, else the
// whole body (after any compression, which happens before framing).
std::size_t SentBodyBytes(const Request& request, const ResponseWriter& response, int status);

// The whole answer (head and body) to a request that never reaches the
// handler because it cannot be read; the connection closes after it. A 503
// also carries Retry-After.
void FrameRefusal(int status, std::string& head);

// The standard reason phrase of an HTTP status, "" for a code without one.
std::string_view ReasonPhrase(int status);

}  // namespace web
