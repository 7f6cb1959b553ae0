/*
 * Splits a request target into raw path, decoded path, query and, for an absolute-form target,
 * host. ParseRequestTarget cuts the query off before DecodePath runs, so an escaped question mark
 * (%3F) stays in the path. The host is written only for the absolute form and is otherwise left as
 * it was.
 */
#include "web/http/target.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace web {

bool DecodePath(std::string_view raw, std::string& out) {
    out.clear();
    // Runs without escapes are copied whole.
    std::size_t at = 0;
    while (true) {
        const std::size_t percent = raw.find('%', at);
        if (percent == std::string_view::npos) {
            out.append(raw.data() + at, raw.size() - at);
            return true;
        }
        out.append(raw.data() + at, percent - at);
        // Both digits must be there: in "a%4" the percent is at 1 and the size is 3, so it is
        // refused, while "%41" passes and gives 4 * 16 + 1 = 65, an "A".
        if (percent + 2 >= raw.size()) return false;
        const int high = base::HexValue(raw[percent + 1]);
        const int low = base::HexValue(raw[percent + 2]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        // Going on after the escape means its result is not decoded again: "%2541" becomes "%41".
        at = percent + 3;
    }
}

bool ParseRequestTarget(Request& request) {
    std::string_view target = request.target;
    if (target == "*") {
        request.raw_path.assign(1, '*');
        request.path.assign(1, '*');
        request.raw_query.clear();
        request.has_query = false;
        return true;
    }
    std::string_view rest;
    if (!target.empty() && target[0] == '/') {
        rest = target;
    } else {
        // absolute-form: scheme "://" authority [path] ["?" query]
        const std::size_t marker = target.find("://");
        if (marker == std::string_view::npos || marker == 0) return false;
        const std::string_view scheme = target.substr(0, marker);
        const auto scheme_char = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '-' || c == '.';
        };
        if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')) ||
            !std::all_of(scheme.begin(), scheme.end(), scheme_char)) {
            return false;
        }
        const std::string_view after = target.substr(marker + 3);
        // A query may follow the authority directly: "h:80?x=1" gives the host "h:80", port
        // included, and leaves "?x=1".
        const std::size_t authority_end = after.find_first_of("/?");
        CopyInto(request.host, after.substr(0, authority_end));
        rest = authority_end == std::string_view::npos ? std::string_view() : after.substr(authority_end);
    }
    const std::size_t question = rest.find('?');
    std::string_view raw_path = rest.substr(0, question);
    if (question != std::string_view::npos) {
        CopyInto(request.raw_query, rest.substr(question + 1));
        request.has_query = true;
    } else {
        request.raw_query.clear();
        request.has_query = false;
    }
    // Only the absolute form can get here without a path.
    if (raw_path.empty()) raw_path = "/";
    CopyInto(request.raw_path, raw_path);
    return DecodePath(raw_path, request.path);
}

}  // namespace web
