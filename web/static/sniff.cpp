#include "web/static/sniff.hpp"

#include <array>

#include "web/context.hpp"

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
        if (!EqualsIgnoreCase(text.substr(0, opening.size()), opening)) continue;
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

// Valid UTF-8 without overlong forms, surrogates or code points past U+10FFFF.
// A sequence cut off by the end of a truncated sample counts as valid.
bool isUtf8(std::string_view text, bool truncated) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= text.size()) return truncated;
            const auto c = static_cast<unsigned char>(text[i + k]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (c < min || c > max) return false;
        }
        i += length;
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
