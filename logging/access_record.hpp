// The text of one request record, in the Apache-like layout or as one JSON
// object. Plain values and a pure function over the caller's buffer; the
// logger writes the finished text (WriteAccessRecord in logging/logger.hpp).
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
};
// The record's text by `format`: "APACHE_FORMAT", or anything else for JSON.
// Both end with a line feed.
void AppendAccessRecord(std::string& out, const AccessRecord& record, std::string_view format);

}  // namespace logging
