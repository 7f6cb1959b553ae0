#include "web/server.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "logging/logger.hpp"
#include "web/error_pages.hpp"

namespace web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// A request header block beyond this is refused with 431.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Requests in progress get this long to finish after a stop was asked for.
constexpr auto kStopGrace = std::chrono::seconds(3);
// After the last answer on a connection, unread input is drained this long
// so that closing does not reset the connection before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// A connection's read buffer that grew for a large request shrinks back when idle.
constexpr std::size_t kKeptBufferCapacity = 16 * 1024;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The token characters of header names, as a table: every name an answer
// carries is checked byte by byte.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- request framing ---------------------------------------------------------

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

bool allDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads one request straight into a pooled Request: header strings reuse the
// context's capacity, and the body keeps at most `cap` bytes while the rest
// is read and dropped, so a large body costs bandwidth but not memory.
//
// Each field is looked at once, as it arrives, by the parser's own
// (case-insensitive) name lookup: the fields that frame the request, name its
// host, its body's type or an expectation are noted here, so nothing later
// scans the header block for them again.
class RequestParser final : public http::basic_parser<true> {
public:
    RequestParser(Request& request, std::size_t cap, std::size_t multipart_cap)
        : request_(request), cap_(cap), multipart_cap_(multipart_cap) {
        header_limit(kHeaderLimit);
        body_limit(boost::none);
    }

