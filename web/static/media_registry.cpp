/*
 * Keeps a sorted table from file extension to media type and searches it by extension.
 * LoadMediaTypes fills the table and TypeByExtension binary-searches it, so both fold letters to
 * lower case and compare in the same byte order. ExtensionOf cuts the search key out of a path.
 * The table has no lock, so loading has to finish before other threads start looking types up.
 */
#include "web/static/media_registry.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace web {
namespace {

struct RegisteredType {
    std::string extension;  // lower case, with its "."
    std::string type;
};

// Written by LoadMediaTypes during start-up only; sorted by extension. Never
// deleted: request threads may still read it while the process ends.
std::vector<RegisteredType>* g_media_types = nullptr;

// Media-type parameters are case-insensitive, and so is the parameter name.
bool namesCharset(std::string_view type) {
    // Looks after each ";" in turn, so "text/plain; format=flowed; charset=x" matches on the
    // second pass.
    for (std::size_t semi = type.find(';'); semi != std::string_view::npos; semi = type.find(';', semi + 1)) {
        std::string_view parameter = base::TrimSpaceTab(type.substr(semi + 1));
        if (parameter.size() >= 8 && base::EqualsIgnoreCase(parameter.substr(0, 8), "charset=")) return true;
    }
    return false;
}

}  // namespace

void LoadMediaTypes(std::span<const MediaTypePair> pairs) {
    if (g_media_types == nullptr) g_media_types = new std::vector<RegisteredType>();
    std::vector<RegisteredType>& table = *g_media_types;
    for (const MediaTypePair& pair : pairs) {
        std::string extension(pair.extension);
        std::transform(extension.begin(), extension.end(), extension.begin(), base::ToLowerAscii);
        std::string type(pair.type);
        if (type.starts_with("text/") && !namesCharset(type)) type += "; charset=utf-8";
        // Inserting at the lower bound keeps the order the binary search relies on. An equal key
        // is overwritten instead, so no extension is held twice.
        const auto at = std::lower_bound(table.begin(), table.end(), extension,
                                         [](const RegisteredType& entry, const std::string& key) { return entry.extension < key; });
        if (at != table.end() && at->extension == extension) {
            at->type = std::move(type);
        } else {
            table.insert(at, RegisteredType{std::move(extension), std::move(type)});
        }
    }
}

std::string_view TypeByExtension(std::string_view extension) {
    // Lower-case into a stack buffer: lookups run per request and must not allocate.
    std::array<char, 64> lowered{};
    // An extension longer than the 64-byte buffer is answered as unknown.
    if (g_media_types == nullptr || extension.empty() || extension.size() > lowered.size()) return {};
    for (std::size_t i = 0; i < extension.size(); ++i) lowered[i] = base::ToLowerAscii(extension[i]);
    const std::string_view key(lowered.data(), extension.size());
    const auto at = std::lower_bound(g_media_types->begin(), g_media_types->end(), key,
                                     [](const RegisteredType& entry, std::string_view k) { return entry.extension < k; });
    if (at == g_media_types->end() || at->extension != key) return {};
    // This view points into the table, so a later load that replaces or moves the entry would
    // leave it dangling.
    return at->type;
}

std::string_view ExtensionOf(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // Searching after the last slash keeps "conf.d/readme" from yielding ".d/readme". A leading
    // dot counts too: ".profile" is its own extension.
    const std::size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

}  // namespace web
