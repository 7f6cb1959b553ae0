// A test-only server: the web layer with one route, "/probe" for every
// method, whose action answers what one request input accessor returns. The
// request names the accessor in X-Probe-Op and its key in X-Probe-Key; the
// answer is 200 with the result as the whole body (lists as ["a","b"]).
// "TempFiles" answers how many temporary files the request holds.
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "middlewares/return_struct.hpp"
#include "tests/support/input_cases.hpp"
#include "web/app.hpp"
#include "web/controller.hpp"
#include "web/router.hpp"

namespace {

class ProbeController : public web::Controller {
public:
    static constexpr std::string_view kTypeName = "ProbeController";

    boost::asio::awaitable<void> Probe() {
        const middlewares::BaseController input(*this);
        const std::string op = input.GetHeader("X-Probe-Op");
        const std::string key = input.GetHeader("X-Probe-Key");
        std::string result;
        if (op == "GetQuery") {
            result = input.GetQuery(key);
        } else if (op == "GetForm") {
            result = input.GetForm(key);
        } else if (op == "GetHeader") {
            result = input.GetHeader(key);
        } else if (op == "GetCookie") {
            result = input.GetCookie(key);
        } else if (op == "GetBody") {
            result = input.GetBody();
        } else if (op == "GetPath") {
            result = input.GetPath(key);
        } else if (op == "GetArray") {
            result = inputtest::RenderList(input.GetArray(key));
        } else if (op == "TempFiles") {
            result = std::to_string(ctx().input.temp_files.size());
        } else {
            ctx().response.WriteStatus(400);
            co_return;
        }
        ctx().response.SetHeader("Content-Type", "application/octet-stream");
        ctx().response.WriteStatus(200);
        ctx().response.Write(result);
        co_return;
    }

    web::Action FindAction(std::string_view name) const override {
        if (name == "Probe") return static_cast<web::Action>(&ProbeController::Probe);
        return nullptr;
    }
};

}  // namespace

int main() {
    web::Init();
    static const auto* prototype = new ProbeController();  // copied for every request; never freed
    const base::Status added = web::Routes().Add("/probe", web::MakeControllerInfo(*prototype), "*:Probe");
    if (!added.ok()) {
        std::fprintf(stderr, "%s\n", added.error().text.c_str());
        return 1;
    }
    return web::Run();
}
