/*
 * Runs a console sink on the write end of a pipe and compares the bytes read back with literal
 * expected lines. Each fixture test writes, closes the write end and only then reads, because a
 * read loop reaches end of file only when no writer is left. The cases cover colouring, the level
 * filter and the journal variant. The last test writes nothing and checks the errors that bad
 * settings give.
 */
#include "logging/console_sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/logging/test_util.hpp"

namespace {

// A console sink writing into a pipe; what it wrote is read back.
class ConsoleSinkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fds_[2] = {-1, -1};
};

TEST_F(ConsoleSinkTest, WrapsTheTextInTheLevelColourAfterAPlainHeader) {
    // Indexed by level, so level 3 expects "1;31".
    const std::vector<std::string> codes = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};
    logging::ConsoleSink sink(fds_[1]);
    ASSERT_TRUE(sink.Init("{}").ok());
    const auto when = logtest::Local(2024, 3, 5, 10, 9, 8, 123);
    std::string want;
    for (int level = 0; level < 8; ++level) {
        ASSERT_TRUE(sink.Write(when, "[X] text " + std::to_string(level), level).ok());
        // The header stays outside the colour codes, and the reset comes before the line end, so
        // no colour runs into the next line.
        want += "2024/03/05 10:09:08.123 \x1b[" + codes[static_cast<std::size_t>(level)] + "m[X] text " +
                std::to_string(level) + "\x1b[0m\n";
    }
    ::close(fds_[1]);
    // Keeps TearDown from closing the same descriptor number a second time.
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(out, want);
}

TEST_F(ConsoleSinkTest, FollowsItsLevelAndColourSettings) {
    logging::ConsoleSink sink(fds_[1]);
    // Level 3 is the last one kept: 3 is written and 4 is dropped, yet the dropped write still
    // reports success.
    ASSERT_TRUE(sink.Init(R"({"Level":3,"COLOR":false})").ok());
    const auto when = logtest::Local(2024, 3, 5, 10, 9, 8, 0);
    EXPECT_TRUE(sink.Write(when, "kept", 3).ok());
    EXPECT_TRUE(sink.Write(when, "dropped", 4).ok());
    ::close(fds_[1]);
    fds_[1] = -1;
    char buf[256];
    const ssize_t n = ::read(fds_[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "2024/03/05 10:09:08.000 kept\n");
}

// The journal's variant: plain by default, one line end per record even when
// the text brings its own (request records do), and its level setting holds.
TEST_F(ConsoleSinkTest, JournalVariantWritesPlainLinesWithOneLineEnd) {
    logging::ConsoleSink sink = logging::ConsoleSink::ForJournal(fds_[1]);
    ASSERT_TRUE(sink.Init(R"({"level":6})").ok());
    const auto when = logtest::Local(2024, 3, 5, 10, 9, 8, 7);
    EXPECT_TRUE(sink.Write(when, "[C] listen: taken", 2).ok());
    EXPECT_TRUE(sink.Write(when, "record\n", 6).ok());
    // A line end is added only when the text has none; extra ones are not trimmed, so the blank
    // line stays.
    EXPECT_TRUE(sink.Write(when, "two\n\n", 6).ok());
    EXPECT_TRUE(sink.Write(when, "debug", 7).ok());
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(out,
              "2024/03/05 10:09:08.007 [C] listen: taken\n"
              "2024/03/05 10:09:08.007 record\n"
              "2024/03/05 10:09:08.007 two\n\n");
}

TEST(ConsoleSink, RejectsBadSettings) {
    logging::ConsoleSink sink;
    const auto st = sink.Init(R"({"color":"yes"})");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "settings key \"color\" must be true or false, not a string");
    EXPECT_FALSE(sink.Init("{").ok());
}

}  // namespace
