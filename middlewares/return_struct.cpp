#include "middlewares/return_struct.hpp"

#include <any>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>

#include "base/text.hpp"
#include "web/compress.hpp"
#include "web/zlib_codec.hpp"

namespace middlewares {
namespace {

constexpr std::string_view kEnvelopeKey = "json";  // the data map entry keeping the envelope
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The ASCII bytes that go out as they are, as a table: the loop below tests
// every byte of every text.
constexpr std::array<bool, 256> kPlainBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = true;
    for (const char c : std::string_view("\"\\<>&")) table[static_cast<unsigned char>(c)] = false;
    return table;
}();

// Quoted and escaped so that the text is safe inside HTML as well as JSON.
// Runs of bytes that need no escape are copied in one piece.
void appendString(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t run = 0;  // start of the pending unescaped run
    std::size_t i = 0;
    const auto flush = [&](std::size_t upto) { out.append(text.data() + run, upto - run); };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kPlainBytes[c]) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            const char* escape = nullptr;
            switch (c) {
                case '"': escape = "\\\""; break;
                case '\\': escape = "\\\\"; break;
                case '\n': escape = "\\n"; break;
                case '\r': escape = "\\r"; break;
                case '\t': escape = "\\t"; break;
                default: break;
            }
            if (escape != nullptr) {
                flush(i);
                out.append(escape);
                run = ++i;
            } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                flush(i);
                const char unicode[6] = {'\\', 'u', '0', '0', base::kHexLower[c >> 4], base::kHexLower[c & 0xF]};
                out.append(unicode, sizeof unicode);
                run = ++i;
            } else {
                ++i;
            }
            continue;
        }
        const base::Utf8Rune rune = base::DecodeUtf8(text, i);
        if (!rune.valid) {
            flush(i);
            out.append("\\ufffd");
            run = ++i;
        } else if (rune.value == 0x2028 || rune.value == 0x2029) {
            // U+2028 and U+2029 end lines in JavaScript source.
            flush(i);
            out.append(rune.value == 0x2028 ? "\\u2028" : "\\u2029");
            run = i += 3;
        } else {
            i += rune.size;
        }
    }
    flush(i);
    out.push_back('"');
}

// Appends the JSON form of `value`; fails with the writer's error text for a
// value that has none.
bool appendValue(std::string& out, const JsonValue& value, std::string_view& error) {
    switch (value.index()) {
        case 0:
            out.append("null");
            return true;
        case 1:
            base::AppendDecimal(out, std::get<std::int64_t>(value));
            return true;
        case 2:
            appendString(out, std::get<std::string>(value));
            return true;
        case 3:
            out.append("[]");
            return true;
        default:
            break;
    }
    const double number = std::get<double>(value);
    if (std::isnan(number)) {
        error = "json: unsupported value: NaN";
        return false;
    }
    if (std::isinf(number)) {
        error = number > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
        return false;
    }
    char digits[32];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);  // shortest round-trip form
    out.append(digits, end);
    return true;
}

// The envelope as one object with "s", "m", "d" in that order; indented with
// two spaces and no line feed after the closing brace when `indent` is set.
bool appendEnvelope(std::string& out, const RenderStruct& ret, bool indent, std::string_view& error) {
    out.append(indent ? "{\n  \"s\": " : "{\"s\":");
    base::AppendDecimal(out, ret.S);
    out.append(indent ? ",\n  \"m\": " : ",\"m\":");
    appendString(out, ret.M);
    out.append(indent ? ",\n  \"d\": " : ",\"d\":");
    if (!appendValue(out, ret.D, error)) return false;
    out.append(indent ? "\n}" : "}");
    return true;
}

void setLength(web::ResponseWriter& response, std::size_t length) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    response.SetHeader("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Sends the serialised bytes response.body()[offset..]: compressed when the
// request allows it and the body is long enough, always with an exact length.
void writeBody(web::Context& ctx, std::size_t offset) {
    web::ResponseWriter& response = ctx.response;
    std::string& body = response.body();
    std::size_t length = body.size() - offset;
    const web::Coding coding = web::ChooseCodingFor(ctx);
    const web::CompressionSettings& compression = web::Compression();
    if (coding != web::Coding::kNone && static_cast<std::int64_t>(length) >= compression.min_length) {
        thread_local std::string compressed;  // capacity kept between responses of this thread
        // A compressor failure sends the body as it is rather than nothing.
        if (web::Compress(coding, compression.level, std::string_view(body).substr(offset), compressed)) {
            if (offset == 0) {
                body.swap(compressed);
            } else {
                body.resize(offset);
                body.append(compressed);
            }
            length = body.size() - offset;
            response.SetHeader("Content-Encoding", web::CodingName(coding));
        }
    }
    setLength(response, length);
    if (ctx.output.pending_status != 0) {
        response.WriteStatus(ctx.output.pending_status);
        ctx.output.pending_status = 0;
    }
    // The bytes are already in place in the response body; an empty write
    // marks them written (and, without a status, fixes 200) exactly as
    // writing them would have.
    response.Write({});
}

}  // namespace

std::string CompactEnvelope(const RenderStruct& ret) {
    std::string out;
    std::string_view error;
    if (!appendEnvelope(out, ret, false, error)) out.clear();
    return out;
}

void BaseController::RenderOutput(RenderStruct& ret) {
    web::Context& ctx = this->ctx();
    // Saturate rather than truncate: a status outside int's range must stay
    // invalid instead of wrapping into some valid-looking code.
    ctx.output.pending_status = ret.Status > INT_MAX   ? INT_MAX
                                : ret.Status < INT_MIN ? INT_MIN
                                                       : static_cast<int>(ret.Status);
    // The envelope is kept by reference for the rest of the action; it lives
    // in the action's frame, so it is valid only until the action returns.
    if (!ctx.input.data) ctx.input.data.emplace();
    // The key fits a short string and the map recycles its entries, so a
    // warmed-up context allocates nothing here.
    ctx.input.data->insert_or_assign(std::string(kEnvelopeKey), std::any(&ret));

    web::ResponseWriter& response = ctx.response;
    response.SetHeader("Content-Type", kJsonType);
    std::string& body = response.body();
    const std::size_t offset = body.size();
    std::string_view error;
    if (!appendEnvelope(body, ret, !ctx.output.compact_json, error)) {
        body.resize(offset);
        response.SetHeader("Content-Type", kTextType);
        response.SetHeader("X-Content-Type-Options", "nosniff");
        response.WriteStatus(500);
        response.Write(error);
        response.Write("\n");
        return;
    }
    writeBody(ctx, offset);
}

}  // namespace middlewares
