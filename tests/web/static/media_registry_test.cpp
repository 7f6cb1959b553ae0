// The built-in media-type table, the registry loaded from it, and extensions
// taken from file names.
#include "web/static/media_registry.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "web/static/media_types.hpp"

namespace {

TEST(MediaTypes, TheBuiltInTableIsSortedAndLowerCase) {
    const auto pairs = web::BuiltinMediaTypes();
    // Stops at once if the table is much too small, since the loop below would pass on an empty
    // one.
    ASSERT_GE(pairs.size(), 300u);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(pairs[i].extension);
        EXPECT_TRUE(pairs[i].extension.starts_with("."));
        EXPECT_NE(pairs[i].type.find('/'), std::string_view::npos);
        // Lookups accept any case, such as ".CSS", so the table's own keys must be in one fixed
        // case.
        EXPECT_EQ(pairs[i].extension.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string_view::npos);
        if (i > 0) {
            // Strictly less, so a duplicate extension fails as well as one out of order.
            EXPECT_LT(pairs[i - 1].extension, pairs[i].extension);
        }
    }
}

// Types under "text/" gain "; charset=utf-8", while others such as application/javascript and
// image/svg+xml stay bare. The extension needs its dot: "css" and "" both give an empty type, the
// same answer as for an unknown extension.
TEST(MediaTypes, RegistryGivesTextTypesACharset) {
    web::LoadMediaTypes(web::BuiltinMediaTypes());
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".jpg", "image/jpeg"},
        {".pdf", "application/pdf"},
        {".woff2", "font/woff2"},
        {".CSS", "text/css; charset=utf-8"},
        {".Png", "image/png"},
        {".no-such-extension", ""},
        {"", ""},
        {"css", ""},
    };
    for (const auto& [extension, type] : kCases) {
        SCOPED_TRACE(extension);
        EXPECT_EQ(web::TypeByExtension(extension), type);
    }
}

// The registry is reached through free functions and outlives each test, so this one uses
// extensions of its own to leave the built-in types alone.
TEST(MediaTypes, LoadedPairsReplaceAndKeepTheirCharset) {
    const web::MediaTypePair kPairs[] = {
        {".qv-latin", "text/x-qv; charset=iso-8859-1"},
        {".qv-plain", "text/x-qv"},
        {".QV-UPPER", "application/x-qv"},
    };
    // A charset already present is kept, a missing one is added to text types, and ".QV-UPPER" is
    // then found in lower case.
    web::LoadMediaTypes(kPairs);
    EXPECT_EQ(web::TypeByExtension(".qv-latin"), "text/x-qv; charset=iso-8859-1");
    EXPECT_EQ(web::TypeByExtension(".qv-plain"), "text/x-qv; charset=utf-8");
    EXPECT_EQ(web::TypeByExtension(".qv-upper"), "application/x-qv");
    // The new type is not text, so the charset added to the old one must disappear with it.
    const web::MediaTypePair kReplacement[] = {{".qv-plain", "application/x-other"}};
    web::LoadMediaTypes(kReplacement);
    EXPECT_EQ(web::TypeByExtension(".qv-plain"), "application/x-other");
}

// The extension runs from the last dot of the last segment and keeps its case: "app.min.JS" gives
// ".JS". The dot in "static/dir.d/file" belongs to a directory, so the result is empty. A leading
// dot counts, which makes ".bashrc" all extension, and a final dot gives just ".".
TEST(ExtensionOf, LooksAtTheLastSegmentOnly) {
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {"static/app.css", ".css"}, {"static/app.min.JS", ".JS"}, {"static/dir.d/file", ""},
        {"file", ""},               {".bashrc", ".bashrc"},       {"static/a.", "."},
    };
    for (const auto& [name, extension] : kCases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(web::ExtensionOf(name), extension);
    }
}

}  // namespace
