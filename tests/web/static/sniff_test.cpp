// Content sniffing by signature, else by text.
#include "web/static/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

// Feeds short byte strings to web::DetectContentType and compares the whole returned type, charset
// parameter included. The rows go from markup and binary signatures to text, then to input that
// must count as binary: a NUL byte, malformed UTF-8, an overlong form, a surrogate, and a
// character broken off at the end of a short input.
TEST(DetectContentType, BySignatureElseByText) {
    // 513 bytes put \xC3 at index 511 and \xA9 at 512, so a look at the first 512 bytes ends
    // between them and must still say text.
    const std::string long_text = std::string(511, 'a') + "\xC3\xA9";  // cut inside the last character
    // A view made from a bare literal ends at its first NUL, so the PNG row holds just the 8
    // signature bytes; a row that needs the NUL itself must give a length.
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {"<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
        {" \r\n\t<HTML>", "text/html; charset=utf-8"},
        {"<a href=\"x\">", "text/html; charset=utf-8"},
        {"<!-- note -->", "text/html; charset=utf-8"},
        {"<htmlx>", "text/plain; charset=utf-8"},
        {"<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        {"%PDF-1.7\n", "application/pdf"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR", "image/png"},
        {"GIF89a\x01\0\x01\0", "image/gif"},
        {"\xFF\xD8\xFF\xE0\0\x10JFIF", "image/jpeg"},
        {"PK\x03\x04\x14\0", "application/zip"},
        {"\x1F\x8B\x08\0\0\0\0\0", "application/x-gzip"},
        {"hello, world\n", "text/plain; charset=utf-8"},
        {"caf\xC3\xA9 \xE2\x82\xAC\n", "text/plain; charset=utf-8"},
        {"\x1B[1mbold\x1B[0m\n", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {long_text, "text/plain; charset=utf-8"},
        {std::string_view("a\0b", 3), "application/octet-stream"},
        {"bad \xC3\x28 utf-8", "application/octet-stream"},
        {"\xC0\xAF overlong", "application/octet-stream"},
        {"\xED\xA0\x80 surrogate", "application/octet-stream"},
        {"cut \xC3", "application/octet-stream"},
    };
    for (const auto& [content, type] : kCases) {
        SCOPED_TRACE(content);
        EXPECT_EQ(web::DetectContentType(content), type);
    }
}

}  // namespace