    // The first Host and Expect values; "" when absent.
    std::string_view host() const { return valueOf(host_field_); }
    std::string_view expect() const { return valueOf(expect_field_); }

private:
    std::string_view valueOf(std::size_t index) const {
        return index == kNoField ? std::string_view() : std::string_view(request_.headers[index].value);
    }

    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         error_code& ec) override {
        if (version < 10 || version >= 20) {
            ec = http::error::bad_version;
            return;
        }
        CopyInto(request_.method, std::string_view(method.data(), method.size()));
        CopyInto(request_.target, std::string_view(target.data(), target.size()));
        request_.version = version >= 11 ? 11 : 10;
    }

    void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_line_ending; }

    void on_field_impl(http::field kind, beast::string_view name, beast::string_view value, error_code&) override {
        std::vector<Field>& headers = request_.headers;
        const std::size_t index = request_.header_count;
        if (index < headers.size()) {
            CopyInto(headers[index].name, std::string_view(name.data(), name.size()));
            CopyInto(headers[index].value, std::string_view(value.data(), value.size()));
        } else {
            headers.push_back(Field{std::string(name), std::string(value)});
        }
        ++request_.header_count;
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
    void noteCodings(std::string_view value) {
        has_transfer_encoding_ = true;
        std::string_view rest = value;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view coding = trim(rest.substr(0, comma));
            if (!coding.empty()) {
                // Parameters (";q=...") do not change which coding it is.
                const std::string_view name = trim(coding.substr(0, coding.find(';')));
                last_is_chunked_ = EqualsIgnoreCase(name, "chunked");
                if (last_is_chunked_) ++chunked_count_;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }

    // Content-Length: every value of every such field must be the same
    // digits. The first value is kept as a position in the stored fields,
    // which stay put while later fields are appended (the vector may move
    // its strings, so no view into them is kept).
    void noteLengths(std::size_t index) {
        const std::string_view whole = request_.headers[index].value;
        std::string_view rest = whole;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view value = trim(rest.substr(0, comma));
            if (value.empty() || !allDigits(value)) {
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

    // Whether the header block frames the body unambiguously. Request
    // smuggling lives in the gaps between what two parsers accept, so
    // anything with two readings is refused: Transfer-Encoding in HTTP/1.0, a
    // Transfer-Encoding that does not end in chunked (or names it twice),
    // Transfer-Encoding together with Content-Length, and Content-Length
    // values that differ.
    bool framingIsSound() const {
        if (length_is_bad_) return false;
        if (!has_transfer_encoding_) return true;
        if (request_.version < 11) return false;
        if (length_field_ != kNoField) return false;
        return chunked_count_ == 1 && last_is_chunked_;
    }

    // An HTTP/1.1 request names exactly one Host (RFC 9112, section 3.2).
    bool hostIsSound() const { return host_count_ == 1 || (host_count_ == 0 && request_.version < 11); }

    void on_header_impl(error_code& ec) override {
        if (valueOf(type_field_).find("multipart/form-data") != std::string_view::npos) cap_ = multipart_cap_;
        if (!framingIsSound()) {
            ec = http::error::bad_transfer_encoding;
        } else if (!hostIsSound()) {
            ec = http::error::bad_field;
        }
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        store(std::string_view(body.data(), body.size()));
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        store(std::string_view(body.data(), body.size()));
        return body.size();
    }

    void on_finish_impl(error_code&) override {}

    void store(std::string_view piece) {
        const std::size_t room = cap_ - std::min(cap_, request_.body.size());
        if (piece.size() > room) {
            request_.body_truncated = true;
            piece = piece.substr(0, room);
        }
        request_.body.append(piece);
    }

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
};

// ---- answer framing ------------------------------------------------------------

// The Date header value, formatted at most once per second per thread.
std::string_view httpDate() {
    struct Cache {
        std::time_t second = -1;
        char text[29];
    };
    thread_local Cache cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm parts{};
        gmtime_r(&now, &parts);
        char* out = cache.text;
        auto two = [&out](int value) {
            *out++ = static_cast<char>('0' + value / 10);
            *out++ = static_cast<char>('0' + value % 10);
        };
        std::copy_n(kDays[parts.tm_wday], 3, out);
        out += 3;
        *out++ = ',';
        *out++ = ' ';
        two(parts.tm_mday);
        *out++ = ' ';
        std::copy_n(kMonths[parts.tm_mon], 3, out);
        out += 3;
        *out++ = ' ';
        const int year = parts.tm_year + 1900;
        two(year / 100 % 100);
        two(year % 100);
        *out++ = ' ';
        two(parts.tm_hour);
        *out++ = ':';
        two(parts.tm_min);
        *out++ = ':';
        two(parts.tm_sec);
        std::copy_n(" GMT", 4, out);
        cache.second = now;
    }
    return {cache.text, sizeof cache.text};
}

void appendNumber(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    out.append(digits, end);
}

bool connectionSaysClose(std::string_view value) {
    std::string_view rest = value;
    while (true) {
        const std::size_t comma = rest.find(',');
        if (EqualsIgnoreCase(trim(rest.substr(0, comma)), "close")) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// The answer header names whose handling the server takes over.
enum class AnswerField : unsigned char {
    kOther,
    kConnection,
    kContentLength,
    kContentType,
    kDate,
    kKeepAlive,
    kTransferEncoding,
};

// Whether `name`, of the same size as `canonical`, is that name in any case.
// Handlers nearly always use the canonical spelling, which a comparison of
// fixed size (a few word loads once inlined) settles.
inline bool sameName(std::string_view name, std::string_view canonical) {
    return std::memcmp(name.data(), canonical.data(), canonical.size()) == 0 ||
           EqualsIgnoreCaseSameSize(name.data(), canonical.data(), canonical.size());
}

// Decided by the name's length first, so most names cost one comparison of
// sizes and a match costs one comparison of the bytes.
AnswerField classifyAnswerField(std::string_view name) {
    switch (name.size()) {
        case 4:
            return sameName(name, "Date") ? AnswerField::kDate : AnswerField::kOther;
        case 10:
            if (sameName(name, "Connection")) return AnswerField::kConnection;
            return sameName(name, "Keep-Alive") ? AnswerField::kKeepAlive : AnswerField::kOther;
        case 12:
            return sameName(name, "Content-Type") ? AnswerField::kContentType : AnswerField::kOther;
        case 14:
            return sameName(name, "Content-Length") ? AnswerField::kContentLength : AnswerField::kOther;
        case 17:
            return sameName(name, "Transfer-Encoding") ? AnswerField::kTransferEncoding : AnswerField::kOther;
        default:
            return AnswerField::kOther;
    }
}

// The reason phrase of a final status (200 to 999), looked up by index
// rather than by a search on every answer; "" for codes without one.
std::string_view reasonOf(int status) {
    static const std::array<std::string_view, 800> kTable = [] {
        std::array<std::string_view, 800> table{};
        for (int code = 200; code < 1000; ++code) table[static_cast<std::size_t>(code - 200)] = ReasonPhrase(code);
        return table;
    }();
    return kTable[static_cast<std::size_t>(status - 200)];
}

// Writes an answer's head with plain copies into storage the caller sized
// beforehand, so no write checks for room.
class HeadWriter {
public:
    explicit HeadWriter(char* at) : at_(at) {}

    void put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void put(char c) { *at_++ = c; }
    void putNumber(std::uint64_t value) { at_ = std::to_chars(at_, at_ + 20, value).ptr; }
    // Three digits: every final status is in 200..999.
    void putStatus(int status) {
        at_[0] = static_cast<char>('0' + status / 100);
        at_[1] = static_cast<char>('0' + status / 10 % 10);
        at_[2] = static_cast<char>('0' + status % 10);
        at_ += 3;
    }
    // A header value goes out on one line: CR, LF and NUL become spaces, so
    // no value can end the header line or start a header of its own.
    void putValue(std::string_view value) {
        const std::size_t size = value.size();
        std::memcpy(at_, value.data(), size);
        // Eight bytes at a time: a word without a byte below 0x0e holds none
        // of CR, LF and NUL, so only the rare word with one is looked at byte
        // by byte.
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, at_ + i, 8);
            if (((word - kOnes * 0x0e) & ~word & (kOnes * 0x80)) != 0) blankLineBreaks(at_ + i, 8);
        }
        blankLineBreaks(at_ + i, size - i);
        at_ += size;
    }
    char* at() const { return at_; }

private:
    static void blankLineBreaks(char* text, std::size_t size) {
        for (std::size_t k = 0; k < size; ++k) {
            if (text[k] == '\r' || text[k] == '\n' || text[k] == '\0') text[k] = ' ';
        }
    }

    char* at_;
};

// Room for everything frameAnswer writes besides the handler's headers: the
// status line (the longest reason phrase, or "status code " and a number),
// Date, the default Content-Type, Content-Length with 20 digits, Connection
// and the blank line.
constexpr std::size_t kHeadFixedRoom = 256;

struct Framed {
    bool send_body = false;
    bool keep_alive = false;
    std::size_t head_size = 0;  // bytes of `head` that make up the head
};

// Serialises the status line and headers of the answer in `response` into
// the first head_size bytes of `head` (which only ever grows, so its storage
// is reused). The server owns framing: Content-Length is computed here (a
// HEAD answer carries one only when the handler set it), and
// Transfer-Encoding or Connection values set by a handler are not sent.
Framed frameAnswer(const Request& request, const ResponseWriter& response, bool keep_alive, std::string& head) {
    Framed framed;
    int status = response.status() != 0 ? response.status() : 200;
    // An interim or out-of-range status cannot end an exchange.
    if (status < 200 || status > 999) status = 500;
    const bool head_request = std::string_view(request.method) == "HEAD";
    const bool body_allowed = status != 204 && status != 304;

    const std::vector<Field>& fields = response.headers();
    const std::size_t count = response.header_count();
    bool has_type = false;
    bool has_date = false;
    std::string_view explicit_length;
    std::size_t room = kHeadFixedRoom;
    for (std::size_t i = 0; i < count; ++i) {
        const Field& field = fields[i];
        const AnswerField kind = classifyAnswerField(field.name);
        room += field.name.size() + field.value.size() + 4;
        switch (kind) {
            case AnswerField::kConnection:
                if (connectionSaysClose(field.value)) keep_alive = false;
                break;
            case AnswerField::kContentLength:
                explicit_length = trim(field.value);
                break;
            case AnswerField::kContentType:
                has_type = true;
                break;
            case AnswerField::kDate:
                has_date = true;
                break;
            default:
                break;
        }
    }

    if (head.size() < room) head.resize(room);
    HeadWriter out(head.data());
    out.put(request.version == 10 ? std::string_view("HTTP/1.0 ") : std::string_view("HTTP/1.1 "));
    out.putStatus(status);
    out.put(' ');
    const std::string_view reason = reasonOf(status);
    if (reason.empty()) {
        out.put("status code ");
        out.putStatus(status);
    } else {
        out.put(reason);
    }
    out.put("\r\n");

    for (std::size_t i = 0; i < count; ++i) {
        const Field& field = fields[i];
        const AnswerField kind = classifyAnswerField(field.name);
        if (kind == AnswerField::kConnection || kind == AnswerField::kContentLength ||
            kind == AnswerField::kTransferEncoding || kind == AnswerField::kKeepAlive) {
            continue;
        }
        if (!body_allowed && kind == AnswerField::kContentType) continue;
        if (!isToken(field.name)) continue;
        out.put(field.name);
        out.put(": ");
        out.putValue(field.value);
        out.put("\r\n");
    }
    if (!has_date) {
        out.put("Date: ");
        out.put(httpDate());
        out.put("\r\n");
    }
    if (body_allowed) {
        if (!has_type) out.put("Content-Type: text/plain; charset=utf-8\r\n");
        if (!head_request) {
            out.put("Content-Length: ");
            out.putNumber(response.body().size() + response.shared_body().size());
            out.put("\r\n");
            framed.send_body = true;
        } else if (!explicit_length.empty() && allDigits(explicit_length)) {
            out.put("Content-Length: ");
            out.put(explicit_length);
            out.put("\r\n");
        }
    }
    if (!keep_alive) {
        out.put("Connection: close\r\n");
    } else if (request.version == 10) {
        out.put("Connection: keep-alive\r\n");
    }
    out.put("\r\n");
    framed.keep_alive = keep_alive;
    framed.head_size = static_cast<std::size_t>(out.at() - head.data());
    return framed;
}

// The answer to a request that never reaches dispatch because it cannot be
// read; the connection closes after it.
void frameRefusal(int status, std::string& head) {
    const std::string_view reason = ReasonPhrase(status);
    head.clear();
    head.append("HTTP/1.1 ");
    appendNumber(head, static_cast<std::uint64_t>(status));
    head.push_back(' ');
    head.append(reason);
    head.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ");
    head.append(httpDate());
    head.append("\r\nContent-Length: ");
    appendNumber(head, reason.size() + 4);
    head.append("\r\n\r\n");
    appendNumber(head, static_cast<std::uint64_t>(status));
    head.push_back(' ');
    head.append(reason);
}

std::string endpointText(const tcp::endpoint& endpoint) {
    net::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    std::string text;
    if (address.is_v6()) {
        text = "[" + address.to_string() + "]";
    } else {
        text = address.to_string();
    }
    text.push_back(':');
    appendNumber(text, endpoint.port());
    return text;
}

// Errors that mean the peer went away or went quiet; the connection just ends.
bool isQuietEnd(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
           ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted ||
           ec == net::error::broken_pipe || ec == net::error::connection_aborted || ec == net::error::bad_descriptor;
}

// Accept failures that say nothing about the listening socket itself.
bool isTemporaryAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EINTR:
        case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
        case EOPNOTSUPP: case ENETUNREACH: case EPERM: case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool isResourceShortage(const error_code& ec) {
    return ec.category() == boost::system::system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM);
}


// The cores this process may run on: a CPU affinity set (taskset, a
// container's cpuset) counts, where the machine's total would oversubscribe.
unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// ---- connection deadlines ------------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// One HTTP connection's socket and the deadline for what it waits on next.
// Re-arming a timer around every read and write costs timer-queue work (and
// often a timer descriptor update) on each request, so the deadline is only a
// recorded time here: the timer stays armed across requests, and when it
// fires before the recorded time (the deadline moved on meanwhile) it re-arms
// for that time. Like a stream with per-operation expiry, a deadline that
// passes while a read or write waits closes the socket, and one that passes in
// between fails the next operation. Everything runs on the connection's I/O
// context, which one thread runs. The block is shared with the timer's handler,
// which may still be queued after the connection's coroutine has ended.
struct Watched {
    explicit Watched(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    net::steady_timer timer;
    Clock::time_point deadline = kNever;
    Clock::time_point armed = kNever;  // expiry of the pending wait; kNever: none pending
    bool waiting = false;              // a read or write is pending on the socket
    bool expired = false;              // the deadline passed while nothing was pending
};

void armWatch(const std::shared_ptr<Watched>& watched) {
    Watched& w = *watched;
    w.armed = w.deadline;
    // Setting the expiry cancels an earlier wait; its handler sees the error and leaves things alone.
    w.timer.expires_at(w.deadline);
    w.timer.async_wait([watched](const error_code& ec) {
        if (ec) return;
        Watched& fired = *watched;
        fired.armed = kNever;
        if (fired.deadline == kNever) return;
        if (Clock::now() < fired.deadline) {
            armWatch(watched);
            return;
        }
        if (fired.waiting) {
            error_code ignored;
            fired.socket.close(ignored);
        } else {
            fired.expired = true;
        }
    });
}

void setWatch(const std::shared_ptr<Watched>& watched, Clock::time_point deadline) {
    Watched& w = *watched;
    w.deadline = deadline;
    w.expired = false;
    // A later deadline waits for the armed expiry to come round; an earlier one re-arms now.
    if (deadline != kNever && (w.armed == kNever || w.armed > deadline)) armWatch(watched);
}

// Ends the connection: the socket closes and the timer's pending wait is let go.
struct WatchedCloser {
    std::shared_ptr<Watched> watched;
    ~WatchedCloser() {
        error_code ignored;
        watched->socket.close(ignored);
        watched->deadline = kNever;
        watched->timer.cancel();
    }
};

// Starts an operation on the socket: false when the deadline already passed,
// in which case the socket is closed as a timed-out stream would be.
bool beginWait(Watched& w) {
    if (w.expired) {
        error_code ignored;
        w.socket.close(ignored);
        return false;
    }
    w.waiting = true;
    return true;
}

// Drops the first `n` bytes from a gathered write.
template <std::size_t N>
void advance(std::array<net::const_buffer, N>& pieces, std::size_t n) {
    for (net::const_buffer& piece : pieces) {
        const std::size_t step = std::min(n, piece.size());
        piece += step;
        n -= step;
    }
}

// The first attempt at a write, made without waiting: true when it is over
// (all sent, or failed with `ec`), false with `pieces` advanced past what went
// out when the rest must wait for room.
template <std::size_t N>
bool sendNow(Watched& w, std::array<net::const_buffer, N>& pieces, error_code& ec) {
    if (!beginWait(w)) {
        ec = beast::error::timeout;
        return true;
    }
    w.waiting = false;
    const std::size_t total = net::buffer_size(pieces);
    const std::size_t written = w.socket.write_some(pieces, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec.clear();
        return false;
    }
    if (ec || written == total) return true;
    advance(pieces, written);
    return false;
}

// Parses what the buffer already holds until the header (or, with `whole`,
// the message) is complete: success then, need_more when the buffer ran out
// first, or the parser's error. Reading more is left to the caller, so no
// read happens while a complete request waits in the buffer.
error_code parseBuffered(beast::flat_buffer& buffer, RequestParser& parser, bool whole) {
    for (;;) {
        if (whole ? parser.is_done() : parser.is_header_done()) return {};
        if (buffer.size() == 0) return http::error::need_more;
        error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec) return ec;
    }
}

}  // namespace

