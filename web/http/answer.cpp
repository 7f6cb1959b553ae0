#include "web/http/answer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "web/http/date.hpp"
#include "web/http/memory_budget.hpp"

namespace web {

namespace {

struct Reason {
    int status;
    std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The phrases indexed by status, built when compiling: every answer looks
// its phrase up, so it costs one load.
constexpr std::array<std::string_view, 1000> kReasonByStatus = [] {
    std::array<std::string_view, 1000> table{};
    for (const Reason& r : kReasons) table[static_cast<std::size_t>(r.status)] = r.phrase;
    return table;
}();

bool connectionSaysClose(std::string_view value) {
    std::string_view rest = value;
    while (true) {
        const std::size_t comma = rest.find(',');
        if (base::EqualsIgnoreCase(base::TrimSpaceTab(rest.substr(0, comma)), "close")) return true;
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
           base::EqualsIgnoreCaseSameSize(name.data(), canonical.data(), canonical.size());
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

}  // namespace

std::string_view ReasonPhrase(int status) {
    return status >= 0 && status < 1000 ? kReasonByStatus[static_cast<std::size_t>(status)] : std::string_view();
}

namespace {

inline int sentStatus(int written) {
    const int status = written != 0 ? written : 200;
    // An interim or out-of-range status cannot end an exchange.
    return status < 200 || status > 999 ? 500 : status;
}

inline bool bodyAllowed(int status) { return status != 204 && status != 304; }

FramedAnswer frameHead(const Request& request, const ResponseWriter& response, bool keep_alive, bool open_ended,
                       std::string& head) {
    FramedAnswer framed;
    const int status = sentStatus(response.status());
    const bool head_request = std::string_view(request.method) == "HEAD";
    const bool body_allowed = bodyAllowed(status);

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
                explicit_length = base::TrimSpaceTab(field.value);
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
    const std::string_view reason = ReasonPhrase(status);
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
        if (!base::IsToken(field.name)) continue;
        out.put(field.name);
        out.put(": ");
        out.putValue(field.value);
        out.put("\r\n");
    }
    if (!has_date) {
        out.put("Date: ");
        out.put(CurrentHttpDate());
        out.put("\r\n");
    }
    if (body_allowed) {
        if (!has_type) out.put("Content-Type: text/plain; charset=utf-8\r\n");
        if (open_ended) {
            keep_alive = false;
        } else if (!head_request) {
            out.put("Content-Length: ");
            out.putNumber(response.body().size() + response.shared_body().size());
            out.put("\r\n");
            framed.send_body = true;
        } else if (!explicit_length.empty() && base::AllDigits(explicit_length)) {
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

}  // namespace

int SentStatus(int written) { return sentStatus(written); }

std::size_t SentBodyBytes(const Request& request, const ResponseWriter& response, int status) {
    if (!bodyAllowed(status) || std::string_view(request.method) == "HEAD") return 0;
    return response.body().size() + response.shared_body().size();
}

FramedAnswer FrameAnswer(const Request& request, const ResponseWriter& response, bool keep_alive, std::string& head) {
    return frameHead(request, response, keep_alive, false, head);
}

std::size_t FrameOpenEndedHead(const Request& request, const ResponseWriter& response, std::string& head) {
    return frameHead(request, response, false, true, head).head_size;
}

void FrameRefusal(int status, std::string& head) {
    const std::string_view reason = ReasonPhrase(status);
    head.clear();
    head.append("HTTP/1.1 ");
    base::AppendDecimal(head, static_cast<std::uint64_t>(status));
    head.push_back(' ');
    head.append(reason);
    head.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
    // Only a passing shortage refuses with 503.
    if (status == 503) head.append("Retry-After: ").append(kRetryAfterSeconds).append("\r\n");
    head.append("Date: ");
    head.append(CurrentHttpDate());
    head.append("\r\nContent-Length: ");
    base::AppendDecimal(head, reason.size() + 4);
    head.append("\r\n\r\n");
    base::AppendDecimal(head, static_cast<std::uint64_t>(status));
    head.push_back(' ');
    head.append(reason);
}

}  // namespace web
