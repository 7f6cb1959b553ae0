// The RESP reply reader must not depend on how the bytes were cut: the same
// input fed whole, byte by byte (short inputs) and at split points drawn from
// the input's first byte must give the same reply (or the same error text)
// and leave the same bytes unread. The strict integer conversion runs on the
// same bytes and is compared with a plain reading of the rule.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/resp.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using models::Reply;
using models::ReplyKind;
using models::ReplyParser;

void describe(const Reply& reply, std::string& out) {
    out += models::ReplyKindName(reply.kind);
    switch (reply.kind) {
        case ReplyKind::kInteger:
            out += ' ';
            out += std::to_string(reply.integer);
            break;
        case ReplyKind::kArray:
            out += '[';
            for (const Reply& element : reply.elements) {
                describe(element, out);
                out += ',';
            }
            out += ']';
            break;
        case ReplyKind::kNil:
            break;
        default:
            out += ' ';
            out += std::to_string(reply.text.size());
            out += ':';
            out += reply.text;
            break;
    }
}

// Feeds `input` in pieces as a connection does: what the parser leaves is
// kept and offered again with the next piece. `next` gives the piece sizes.
template <class NextSize>
std::string outcome(ReplyParser& parser, std::string_view input, NextSize next) {
    parser.Reset();
    std::string pending;
    std::size_t offset = 0;
    ReplyParser::Status status = ReplyParser::Status::kNeedMore;
    for (;;) {
        const std::size_t take = std::min(next(), input.size() - offset);
        pending.append(input.substr(offset, take));
        offset += take;
        const ReplyParser::Progress progress = parser.Feed(pending);
        fuzz::Check(progress.consumed <= pending.size(), "consumed more than offered");
        pending.erase(0, progress.consumed);
        status = progress.status;
        if (status != ReplyParser::Status::kNeedMore || offset == input.size()) break;
    }
    std::string text;
    switch (status) {
        case ReplyParser::Status::kDone:
            text = "done ";
            describe(parser.reply(), text);
            break;
        case ReplyParser::Status::kFailed:
            text = "failed " + parser.error().text;
            break;
        case ReplyParser::Status::kNeedMore:
            text = "more";
            break;
    }
    // Bytes after the end of the reply (or the failure) stay unread whatever the cut.
    text += "|left ";
    text += pending;
    text += input.substr(offset);
    return text;
}

// The text in between is the input, quoted.
bool failsWith(std::string_view text, std::string_view reason) {
    return text.starts_with("ParseInt64: parsing \"") && text.ends_with(reason);
}

// The conversion's rule read plainly: one optional sign, then only digits.
void checkParseInt64(std::string_view text) {
    const base::Result<std::int64_t> parsed = models::ParseInt64(text);
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    const bool syntax = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (!syntax) {
        fuzz::Check(!parsed.ok() && failsWith(parsed.error().text, ": invalid syntax"),
                    "ParseInt64 accepted bad syntax or worded the failure differently");
        return;
    }
    // from_chars takes a leading "-" but not "+".
    const std::string_view plain = text.front() == '+' ? text.substr(1) : text;
    std::int64_t expected = 0;
    const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), expected);
    if (ec == std::errc::result_out_of_range) {
        fuzz::Check(!parsed.ok() && failsWith(parsed.error().text, ": value out of range"),
                    "ParseInt64 missed an overflow");
        return;
    }
    fuzz::Check(ec == std::errc() && end == plain.data() + plain.size(), "reference reading failed");
    fuzz::Check(parsed.ok() && parsed.value() == expected, "ParseInt64 gave another value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes bytes(data, size);
    std::uint32_t seed = bytes.Byte() * 2654435761u + 1;
    const std::string_view input = bytes.rest();
    // One parser per way of feeding, reused across inputs as a connection reuses its own.
    static ReplyParser whole_parser;
    static ReplyParser split_parser;

    const std::string whole = outcome(whole_parser, input, [&] { return input.size(); });
    const std::string split = outcome(split_parser, input, [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Mostly short pieces, now and then a long one.
        const std::uint32_t r = seed >> 16;
        return static_cast<std::size_t>((r & 7) == 0 ? 1 + (r >> 3) % 4096 : 1 + (r >> 3) % 9);
    });
    fuzz::Check(whole == split, "the reply depends on where the input was split");
    if (input.size() <= 512) {
        const std::string single = outcome(split_parser, input, [] { return std::size_t{1}; });
        fuzz::Check(whole == single, "the reply differs when fed byte by byte");
    }
    checkParseInt64(input.substr(0, 64));
    return 0;
}
