// The text of one request record, in the Apache-like layout, in the combined
// layout log tools read (with the request id and the time spent waiting for
// Redis), or as one JSON object. Plain values and a pure function over the
// caller's buffer; the logger writes the finished text (WriteAccessRecord in
// logging/logger.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace logging {

// One request record, written at debug level by dispatch.
struct AccessRecord {
    std::string_view remote_addr;
    std::int64_t request_time_ns = 0;  // start time, nanoseconds since the Unix epoch
    std::string_view method;
    std::string_view uri;       // request URI as received
    std::string_view protocol;  // e.g. "HTTP/1.1"
    std::string_view host;
    int status = 200;
    std::int64_t body_bytes = 0;
    std::int64_t elapsed_ns = 0;
    std::string_view referer;
    std::string_view user_agent;
    std::string_view remote_user;
    // Read by the combined layout only.
    std::string_view request_id;
    std::int64_t redis_wait_ns = -1;  // -1: the request waited for no Redis command
};
// The record's text by `format`: "APACHE_FORMAT", "COMBINED_FORMAT", or
// anything else for JSON. Each ends with a line feed.
//
// The combined layout:
//   client - - [18/Dec/2026:13:05:01 +0000] "POST /v1/contribution HTTP/1.1" 200 28 "referer" "user agent"
//   request_id=<id> redis_time=<seconds with 3 decimals, or ->
// on one line: the start time on the 24-hour clock with the local offset; an
// empty Referer or User-Agent as "-"; in the client and the quoted fields a
// double quote, a backslash, a control byte and every byte from 0x7F as
// \xHH (upper-case hex), so no field can end the line or its quotes.
void AppendAccessRecord(std::string& out, const AccessRecord& record, std::string_view format);

}  // namespace logging