// ---- request targets ---------------------------------------------------------

bool DecodePath(std::string_view raw, std::string& out) {
    out.clear();
    // Runs without escapes are copied whole.
    std::size_t at = 0;
    while (true) {
        const std::size_t percent = raw.find('%', at);
        if (percent == std::string_view::npos) {
            out.append(raw.data() + at, raw.size() - at);
            return true;
        }
        out.append(raw.data() + at, percent - at);
        if (percent + 2 >= raw.size()) return false;
        const int high = hexValue(raw[percent + 1]);
        const int low = hexValue(raw[percent + 2]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        at = percent + 3;
    }
}

bool ParseRequestTarget(Request& request) {
    std::string_view target = request.target;
    if (target == "*") {
        request.raw_path = "*";
        request.path = "*";
        request.raw_query.clear();
        request.has_query = false;
        return true;
    }
    std::string_view rest;
    if (!target.empty() && target[0] == '/') {
        rest = target;
    } else {
        // absolute-form: scheme "://" authority [path] ["?" query]
        const std::size_t marker = target.find("://");
        if (marker == std::string_view::npos || marker == 0) return false;
        const std::string_view scheme = target.substr(0, marker);
        const auto scheme_char = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '-' || c == '.';
        };
        if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')) ||
            !std::all_of(scheme.begin(), scheme.end(), scheme_char)) {
            return false;
        }
        const std::string_view after = target.substr(marker + 3);
        const std::size_t authority_end = after.find_first_of("/?");
        CopyInto(request.host, after.substr(0, authority_end));
        rest = authority_end == std::string_view::npos ? std::string_view() : after.substr(authority_end);
    }
    const std::size_t question = rest.find('?');
    std::string_view raw_path = rest.substr(0, question);
    if (question != std::string_view::npos) {
        CopyInto(request.raw_query, rest.substr(question + 1));
        request.has_query = true;
    } else {
        request.raw_query.clear();
        request.has_query = false;
    }
    if (raw_path.empty()) raw_path = "/";
    CopyInto(request.raw_path, raw_path);
    return DecodePath(raw_path, request.path);
}

