// Every API answer goes through RenderOutput, so on a warmed-up pooled
// context it must reuse the context's buffers and the per-thread compressor
// instead of allocating. This binary counts every allocation made through
// operator new.
#include <gtest/gtest.h>

#include "tests/support/alloc_counter.hpp"

#include <cstdlib>
#include <new>
#include <string>

#include "middlewares/return_struct.hpp"
#include "web/compress.hpp"
#include "web/context.hpp"

namespace {

// One request as dispatch prepares it: a reset pooled context, the request's
// data map created by controller initialisation.
void prepare(web::Context& ctx, std::string_view run_mode, bool gzip_on, std::string_view accept_encoding) {
    ctx.Reset();
    ctx.request.method.assign("GET");
    if (ctx.request.headers.empty()) ctx.request.headers.emplace_back();
    ctx.request.headers[0].name.assign("Accept-Encoding");
    ctx.request.headers[0].value.assign(accept_encoding);
    ctx.request.header_count = 1;
    ctx.output.enable_gzip = gzip_on;
    ctx.output.compact_json = run_mode == "prod";
    ctx.input.data.emplace();
}

TEST(RenderOutputAllocations, NothingOnAWarmContext) {
    web::LoadCompressionSettings();
    struct Case {
        std::string_view run_mode;
        bool gzip_on;
        std::string_view accept_encoding;
    };
    const Case cases[] = {
        {"prod", false, ""}, {"dev", false, ""}, {"prod", true, "gzip"}, {"dev", true, "deflate"}, {"prod", true, "br"},
    };
    web::Context ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.run_mode) + " " + std::string(c.accept_encoding));
        middlewares::RenderStruct ret{0, 1, "success, with a message of some length", std::int64_t{42}};
        // Warm up: the body, header slots and compressor reach their sizes.
        for (int i = 0; i < 3; ++i) {
            prepare(ctx, c.run_mode, c.gzip_on, c.accept_encoding);
            middlewares::BaseController(ctx).RenderOutput(ret);
        }
        prepare(ctx, c.run_mode, c.gzip_on, c.accept_encoding);
        const std::size_t before = testsupport::ThreadAllocations();
        middlewares::BaseController(ctx).RenderOutput(ret);
        const std::size_t spent = testsupport::ThreadAllocations() - before;
        EXPECT_EQ(spent, 0u);
        EXPECT_TRUE(ctx.response.started());
        EXPECT_EQ(ctx.response.Header("Content-Encoding"), c.gzip_on && c.accept_encoding != "br"
                                                                ? c.accept_encoding
                                                                : std::string_view());
    }
}

}  // namespace
