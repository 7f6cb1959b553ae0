// The process figures: /proc/<pid>/stat lines parsed by the kernel's field
// positions whatever the command name holds, and this test process's own
// figures read live.
#include "admin/process_figures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// Fields after the name: state, ppid ... utime 250, stime 50 ... vsize 104857600, rss 2560, then more.
constexpr std::string_view kRest =
    " S 1 1234 1234 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 3 0 12345 104857600 2560 18446744073709551615 1 1 0 0 0\n";

struct Case {
    std::string_view name;
    std::string line;
    std::optional<admin::StatFigures> figures;  // nullopt: no figures
};

TEST(ParseProcStat, TakesTheFieldsAfterTheLastParenthesis) {
    const admin::StatFigures expected{3.0, 104857600, 10485760};
    const Case cases[] = {
        {"plain name", "1234 (quorvane)" + std::string(kRest), expected},
        {"name with spaces and parentheses", "1234 (a) b (c d))" + std::string(kRest), expected},
        {"no trailing fields past rss", "1234 (quorvane)" + std::string(kRest.substr(0, kRest.find(" 1844"))), expected},
        {"cut before rss", "1234 (quorvane)" + std::string(kRest.substr(0, kRest.find(" 2560"))), std::nullopt},
        {"rss not a number", "1234 (quorvane) S 1 1234 1234 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 3 0 12345 104857600 -1",
         std::nullopt},
        {"no name", "1234 quorvane" + std::string(kRest), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = admin::ParseProcStat(c.line, 100, 4096);
        ASSERT_EQ(parsed.has_value(), c.figures.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->cpu_seconds, c.figures->cpu_seconds);
        EXPECT_EQ(parsed->virtual_bytes, c.figures->virtual_bytes);
        EXPECT_EQ(parsed->resident_bytes, c.figures->resident_bytes);
    }
}

TEST(ReadProcessFigures, DescribesThisProcess) {
    const admin::ProcessFigures before = admin::ReadProcessFigures();
    ASSERT_TRUE(before.cpu_seconds && before.virtual_bytes && before.resident_bytes && before.open_fds && before.max_fds);
    EXPECT_GE(*before.cpu_seconds, 0);
    EXPECT_GT(*before.resident_bytes, 0u);
    EXPECT_GE(*before.virtual_bytes, *before.resident_bytes);
    EXPECT_GE(*before.open_fds, 3u);  // standard input, output and error
    EXPECT_LE(*before.open_fds, *before.max_fds);

    // One more descriptor open is one more counted, the listing's own not among them.
    const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(extra, 0);
    const admin::ProcessFigures after = admin::ReadProcessFigures();
    ::close(extra);
    ASSERT_TRUE(after.open_fds);
    EXPECT_EQ(*after.open_fds, *before.open_fds + 1);
}

}  // namespace