// ---- the server ------------------------------------------------------------------

struct HttpServer::Impl {
    ServerOptions options;
    // Thread per core: each I/O context is run by exactly one thread, and an
    // accepted connection lives on one context for good, so its coroutine
    // needs no strand and its completions never hop threads. The hint tells
    // Asio that one thread runs the context; it still locks, because other
    // threads post to it (the stop sequence, pooled Redis connections).
    //
    // The other cores' contexts are declared first so that they are destroyed
    // last: a pending accept on `io` holds a socket made for one of them.
    std::vector<std::unique_ptr<net::io_context>> workers;
    net::io_context io{1};
    std::vector<net::executor_work_guard<net::io_context::executor_type>> worker_guards;
    std::size_t next_context = 0;  // round-robin position; the accept loop only
    // The acceptor, the signal set and the stop sequence are touched only on
    // this strand, so closing the acceptor never races a new accept.
    net::strand<net::io_context::executor_type> control{net::make_strand(io)};
    tcp::acceptor acceptor{io};
    net::signal_set signals{io};
    std::string network;  // "tcp" or "tcp4", for error texts
    std::atomic<bool> stopping{false};
    std::atomic<bool> stop_started{false};
    std::atomic<int> active{0};  // requests between the end of reading and the end of writing
    std::uint16_t port = 0;      // the bound port, kept for after the acceptor closes
    std::optional<base::Error> failure;  // set by the accept loop only, read after the threads end

