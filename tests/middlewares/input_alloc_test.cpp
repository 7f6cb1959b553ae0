// Dispatch reads the "_method" override of every POST through the merged form,
// and the accessors build it on first use; a request with no query and no form
// body must get there without allocating. This binary counts every allocation
// made through operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "middlewares/return_struct.hpp"
#include "settings/framework.hpp"
#include "web/context.hpp"
#include "web/form.hpp"

namespace {
std::size_t g_allocs = 0;
}  // namespace

void* operator new(std::size_t n) {
    ++g_allocs;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc{};
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(InputAllocations, NothingToReadAllocatesNothing) {
    web::Context ctx;
    (void)settings::Framework();  // built on first use, before any request
    for (const char* method : {"POST", "GET", "DELETE"}) {
        SCOPED_TRACE(method);
        ctx.Reset();
        ctx.request.method.assign(method);
        const std::size_t before = g_allocs;
        if (ctx.request.method != "GET") web::PrepareInput(ctx);
        web::EnsureForm(ctx);
        EXPECT_EQ(web::FindFormValues(ctx.input.form, "_method"), nullptr);
        const middlewares::BaseController controller(ctx);
        EXPECT_TRUE(controller.GetBody().empty());
        EXPECT_TRUE(controller.GetArray("ids").empty());
        web::CleanupInput(ctx);
        EXPECT_EQ(g_allocs, before);
    }
}

}  // namespace
