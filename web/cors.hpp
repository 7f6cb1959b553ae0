// Calls from pages on other origins: an allow-list of exact origins. A
// request routed to the API from a listed origin is answered with
// Access-Control-Allow-Origin naming that origin (never "*"), and every
// request routed to the API with Vary: Origin while the list is not empty;
// a preflight (OPTIONS with Access-Control-Request-Method) from a listed origin
// for a method and path the API has a route for is answered 204 with what the
// browser asks about. Any other request, an unlisted origin's included, is
// answered as without the list. Made at start-up (web/cors_filter.hpp);
// read-only after.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"

namespace web {

class CorsPolicy {
public:
    // Comma-separated origins ("https://example.org, http://localhost:3000"),
    // each trimmed of blanks; empty entries are passed over. An origin is
    // matched byte for byte, as browsers send it (scheme, host, port when not
    // the scheme's own).
    static CorsPolicy Parse(std::string_view allow_origins);

    bool empty() const { return origins_.empty(); }
    bool Allows(std::string_view origin) const;

    // Adds the two headers to an API answer when the request's Origin is
    // listed, and Vary: Origin to every API answer while the list has any.
    void Decorate(const Request& request, ResponseWriter& response) const;
    // Answers a preflight when it is one from a listed origin for a method
    // `has_route` accepts on the request's path; false, touching nothing,
    // otherwise.
    template <class HasRoute>
    bool AnswerPreflight(const Request& request, ResponseWriter& response, HasRoute has_route) const {
        const std::string_view origin = request.Header("Origin");
        const std::string_view method = request.Header("Access-Control-Request-Method");
        if (method.empty() || !Allows(origin) || !has_route(method)) return false;
        writePreflight(origin, method, response);
        return true;
    }

private:
    static void writePreflight(std::string_view origin, std::string_view method, ResponseWriter& response);
    std::vector<std::string> origins_;
};

}  // namespace web