    explicit Impl(ServerOptions opts) : options(std::move(opts)) {
        unsigned count = options.threads;
        if (count == 0) count = usableCores();
        for (unsigned i = 1; i < count; ++i) {
            workers.push_back(std::make_unique<net::io_context>(1));
            worker_guards.push_back(net::make_work_guard(*workers.back()));
            // Making a socket brings up the context's reactor (its epoll and
            // event descriptors) now, rather than with the first accepted
            // connection, when descriptors may have run out.
            tcp::socket warm_up(*workers.back());
        }
    }

    // The context the next accepted connection lives on.
    net::io_context& nextContext() {
        const std::size_t index = next_context++ % (workers.size() + 1);
        return index == 0 ? io : *workers[index - 1];
    }

    void stopAll() {
        io.stop();
        for (const auto& worker : workers) worker->stop();
    }

    std::chrono::seconds timeout() const { return std::chrono::seconds(options.timeout_seconds); }

    void setDeadline(const std::shared_ptr<Watched>& watched) const {
        setWatch(watched, options.timeout_seconds > 0 ? Clock::now() + timeout() : kNever);
    }

    net::awaitable<void> acceptLoop();
    net::awaitable<void> serveConnection(tcp::socket socket);
    static net::awaitable<error_code> readPart(const std::shared_ptr<Watched>& watched, beast::flat_buffer& buffer,
                                               RequestParser& parser, bool whole);
    template <std::size_t N>
    static net::awaitable<error_code> writeRest(Watched& w, std::array<net::const_buffer, N> pieces);
    static net::awaitable<void> closeGracefully(const std::shared_ptr<Watched>& watched);
    net::awaitable<void> drainAndStop();
    void beginStop();
};

