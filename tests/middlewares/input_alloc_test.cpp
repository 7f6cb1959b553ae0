// Dispatch reads the "_method" override of every POST through the merged form,
// and the accessors build it on first use; a request with no query and no form
// body must get there without allocating. This binary counts every allocation
// made through operator new.
#include <gtest/gtest.h>

#include "tests/support/alloc_counter.hpp"

#include <cstdlib>
#include <new>
#include <string>

#include "middlewares/return_struct.hpp"
#include "settings/framework.hpp"
#include "web/context.hpp"
#include "web/form.hpp"

namespace {

TEST(InputAllocations, NothingToReadAllocatesNothing) {
    web::Context ctx;
    (void)settings::Framework();  // built on first use, before any request
    for (const char* method : {"POST", "GET", "DELETE"}) {
        SCOPED_TRACE(method);
        ctx.Reset();
        ctx.request.method.assign(method);
        const std::size_t before = testsupport::ThreadAllocations();
        if (ctx.request.method != "GET") web::PrepareInput(ctx);
        web::EnsureForm(ctx);
        EXPECT_EQ(web::FindFormValues(ctx.input.form, "_method"), nullptr);
        const middlewares::BaseController controller(ctx);
        EXPECT_TRUE(controller.GetBody().empty());
        EXPECT_TRUE(controller.GetArray("ids").empty());
        web::CleanupInput(ctx);
        EXPECT_EQ(testsupport::ThreadAllocations(), before);
    }
}

}  // namespace
