// The request input accessors: thin reads over one request's context (query
// and form values, headers, cookies, the copied body, path parameters and
// lists). The merged form is built on first use (dispatch builds it already
// for requests it prepares) and reused by every later accessor. An
// InputAccessors refers to one request's context and is used on that
// request's task only; BaseController derives from it, so actions call the
// accessors as their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"

namespace middlewares {

class InputAccessors {
public:
    explicit InputAccessors(web::Context& ctx) : ctx_(&ctx) {}

    // The first value of `key` in the merged form (query and body); "" when absent.
    std::string GetQuery(std::string_view key) const;
    std::string GetForm(std::string_view key) const;  // the same as GetQuery
    // The first value of the request header, name matched without regard to case.
    std::string GetHeader(std::string_view key) const;
    // The value of the first valid cookie named `key` (any name when `key` is empty).
    std::string GetCookie(std::string_view key) const;
    // The copied request body; empty unless the body copy is switched on.
    const std::string& GetBody() const;
    // The route's ":key" parameter, else a ":key" form value.
    std::string GetPath(std::string_view key) const;
    // A list from the form entries named "key[...]": "key[N]" at position N
    // (gaps read as ""; an N far beyond the number of values is ignored), then
    // the entries without a usable index, such as "key[]", in form order.
    std::vector<std::string> GetArray(std::string_view key) const;

    web::Context& ctx() const { return *ctx_; }

private:
    web::Context* ctx_;
};

}  // namespace middlewares