net::awaitable<void> HttpServer::Impl::acceptLoop() {
    net::steady_timer backoff(io);
    auto last_report = std::chrono::steady_clock::time_point{};
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(nextContext(), kUseTuple);
        if (stopping.load()) co_return;
        if (ec) {
            if (ec == net::error::operation_aborted) co_return;
            if (!isTemporaryAcceptError(ec)) {
                failure = base::Error{"accept " + network + " " + options.address + ": " + ec.message()};
                stopAll();
                co_return;
            }
            // Running out of descriptors is reported at most once a second,
            // and accepting pauses briefly instead of spinning on the error.
            const auto now = std::chrono::steady_clock::now();
            if (now - last_report >= std::chrono::seconds(1)) {
                last_report = now;
                logging::WriteLine("HTTP", "Accept error: " + ec.message() +
                                               (isResourceShortage(ec) ? "; retrying in 50ms" : "; retrying"));
            }
            if (isResourceShortage(ec)) {
                backoff.expires_after(kAcceptBackoff);
                co_await backoff.async_wait(kUseTuple);
            }
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(net::socket_base::keep_alive(true), ignored);
        const auto executor = socket.get_executor();
        net::co_spawn(executor, serveConnection(std::move(socket)), net::detached);
    }
}

net::awaitable<void> HttpServer::Impl::closeGracefully(const std::shared_ptr<Watched>& watched) {
    Watched& w = *watched;
    error_code ignored;
    w.socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Read what the client still sends (pipelined requests we will not
    // answer) so that closing does not reset the connection and destroy the
    // answer before the client has read it.
    setWatch(watched, Clock::now() + kLingerTime);
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < kLingerBytes && beginWait(w)) {
        auto [ec, n] = co_await w.socket.async_read_some(net::buffer(sink), kUseTuple);
        w.waiting = false;
        if (ec) break;
        drained += n;
    }
    w.socket.close(ignored);
}

// Reads until parseBuffered is satisfied, with the errors of a composed HTTP read.
net::awaitable<error_code> HttpServer::Impl::readPart(const std::shared_ptr<Watched>& watched,
                                                      beast::flat_buffer& buffer, RequestParser& parser, bool whole) {
    Watched& w = *watched;
    for (;;) {
        error_code ec = parseBuffered(buffer, parser, whole);
        if (ec != http::error::need_more) co_return ec;
        const std::size_t size = std::min<std::size_t>(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                                                       std::min<std::size_t>(65536, buffer.max_size() - buffer.size()));
        if (size == 0) co_return http::error::buffer_overflow;
        if (!beginWait(w)) co_return beast::error::timeout;
        auto [rec, n] = co_await w.socket.async_read_some(buffer.prepare(size), kUseTuple);
        w.waiting = false;
        buffer.commit(n);
        if (rec == net::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            // What arrived so far ends the message if its framing allows it.
            error_code eof_ec;
            parser.put_eof(eof_ec);
            co_return eof_ec;
        }
        if (rec) co_return rec;
    }
}

// What sendNow left over, written with a wait for room.
template <std::size_t N>
net::awaitable<error_code> HttpServer::Impl::writeRest(Watched& w, std::array<net::const_buffer, N> pieces) {
    w.waiting = true;
    auto [wec, n] = co_await net::async_write(w.socket, pieces, kUseTuple);
    w.waiting = false;
    co_return wec;
}

