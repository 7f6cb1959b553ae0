#include "web/http/request_parser.hpp"

#include <algorithm>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "base/text.hpp"

namespace web {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

}  // namespace

RequestParser::RequestParser(Request& request, std::size_t cap, std::size_t multipart_cap)
    : request_(request), cap_(cap), multipart_cap_(multipart_cap) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                                    error_code& ec) {
    if (version < 10 || version >= 20) {
        ec = http::error::bad_version;
        return;
    }
    head_bytes_ = method.size() + target.size();
    CopyInto(request_.method, std::string_view(method.data(), method.size()));
    CopyInto(request_.target, std::string_view(target.data(), target.size()));
    request_.version = version >= 11 ? 11 : 10;
}

void RequestParser::on_response_impl(int, beast::string_view, int, error_code& ec) {
    ec = http::error::bad_line_ending;
}

void RequestParser::on_field_impl(http::field kind, beast::string_view name, beast::string_view value, error_code&) {
    std::vector<Field>& headers = request_.headers;
    const std::size_t index = request_.header_count;
    if (index < headers.size()) {
        CopyInto(headers[index].name, std::string_view(name.data(), name.size()));
        CopyInto(headers[index].value, std::string_view(value.data(), value.size()));
    } else {
        headers.push_back(Field{std::string(name), std::string(value)});
    }
    ++request_.header_count;
    head_bytes_ += name.size() + value.size();
    switch (kind) {
        case http::field::host:
            ++host_count_;
            if (host_field_ == kNoField) host_field_ = index;
            break;
        case http::field::content_type:
            if (type_field_ == kNoField) type_field_ = index;
            break;
        case http::field::expect:
            if (expect_field_ == kNoField) expect_field_ = index;
            break;
        case http::field::transfer_encoding:
            noteCodings(headers[index].value);
            break;
        case http::field::content_length:
            noteLengths(index);
            break;
        default:
            break;
    }
}

// Transfer-Encoding: which codings, in order over all its fields.
void RequestParser::noteCodings(std::string_view value) {
    has_transfer_encoding_ = true;
    std::string_view rest = value;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view coding = base::TrimSpaceTab(rest.substr(0, comma));
        if (!coding.empty()) {
            // Parameters (";q=...") do not change which coding it is.
            const std::string_view name = base::TrimSpaceTab(coding.substr(0, coding.find(';')));
            last_is_chunked_ = base::EqualsIgnoreCase(name, "chunked");
            if (last_is_chunked_) ++chunked_count_;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

// Content-Length: every value of every such field must be the same digits.
// The first value is kept as a position in the stored fields, which stay put
// while later fields are appended (the vector may move its strings, so no
// view into them is kept).
void RequestParser::noteLengths(std::size_t index) {
    const std::string_view whole = request_.headers[index].value;
    std::string_view rest = whole;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view value = base::TrimSpaceTab(rest.substr(0, comma));
        if (value.empty() || !base::AllDigits(value)) {
            length_is_bad_ = true;
            return;
        }
        if (length_field_ == kNoField) {
            length_field_ = index;
            length_offset_ = static_cast<std::size_t>(value.data() - whole.data());
            length_size_ = value.size();
        } else if (std::string_view(request_.headers[length_field_].value).substr(length_offset_, length_size_) !=
                   value) {
            length_is_bad_ = true;
            return;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

bool RequestParser::framingIsSound() const {
    if (length_is_bad_) return false;
    if (!has_transfer_encoding_) return true;
    if (request_.version < 11) return false;
    if (length_field_ != kNoField) return false;
    return chunked_count_ == 1 && last_is_chunked_;
}

// An HTTP/1.1 request names exactly one Host (RFC 9112, section 3.2).
bool RequestParser::hostIsSound() const {
    return host_count_ == 1 || (host_count_ == 0 && request_.version < 11);
}

void RequestParser::on_header_impl(error_code& ec) {
    if (valueOf(type_field_).find("multipart/form-data") != std::string_view::npos) cap_ = multipart_cap_;
    if (!framingIsSound()) {
        ec = http::error::bad_transfer_encoding;
    } else if (!hostIsSound()) {
        ec = http::error::bad_field;
    } else if (head_bytes_ > kUnbudgetedHead && !draw(head_bytes_, head_bytes_)) {
        ec = http::error::body_limit;
    } else if (const boost::optional<std::uint64_t> length = content_length(); length && *length > 0) {
        // A declared length takes its share of the request budget before a
        // byte of the body is read (or a 100 Continue invites it), and the
        // body's room is made once, at exactly what will be kept.
        const std::size_t kept = *length < cap_ ? static_cast<std::size_t>(*length) : cap_;
        if (!draw(kept, kept)) {
            ec = http::error::body_limit;
            return;
        }
        body_share_ = kept;
        request_.body.reserve(kept);
    }
}

bool RequestParser::draw(std::size_t bytes, std::size_t whole) {
    if (request_.memory.Grow(bytes)) return true;
    wanted_ = bytes;
    too_large_ = whole > RequestMemoryBudget();
    return false;
}

std::size_t RequestParser::on_body_impl(beast::string_view body, error_code& ec) {
    if (!store(std::string_view(body.data(), body.size()))) ec = http::error::body_limit;
    return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) {
    if (!store(std::string_view(body.data(), body.size()))) ec = http::error::body_limit;
    return body.size();
}

bool RequestParser::store(std::string_view piece) {
    std::string& kept = request_.body;
    const std::size_t room = cap_ - std::min(cap_, kept.size());
    if (piece.size() > room) {
        request_.body_truncated = true;
        piece = piece.substr(0, room);
    }
    const std::size_t needed = kept.size() + piece.size();
    if (needed > body_share_) {
        // A body of unknown length grows its share geometrically from its
        // first byte, and its room with it, so what it holds never runs ahead
        // of its share; near the limit by smaller steps, and at last by just
        // what it needs.
        const std::size_t held = body_share_;
        std::size_t target = needed;
        for (const std::size_t step : {held, held / 4}) {
            const std::size_t grown = std::max(needed, std::min(std::max(held + step, kChunkedStart), cap_));
            if (grown > needed && request_.memory.Grow(grown - held)) {
                target = grown;
                break;
            }
        }
        if (target == needed && !draw(needed - held, needed)) return false;
        body_share_ = target;
        kept.reserve(target);
    }
    kept.append(piece);
    return true;
}

error_code ParseBuffered(beast::flat_buffer& buffer, RequestParser& parser, bool whole) {
    for (;;) {
        if (whole ? parser.is_done() : parser.is_header_done()) return {};
        if (buffer.size() == 0) return http::error::need_more;
        error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec) return ec;
    }
}

}  // namespace web
