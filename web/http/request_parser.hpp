// Request framing: reads one request's head and body from bytes into a
// pooled Request, with the checks that keep the framing unambiguous (request
// smuggling lives in the gaps between what two parsers accept). Socket-free:
// the connection loop feeds it what it read. One parser per request, used on
// the connection's task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "web/context.hpp"

namespace web {

// A request header block beyond this is refused with 431.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Reads one request straight into a pooled Request: header strings reuse the
// context's capacity, and the body keeps at most `cap` bytes while the rest
// is read and dropped, so a large body costs bandwidth but not memory.
//
// Each field is looked at once, as it arrives, by the parser's own
// (case-insensitive) name lookup: the fields that frame the request, name its
// host, its body's type or an expectation are noted here, so nothing later
// scans the header block for them again.
//
// A header block with two readings fails with bad_transfer_encoding: a
// Transfer-Encoding in HTTP/1.0, one that does not end in chunked (or names
// it twice), one together with Content-Length, or Content-Length values that
// differ. An HTTP/1.1 request without exactly one Host fails with bad_field.
// A body, or a large header block, the request memory budget has no room
// for fails with body_limit (there is no other limit on the whole body: what
// passes the cap is dropped); too_large() then says whether it would need
// more than the whole budget, so that waiting could never make room for it,
// and wanted() how much it asked for.
class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    // multipart/form-data bodies keep up to `multipart_cap` bytes instead:
    // their file parts may be larger than any text form.
    RequestParser(Request& request, std::size_t cap, std::size_t multipart_cap);

    // The first Host and Expect values; "" when absent.
    std::string_view host() const { return valueOf(host_field_); }
    std::string_view expect() const { return valueOf(expect_field_); }
    // After body_limit: the body alone needs more than the whole budget.
    bool too_large() const { return too_large_; }
    std::size_t wanted() const { return wanted_; }

private:
    using error_code = boost::system::error_code;
    static constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

    std::string_view valueOf(std::size_t index) const {
        return index == kNoField ? std::string_view() : std::string_view(request_.headers[index].value);
    }

    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version, error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field kind, boost::beast::string_view name,
                       boost::beast::string_view value, error_code&) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override;
    void on_finish_impl(error_code&) override {}

    void noteCodings(std::string_view value);
    void noteLengths(std::size_t index);
    bool framingIsSound() const;
    bool hostIsSound() const;
    // Keeps what fits under the cap; false when the request budget has no
    // room for it.
    bool store(std::string_view piece);
    // Takes `bytes` more from the request's share, noting what failed.
    bool draw(std::size_t bytes, std::size_t whole);
    // A body of unknown length takes this much of the budget at first, and
    // doubles it as it grows.
    static constexpr std::size_t kChunkedStart = 4 * 1024;
    // The copy of a header block up to this size is part of what any
    // request costs; a larger one draws on the budget for all of it.
    static constexpr std::size_t kUnbudgetedHead = 4 * 1024;

    Request& request_;
    std::size_t cap_;
    std::size_t multipart_cap_;
    // Positions in request_.headers of the first field of each kind; kNoField when absent.
    std::size_t host_field_ = kNoField;
    std::size_t type_field_ = kNoField;
    std::size_t expect_field_ = kNoField;
    std::size_t host_count_ = 0;
    bool has_transfer_encoding_ = false;
    bool last_is_chunked_ = false;  // the last coding named so far is chunked
    int chunked_count_ = 0;
    std::size_t length_field_ = kNoField;  // with the offset and size of the first length in its value
    std::size_t length_offset_ = 0;
    std::size_t length_size_ = 0;
    bool length_is_bad_ = false;
    bool too_large_ = false;
    std::size_t wanted_ = 0;
    std::size_t head_bytes_ = 0;  // the request line's and fields' text, as copied
    std::size_t body_share_ = 0;  // what the body's room holds of the request's share
};

// Parses what the buffer already holds until the header (or, with `whole`,
// the message) is complete: success then, need_more when the buffer ran out
// first, or the parser's error. Reading more is left to the caller, so no
// read happens while a complete request waits in the buffer.
boost::system::error_code ParseBuffered(boost::beast::flat_buffer& buffer, RequestParser& parser, bool whole);

}  // namespace web