net::awaitable<void> HttpServer::Impl::serveConnection(tcp::socket socket) {
    error_code endpoint_error;
    const tcp::endpoint peer = socket.remote_endpoint(endpoint_error);
    const std::string remote = endpoint_error ? std::string() : endpointText(peer);
    // Writes are tried without waiting first (sendNow).
    error_code blocking_error;
    socket.non_blocking(true, blocking_error);
    if (blocking_error) co_return;
    const auto watched = std::make_shared<Watched>(std::move(socket));
    const WatchedCloser closer{watched};
    Watched& w = *watched;
    beast::flat_buffer buffer;  // outlives each request: the next request's bytes may already be here
    std::string head;           // reused status line and header block

    for (;;) {
        // The read deadline covers the wait for the next request and the
        // whole of reading it.
        setDeadline(watched);
        if (buffer.size() == 0) {
            if (buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
            if (!beginWait(w)) co_return;
            auto [ec, n] = co_await w.socket.async_read_some(buffer.prepare(1024), kUseTuple);
            w.waiting = false;
            if (ec) co_return;
            buffer.commit(n);
        }
        if (stopping.load()) {
            co_await closeGracefully(watched);
            co_return;
        }

        ContextLease lease;
        Context& ctx = *lease;
        RequestParser parser(ctx.request, options.body_cap, options.multipart_body_cap);
        int refusal = 0;
        {
            // Usually the whole header block is in the buffer already.
            error_code ec = parseBuffered(buffer, parser, false);
            if (ec == http::error::need_more) ec = co_await readPart(watched, buffer, parser, false);
            if (ec == http::error::header_limit) {
                refusal = 431;
            } else if (ec) {
                if (isQuietEnd(ec)) co_return;
                refusal = 400;
            }
        }
        if (refusal == 0) {
            if (!ParseRequestTarget(ctx.request)) {
                refusal = 400;
            } else if (ctx.request.host.empty()) {
                CopyInto(ctx.request.host, parser.host());
            }
        }
        if (refusal == 0 && !parser.is_done()) {
            if (ctx.request.version == 11 && EqualsIgnoreCase(trim(parser.expect()), "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                std::array<net::const_buffer, 1> pieces{net::buffer(kContinue)};
                error_code ec;
                if (!sendNow(w, pieces, ec)) ec = co_await writeRest(w, pieces);
                if (ec) co_return;
            }
            error_code ec = parseBuffered(buffer, parser, true);
            if (ec == http::error::need_more) ec = co_await readPart(watched, buffer, parser, true);
            if (ec) {
                if (isQuietEnd(ec)) co_return;
                refusal = 400;
            }
        }
        if (refusal != 0) {
            setDeadline(watched);
            frameRefusal(refusal, head);
            std::array<net::const_buffer, 1> pieces{net::buffer(head)};
            error_code ec;
            if (!sendNow(w, pieces, ec)) ec = co_await writeRest(w, pieces);
            if (!ec) co_await closeGracefully(watched);
            co_return;
        }

        // The write deadline counts from the end of reading the request.
        setDeadline(watched);
        CopyInto(ctx.request.remote_addr, remote);
        const bool keep_alive = parser.keep_alive();

        active.fetch_add(1);
        struct ActiveGuard {
            std::atomic<int>& count;
            ~ActiveGuard() { count.fetch_sub(1); }
        } guard{active};

        DispatchEnd end = DispatchEnd::kAnswer;
        if (std::string_view(ctx.request.method) == "OPTIONS" && std::string_view(ctx.request.target) == "*") {
            ctx.response.WriteStatus(200);
        } else {
            end = co_await options.handler(ctx);
        }
        if (end == DispatchEnd::kCloseWithoutAnswer) co_return;

        const Framed framed = frameAnswer(ctx.request, ctx.response, keep_alive && !stopping.load(), head);
        std::array<net::const_buffer, 3> pieces = {net::buffer(head.data(), framed.head_size), net::const_buffer(),
                                                   net::const_buffer()};
        if (framed.send_body) {
            pieces[1] = net::buffer(ctx.response.body());
            const std::string_view shared = ctx.response.shared_body();
            pieces[2] = net::buffer(shared.data(), shared.size());
        }
        error_code wec;
        if (!sendNow(w, pieces, wec)) wec = co_await writeRest(w, pieces);
        if (wec) co_return;
        if (!framed.keep_alive) {
            co_await closeGracefully(watched);
            co_return;
        }
    }
}

net::awaitable<void> HttpServer::Impl::drainAndStop() {
    net::steady_timer timer(io);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (active.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(kUseTuple);
    }
    stopAll();
}

void HttpServer::Impl::beginStop() {
    if (stop_started.exchange(true)) return;
    stopping.store(true);
    error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    net::co_spawn(control, drainAndStop(), net::detached);
}

base::Result<HttpServer*> HttpServer::Open(ServerOptions options) {
    const std::string early_prefix =
        std::string("listen ") + (options.ipv4_only ? "tcp4 " : "tcp ") + options.address + ": ";
    Impl* impl = nullptr;
    try {
        impl = new Impl(std::move(options));
    } catch (const boost::system::system_error& e) {
        // An I/O context's reactor could not get its descriptors.
        return base::Error{early_prefix + e.code().message()};
    }
    const std::string& address = impl->options.address;
    const bool v4_only = impl->options.ipv4_only;
    impl->network = v4_only ? "tcp4" : "tcp";
    const auto fail = [impl](std::string text) -> base::Result<HttpServer*> {
        delete impl;
        return base::Error{std::move(text)};
    };
    const std::string prefix = "listen " + impl->network + " " + address + ": ";

    std::string_view host;
    std::string_view port_text = "80";  // an empty address is the default HTTP port on all interfaces
    if (!address.empty() && !SplitHostPort(address, host, port_text)) {
        const std::size_t colon = address.rfind(':');
        const bool too_many = colon != std::string::npos && address.find(':') != colon;
        return fail("listen " + impl->network + ": address " + address +
                    (colon == std::string::npos ? ": missing port in address"
                     : too_many                ? ": too many colons in address"
                                               : ": invalid address"));
    }

    // The port: a number, or a service name the system knows.
    std::uint16_t port = 0;
    const std::string bad_address = "listen " + impl->network + ": address " + address + ": ";
    if (!port_text.empty() && (std::isdigit(static_cast<unsigned char>(port_text[0])) != 0 || port_text[0] == '-' ||
                               port_text[0] == '+')) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
            return fail(bad_address + "invalid port");
        }
        port = static_cast<std::uint16_t>(value);
    } else if (!port_text.empty()) {
        tcp::resolver resolver(impl->io);
        error_code ec;
        const auto results = resolver.resolve(v4_only ? tcp::v4() : tcp::v6(), "", std::string(port_text),
                                              tcp::resolver::passive, ec);
        if (ec || results.empty()) return fail(bad_address + "unknown port");
        port = results.begin()->endpoint().port();
    }

    tcp::endpoint endpoint;
    bool dual_stack = false;
    if (host.empty()) {
        endpoint = v4_only ? tcp::endpoint(tcp::v4(), port) : tcp::endpoint(tcp::v6(), port);
        dual_stack = !v4_only;
    } else {
        error_code ec;
        const net::ip::address literal = net::ip::make_address(std::string(host), ec);
        if (!ec) {
            if (v4_only && literal.is_v6() && !literal.to_v6().is_v4_mapped()) {
                return fail(prefix + "address " + std::string(host) + ": non-IPv4 address");
            }
            if (literal.is_unspecified() && !v4_only) {
                // A wildcard address listens on every interface of both families.
                endpoint = tcp::endpoint(tcp::v6(), port);
                dual_stack = true;
            } else if (literal.is_v6() && literal.to_v6().is_v4_mapped()) {
                endpoint = tcp::endpoint(net::ip::make_address_v4(net::ip::v4_mapped, literal.to_v6()), port);
            } else {
                endpoint = tcp::endpoint(literal, port);
            }
        } else {
            tcp::resolver resolver(impl->io);
            error_code rec;
            const auto results = v4_only ? resolver.resolve(tcp::v4(), std::string(host), "0", rec)
                                         : resolver.resolve(std::string(host), "0", rec);
            if (rec || results.empty()) {
                return fail(prefix + "lookup " + std::string(host) + ": " +
                            (rec ? rec.message() : std::string("no such host")));
            }
            // One address of the name is listened on; IPv4 is preferred.
            std::optional<net::ip::address> chosen;
            for (const auto& entry : results) {
                if (entry.endpoint().address().is_v4()) {
                    chosen = entry.endpoint().address();
                    break;
                }
            }
            if (!chosen) chosen = results.begin()->endpoint().address();
            endpoint = tcp::endpoint(*chosen, port);
        }
    }

    error_code ec;
    tcp::acceptor& acceptor = impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail(prefix + "socket: " + ec.message());
    if (endpoint.protocol() == tcp::v6()) {
        acceptor.set_option(net::ip::v6_only(!dual_stack), ec);
        if (ec) return fail(prefix + "setsockopt: " + ec.message());
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return fail(prefix + "setsockopt: " + ec.message());
    acceptor.bind(endpoint, ec);
    if (ec) return fail(prefix + "bind: " + ec.message());
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(prefix + "listen: " + ec.message());
    impl->port = acceptor.local_endpoint(ec).port();
    return new HttpServer(impl);
}

HttpServer::~HttpServer() { delete impl_; }

base::Status HttpServer::Serve() {
    Impl& impl = *impl_;
    if (impl.options.handle_signals) {
        impl.signals.add(SIGTERM);
        impl.signals.add(SIGINT);
        impl.signals.async_wait(net::bind_executor(impl.control, [&impl](const error_code& ec, int) {
            if (!ec) impl.beginStop();
        }));
    }
    net::co_spawn(impl.control, impl.acceptLoop(), net::detached);

    std::vector<std::thread> threads;
    threads.reserve(impl.workers.size());
    for (const auto& worker : impl.workers) threads.emplace_back([context = worker.get()] { context->run(); });
    impl.io.run();
    impl.stopAll();
    for (std::thread& thread : threads) thread.join();

    if (impl.failure.has_value()) return *impl.failure;
    return {};
}

void HttpServer::Stop() {
    Impl* impl = impl_;
    net::post(impl->control, [impl] { impl->beginStop(); });
}

std::uint16_t HttpServer::port() const { return impl_->port; }

}  // namespace web
