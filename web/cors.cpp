#include "web/cors.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace web {

namespace {

// What a page may send and read beyond the basics: the contribution's
// Idempotency-Key, the stream's Last-Event-ID, and the answers' Retry-After
// and Idempotent-Replayed.
constexpr std::string_view kAllowHeaders = "Content-Type, Idempotency-Key, Last-Event-ID";
constexpr std::string_view kExposeHeaders = "Retry-After, Idempotent-Replayed";
// Browsers cap this themselves (Chromium at 2 hours); ten minutes keeps a
// changed list from lingering.
constexpr std::string_view kMaxAgeSeconds = "600";

}  // namespace

CorsPolicy CorsPolicy::Parse(std::string_view allow_origins) {
    CorsPolicy policy;
    while (!allow_origins.empty()) {
        const std::size_t comma = allow_origins.find(',');
        const std::string_view entry = base::TrimSpaceTab(allow_origins.substr(0, comma));
        if (!entry.empty()) policy.origins_.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        allow_origins.remove_prefix(comma + 1);
    }
    return policy;
}

bool CorsPolicy::Allows(std::string_view origin) const {
    return !origin.empty() && std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

void CorsPolicy::Decorate(const Request& request, ResponseWriter& response) const {
    if (empty()) return;
    const std::string_view origin = request.Header("Origin");
    if (Allows(origin)) {
        response.SetHeader("Access-Control-Allow-Origin", origin);
        response.SetHeader("Access-Control-Expose-Headers", kExposeHeaders);
    }
    // With a list, the answer depends on Origin whether or not this one is
    // listed: a shared cache must not hand the variant without the headers
    // to a listed origin.
    response.AddHeader("Vary", "Origin");
}

void CorsPolicy::writePreflight(std::string_view origin, std::string_view method, ResponseWriter& response) {
    response.SetHeader("Access-Control-Allow-Origin", origin);
    response.SetHeader("Access-Control-Allow-Methods", method);
    response.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
    response.SetHeader("Access-Control-Max-Age", kMaxAgeSeconds);
    response.AddHeader("Vary", "Origin");
    response.WriteStatus(204);
}

}  // namespace web
