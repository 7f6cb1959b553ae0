#include "web/static/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/text.hpp"

namespace web {
namespace {

bool isSniffWhitespace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A byte no text file holds (the C0 controls except TAB, LF, FF, CR and ESC).
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Markup that opens an HTML document, matched without regard to case and
// followed by a space or ">" (or, for a comment, anything).
constexpr std::array<std::string_view, 17> kHtmlOpenings = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR",   "<P",    "<!--",
};

bool opensHtml(std::string_view text) {
    for (std::string_view opening : kHtmlOpenings) {
        if (text.size() <= opening.size()) continue;
        if (!base::EqualsIgnoreCase(text.substr(0, opening.size()), opening)) continue;
        const char next = text[opening.size()];
        if (opening == "<!--" || next == ' ' || next == '>') return true;
    }
    return false;
}

struct Signature {
    std::string_view bytes;
    std::string_view type;
};

constexpr std::array<Signature, 13> kSignatures = {{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
}};

// Whether `rest`, what is left of a sample after its last whole character,
// is the start of a character the sample cut off: some continuation makes it
// valid UTF-8. The smallest second byte allowed depends on the lead byte
// (A0 after E0, 90 after F0, 80 after any other), so one of three
// continuations completes every such start, and none completes anything else.
bool isCutCharacter(std::string_view rest) {
    if (rest.size() >= 4) return false;
    for (const std::string_view continuation : {"\x80\x80\x80", "\xA0\x80\x80", "\x90\x80\x80"}) {
        std::array<char, 8> completed{};
        const auto end = std::copy(rest.begin(), rest.end(), completed.begin());
        std::copy(continuation.begin(), continuation.end(), end);
        const std::string_view candidate(completed.data(), rest.size() + continuation.size());
        if (base::DecodeUtf8(candidate, 0).valid) return true;
    }
    return false;
}

// Valid UTF-8 without overlong forms, surrogates or code points past U+10FFFF.
// A character cut off by the end of a truncated sample counts as valid.
bool isUtf8(std::string_view text, bool truncated) {
    for (std::size_t i = 0; i < text.size();) {
        const base::Utf8Rune rune = base::DecodeUtf8(text, i);
        if (!rune.valid) return truncated && isCutCharacter(text.substr(i));
        i += rune.size;
    }
    return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view content) {
    const bool truncated = content.size() > kSniffLength;
    const std::string_view sample = content.substr(0, kSniffLength);

    std::string_view markup = sample;
    while (!markup.empty() && isSniffWhitespace(markup.front())) markup.remove_prefix(1);
    if (opensHtml(markup)) return "text/html; charset=utf-8";
    if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

    for (const Signature& signature : kSignatures) {
        if (sample.starts_with(signature.bytes)) return signature.type;
    }
    if (sample.size() >= 14 && sample.starts_with("RIFF") && sample.substr(8, 6) == "WEBPVP") return "image/webp";

    for (char c : sample) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return isUtf8(sample, truncated) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

}  // namespace web
