/*
 * Drives the file sink through opening, writing, rotation and retention in a temporary directory,
 * mostly under a hand-moved clock. Two times matter: the time passed to Write, which can make a
 * rotation due, and the clock's time, which the sink takes as the open day when it opens or
 * reopens the file. A rotation also starts a retention walk beside the writer, so tests call
 * WaitIdle before they check deletions or captured errors, and before their locals go away.
 * Expected files are compared whole, header included.
 */
#include "logging/file_sink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/local_time.hpp"
#include "logging/logger.hpp"
#include "tests/logging/test_util.hpp"

namespace {

using logging::TimePoint;
using logtest::Exists;
using logtest::Local;
using logtest::Mode;
using logtest::ReadFile;

// A clock the test moves by hand.
class FakeClock {
public:
    // Keeps the time as a raw tick count so that it fits in an atomic: a sink may read the clock
    // on another thread while the test moves it.
    explicit FakeClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
    void Set(TimePoint when) { now_ = when.time_since_epoch().count(); }
    // The returned function holds a pointer to this object, so the FakeClock must outlive the sink
    // that uses it. The tests declare the clock first, which destroys it last.
    logging::Clock clock() {
        return [this] { return TimePoint(TimePoint::duration(now_.load())); };
    }

private:
    std::atomic<TimePoint::rep> now_;
};

// The extra text is pasted in directly after the file name, so it must bring its own leading
// comma: ,"level":2 gives {"filename":"...","level":2}. The name is escaped, the extra text is
// not.
std::string Settings(const std::string& filename, const std::string& extra = "") {
    return R"({"filename":")" + logging::JsonEscape(filename) + "\"" + extra + "}";
}

// The false keeps the midnight timer off, so a rotation happens only through Write or an explicit
// RunMidnightCheck. MidnightTimerWakesByItself passes true instead.
std::unique_ptr<logging::FileSink> MakeSink(FakeClock& clock) {
    return std::make_unique<logging::FileSink>(logging::FileSinkOptions{clock.clock(), false});
}

// Builds the header with the library's own AppendTimeHeader, so comparisons through this helper do
// not check the header's format. WritesWholeLinesUpToItsLevel does that with literal text.
std::string Line(TimePoint when, const std::string& text) {
    std::string line;
    logging::AppendTimeHeader(line, when);
    return line + text + "\n";
}

// Makes comparison independent of line order: "b\na\n" gives {"a", "b"}. A last line without a
// line end still counts.
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Local times around one midnight: the usual open time, the last millisecond of that day, and one
// second into the next day.
const TimePoint kOpen = Local(2024, 3, 5, 10, 0, 0);
const TimePoint kSameDay = Local(2024, 3, 5, 23, 59, 59, 999);
const TimePoint kNextDay = Local(2024, 3, 6, 0, 0, 1);

TEST(FileSink, RejectsBadSettingsAndMissingDirectories) {
    logtest::TempDir dir;
    struct Case {
        std::string settings;
        std::string error;
    };
    // The missing directory already fails in Init because the file is opened there, not at the
    // first write. "0689" fails because 8 and 9 are not octal digits. The last case shows that the
    // error names the key in lower case, however the settings spell it.
    const std::vector<Case> cases = {
        {"{", "invalid settings JSON: unexpected end of input"},
        {"{}", "jsonconfig must have filename"},
        {R"({"filename":""})", "jsonconfig must have filename"},
        {Settings(dir / "missing/app.log"), "open " + (dir / "missing/app.log") + ": No such file or directory"},
        {Settings(dir / "app.log", R"(,"perm":"0689")"), "invalid octal permission \"0689\""},
        {Settings(dir / "app.log", R"(,"MaxDays":"10")"), "settings key \"maxdays\" must be an integer, not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        FakeClock clock(kOpen);
        auto sink = MakeSink(clock);
        const auto st = sink->Init(c.settings);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text, c.error);
    }
}

TEST(FileSink, SplitsTheFileNameIntoNameAndExtension) {
    logtest::TempDir dir;
    // The dot in this directory's name must not be taken for the start of an extension: "a.d/app"
    // keeps its whole path as the name and gets the default ".log".
    std::filesystem::create_directory(dir / "a.d");
    const std::vector<std::vector<std::string>> cases = {
        {dir / "app.log", dir / "app", ".log"},
        {dir / ".log", dir / "", ".log"},
        {dir / "app", dir / "app", ".log"},
        {dir / "a.d/app", dir / "a.d/app", ".log"},
        {dir / "app.x.txt", dir / "app.x", ".txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        FakeClock clock(kOpen);
        auto sink = MakeSink(clock);
        ASSERT_TRUE(sink->Init(Settings(c[0])).ok());
        EXPECT_EQ(sink->name_without_ext(), c[1]);
        EXPECT_EQ(sink->extension(), c[2]);
    }
}

TEST(FileSink, WritesWholeLinesUpToItsLevel) {
    logtest::TempDir dir;
    FakeClock clock(kOpen);
    auto sink = MakeSink(clock);
    ASSERT_TRUE(sink->Init(Settings(dir / "app.log", R"(,"level":2,"daily":true,"maxdays":10)")).ok());
    const TimePoint when = Local(2024, 3, 5, 10, 9, 8, 123);
    EXPECT_TRUE(sink->Write(when, "[C] [dispatch.cpp:88] the request url is  /v1/x", 2).ok());
    EXPECT_TRUE(sink->Write(when, "[E] not for the file", 3).ok());
    // Text holding a line break is written as it is under a single header, so one record can span
    // two lines of the file.
    EXPECT_TRUE(sink->Write(when, "[HTTP] first\nsecond", 0).ok());
    EXPECT_EQ(ReadFile(dir / "app.log"),
              "2024/03/05 10:09:08.123 [C] [dispatch.cpp:88] the request url is  /v1/x\n"
              "2024/03/05 10:09:08.123 [HTTP] first\nsecond\n");
}

TEST(FileSink, PermissionsIgnoreTheCreationMask) {
    logtest::TempDir dir;
    // With this mask a plain create with mode 0660 would end up as 0600, so the checks below pass
    // only if the sink sets the mode itself. The mask belongs to the whole process, hence the
    // restore at the end.
    const mode_t saved = ::umask(077);
    {
        FakeClock clock(kOpen);
        auto sink = MakeSink(clock);
        ASSERT_TRUE(sink->Init(Settings(dir / "app.log")).ok());
        EXPECT_EQ(Mode(dir / "app.log"), 0660u);
        // Only the line's time has moved to the next day, which is enough to rotate. The renamed
        // file takes the rotated mode, and the new one gets the open mode again.
        ASSERT_TRUE(sink->Write(kNextDay, "x", 0).ok());
        EXPECT_EQ(Mode(dir / "app.2024-03-05.log"), 0440u);
        EXPECT_EQ(Mode(dir / "app.log"), 0660u);

        auto custom = MakeSink(clock);
        ASSERT_TRUE(custom->Init(Settings(dir / "own.log", R"(,"perm":"0604","rotateperm":"0400")")).ok());
        EXPECT_EQ(Mode(dir / "own.log"), 0604u);
        // This sink is rotated by the midnight check instead, which goes by the clock, so the
        // clock has to move first.
        clock.Set(Local(2024, 3, 6, 0, 0, 1));
        custom->RunMidnightCheck();
        EXPECT_EQ(Mode(dir / "own.2024-03-05.log"), 0400u);
        EXPECT_EQ(Mode(dir / "own.log"), 0604u);
        sink->WaitIdle();
        custom->WaitIdle();
    }
    ::umask(saved);
}

TEST(FileSink, RotatesByDayToTheOpenDate) {
    logtest::TempDir dir;
    // After a restart on a later day lines are appended to the existing file.
    logtest::WriteFile(dir / "app.log", "older line\n");
    FakeClock clock(kOpen);
    auto sink = MakeSink(clock);
    ASSERT_TRUE(sink->Init(Settings(dir / "app.log", R"(,"level":2,"maxdays":10)")).ok());
    // One millisecond before midnight is still the open day, so nothing rotates yet.
    ASSERT_TRUE(sink->Write(kSameDay, "[C] a", 2).ok());
    EXPECT_FALSE(Exists(dir / "app.2024-03-05.log"));
    // Moved before the write, so that the file reopened during the rotation counts as opened on
    // the 6th.
    clock.Set(kNextDay);
    ASSERT_TRUE(sink->Write(kNextDay, "[C] b", 2).ok());
    // The old file is named after the day it was opened, not after the day of the line that set
    // off the rotation.
    EXPECT_EQ(ReadFile(dir / "app.2024-03-05.log"), "older line\n" + Line(kSameDay, "[C] a"));
    EXPECT_EQ(ReadFile(dir / "app.log"), Line(kNextDay, "[C] b"));
    sink->WaitIdle();
}

TEST(FileSink, TakesNumberedNamesWhenTheDatedNameExists) {
    logtest::TempDir dir;
    logtest::WriteFile(dir / "app.2024-03-05.log", "taken\n");
    FakeClock clock(kOpen);  // stays on the 5th, so every reopen has the same open date
    auto sink = MakeSink(clock);
    ASSERT_TRUE(sink->Init(Settings(dir / "app.log")).ok());
    ASSERT_TRUE(sink->Write(kSameDay, "one", 0).ok());
    // The plain dated name is taken, so "one" moves to number 001. The clock still says the 5th,
    // so the next line of the 6th rotates again and moves "two" to 002.
    ASSERT_TRUE(sink->Write(kNextDay, "two", 0).ok());
    EXPECT_EQ(ReadFile(dir / "app.2024-03-05.001.log"), Line(kSameDay, "one"));
    ASSERT_TRUE(sink->Write(kNextDay, "three", 0).ok());
    EXPECT_EQ(ReadFile(dir / "app.2024-03-05.002.log"), Line(kNextDay, "two"));
    EXPECT_EQ(ReadFile(dir / "app.2024-03-05.log"), "taken\n");

    // Numbers 001 and 002 exist from the rotations above; filling 003 to 999 leaves no free name.
    for (int n = 3; n <= 999; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "app.2024-03-05.%03d.log", n);
        logtest::WriteFile(dir / name, "");
    }
    base::Status st;
    const std::string err = logtest::CaptureStderr([&] { st = sink->Write(kNextDay, "four", 0); });
    // Failing to rotate does not lose the line: the problem goes to stderr, Write succeeds, and
    // "four" lands behind "three" in the same file.
    EXPECT_TRUE(st.ok());
    const std::string path = dir / "app.log";
    EXPECT_EQ(err, "FileLogWriter(\"" + path + "\"): Rotate: Cannot find free log number to rename " + path + "\n");
    EXPECT_EQ(ReadFile(path), Line(kNextDay, "three") + Line(kNextDay, "four"));
    sink->WaitIdle();
}

TEST(FileSink, RotatesByLinesAndSizeWithTheDateOfTheLine) {
    logtest::TempDir dir;
    logtest::WriteFile(dir / "lines.log", "1\n2\n3\n");
    FakeClock clock(kOpen);
    auto lines = MakeSink(clock);
    // The three lines already in the file count towards the limit, so one more write reaches 4.
    ASSERT_TRUE(lines->Init(Settings(dir / "lines.log", R"(,"maxlines":4,"daily":false)")).ok());
    const TimePoint later = Local(2024, 3, 9, 12, 0, 0);
    ASSERT_TRUE(lines->Write(later, "fourth", 0).ok());
    // The limit is checked before a line is written, so the line that reaches it stays in the old
    // file and the next one rotates.
    EXPECT_FALSE(Exists(dir / "lines.2024-03-09.001.log"));
    ASSERT_TRUE(lines->Write(later, "fifth", 0).ok());
    // With daily rotation off the name takes the line's date, the 9th, not the open date, the 5th,
    // and numbering starts at 001 although the plain dated name is free.
    EXPECT_EQ(ReadFile(dir / "lines.2024-03-09.001.log"), "1\n2\n3\n" + Line(later, "fourth"));
    EXPECT_EQ(ReadFile(dir / "lines.log"), Line(later, "fifth"));

    auto size = MakeSink(clock);
    ASSERT_TRUE(size->Init(Settings(dir / "size.log", R"(,"maxsize":30,"daily":false)")).ok());
    // The file was empty, below 30 bytes, before this write, so the line goes in whole and the
    // size may pass the limit.
    ASSERT_TRUE(size->Write(later, "0123456", 0).ok());  // 24 + 7 + 1 = 32 bytes
    EXPECT_FALSE(Exists(dir / "size.2024-03-09.001.log"));
    ASSERT_TRUE(size->Write(later, "next", 0).ok());
    EXPECT_EQ(ReadFile(dir / "size.2024-03-09.001.log"), Line(later, "0123456"));
    lines->WaitIdle();
    size->WaitIdle();
}

TEST(FileSink, MidnightCheckRotatesAnIdleFileOnce) {
    logtest::TempDir dir;
    FakeClock clock(kOpen);
    auto sink = MakeSink(clock);
    ASSERT_TRUE(sink->Init(Settings(dir / "app.log")).ok());
    sink->RunMidnightCheck();  // same day: nothing due
    EXPECT_FALSE(Exists(dir / "app.2024-03-05.log"));
    // A hundred nanoseconds past midnight is already the next day.
    clock.Set(Local(2024, 3, 6, 0, 0, 0) + std::chrono::nanoseconds(100));
    sink->RunMidnightCheck();
    // An empty file is rotated too; the check does not need anything to have been written.
    EXPECT_EQ(ReadFile(dir / "app.2024-03-05.log"), "");
    EXPECT_EQ(Mode(dir / "app.2024-03-05.log"), 0440u);
    EXPECT_EQ(ReadFile(dir / "app.log"), "");
    sink->RunMidnightCheck();  // the reopen moved the open day along
    EXPECT_FALSE(Exists(dir / "app.2024-03-06.log"));
    EXPECT_FALSE(Exists(dir / "app.2024-03-05.001.log"));
    sink->WaitIdle();
}

TEST(FileSink, MidnightTimerWakesByItself) {
    logtest::TempDir dir;
    // The first reading (the open) is long past midnight of a day in 2020, so
    // the timer is due at once; every later reading is the next day.
    std::atomic<int> calls{0};
    const TimePoint open = Local(2020, 1, 1, 10, 0, 0);
    const TimePoint after = Local(2020, 1, 2, 0, 0, 1);
    // The function refers to locals of this test, so they are declared before the sink and outlive
    // it. The counter is atomic because the timer reads the clock from its own thread.
    logging::FileSink sink(logging::FileSinkOptions{[&] { return calls++ == 0 ? open : after; }, true});
    ASSERT_TRUE(sink.Init(Settings(dir / "app.log")).ok());
    // Polls for at most 3000 times 10 ms, about 30 seconds, and stops as soon as the rotated file
    // appears.
    for (int k = 0; k < 3000 && !Exists(dir / "app.2020-01-01.log"); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(Exists(dir / "app.2020-01-01.log"));
    sink.WaitIdle();
}

TEST(FileSink, RetentionDeletesOldMatchingFilesOnlyAfterARotation) {
    logtest::TempDir dir;
    const std::string logs = dir / "logs";
    std::filesystem::create_directories(logs + "/sub/deeper");
    // A directory whose name fits the pattern; it is made old below and must survive, since only
    // files are pruned.
    std::filesystem::create_directories(logs + "/app.dir.log");
    const TimePoint now = kNextDay;
    const TimePoint old = Local(2024, 2, 1, 12, 0, 0);
    const auto ten_days = std::chrono::hours(24 * 10);
    struct File {
        std::string name;
        TimePoint mtime;
        bool survives;
    };
    // A file goes when its name starts with "app", ends in ".log" and its modification time is
    // more than ten days back, at any depth below the log directory. Counted from 2024-03-06
    // 00:00:01 the limit is 2024-02-25 00:00:01: a file of exactly that age stays, one a second
    // older goes. The date within the name plays no part.
    const std::vector<File> files = {
        {"app.2024-02-01.log", old, false},
        {"sub/app.2024-02-02.log", old, false},
        {"sub/deeper/app-x.log", old, false},
        {"other.2024-02-01.log", old, true},
        {"app.2024-02-01.txt", old, true},
        {"app.2024-02-27.log", Local(2024, 2, 27, 0, 0, 0), true},
        {"app.edge.log", now - ten_days, true},
        {"app.past-edge.log", now - ten_days - std::chrono::seconds(1), false},
    };
    for (const File& f : files) {
        logtest::WriteFile(logs + "/" + f.name, "x\n");
        logtest::SetModificationTime(logs + "/" + f.name, f.mtime);
    }
    logtest::SetModificationTime(logs + "/app.dir.log", old);

    FakeClock clock(kOpen);
    auto sink = MakeSink(clock);
    ASSERT_TRUE(sink->Init(Settings(logs + "/app.log", R"(,"maxdays":10)")).ok());
    // Waits first, so that a deletion wrongly started by Init would have finished and be seen by
    // the check below.
    sink->WaitIdle();
    for (const File& f : files) EXPECT_TRUE(Exists(logs + "/" + f.name)) << f.name << " deleted at start-up";

    clock.Set(now);
    ASSERT_TRUE(sink->Write(now, "rotate", 0).ok());
    sink->WaitIdle();
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(Exists(logs + "/" + f.name), f.survives);
    }
    EXPECT_TRUE(Exists(logs + "/app.dir.log"));
    EXPECT_TRUE(Exists(logs + "/app.2024-03-05.log"));
    EXPECT_TRUE(Exists(logs + "/app.log"));
}

TEST(FileSink, RetentionNeverDeletesTheFileBeingWritten) {
    logtest::TempDir dir;
    FakeClock clock(Local(2100, 1, 1, 10, 0, 0));  // every real file is old by then
    auto sink = MakeSink(clock);
    // With maxdays 0 and a clock in 2100, both the rotated file and the current one are past the
    // limit. Only the rotated one may go.
    ASSERT_TRUE(sink->Init(Settings(dir / "app.log", R"(,"maxdays":0)")).ok());
    clock.Set(Local(2100, 1, 2, 0, 0, 1));
    ASSERT_TRUE(sink->Write(Local(2100, 1, 2, 0, 0, 1), "kept", 0).ok());
    sink->WaitIdle();
    EXPECT_FALSE(Exists(dir / "app.2100-01-01.log"));
    EXPECT_EQ(ReadFile(dir / "app.log"), Line(Local(2100, 1, 2, 0, 0, 1), "kept"));
}

TEST(FileSink, EmptyAppNameRotatesToDotDateAndPrunesByDirectoryName) {
    logtest::TempDir dir;
    const std::string appname;
    const std::string base = dir / "repo/";
    std::filesystem::create_directories(base + "logs");
    // An empty name leaves a doubled slash and a file called just ".log". The sink keeps the path
    // as given, so the expected name below has the doubled slash as well.
    const std::string path = base + appname + "/logs/" + appname + ".log";  // ".../repo//logs/.log"
    const TimePoint old = Local(2024, 1, 1, 12, 0, 0);
    logtest::WriteFile(base + "logs/.2024-01-01.log", "");
    logtest::SetModificationTime(base + "logs/.2024-01-01.log", old);
    logtest::WriteFile(base + "logs/logs-old.log", "");
    logtest::SetModificationTime(base + "logs/logs-old.log", old);

    FakeClock clock(kOpen);
    auto sink = MakeSink(clock);
    ASSERT_TRUE(sink->Init(Settings(path, R"(,"maxdays":10)")).ok());
    EXPECT_EQ(sink->name_without_ext(), base + "/logs/");
    clock.Set(kNextDay);
    ASSERT_TRUE(sink->Write(kNextDay, "x", 0).ok());
    sink->WaitIdle();
    // The name part ends in a slash, so pruning matches on the last directory name, "logs". Hence
    // logs-old.log is deleted, while the equally old .2024-01-01.log does not match and stays.
    EXPECT_TRUE(Exists(base + "logs/.2024-03-05.log"));
    EXPECT_TRUE(Exists(base + "logs/.2024-01-01.log"));
    EXPECT_FALSE(Exists(base + "logs/logs-old.log"));
}

TEST(FileSink, RotationFailuresAreReportedAndRetried) {
    logtest::TempDir dir;
    const std::string logs = dir / "logs";
    std::filesystem::create_directory(logs);
    const std::string path = logs + "/app.log";
    FakeClock clock(kOpen);
    auto sink = MakeSink(clock);
    ASSERT_TRUE(sink->Init(Settings(path)).ok());

    // The directory moves away: nothing to rename and no way to reopen; the
    // line still goes to the file that stays open.
    std::filesystem::rename(logs, dir / "moved");
    base::Status st;
    std::string err = logtest::CaptureStderr([&] {
        st = sink->Write(kNextDay, "into the moved file", 0);
        // Inside the capture, because the retention walk prints its own error from beside the
        // writer.
        sink->WaitIdle();
    });
    EXPECT_TRUE(st.ok());
    // The retention walk runs beside the writer, so the two lines come in either order.
    EXPECT_EQ(SortedLines(err),
              SortedLines("FileLogWriter(\"" + path + "\"): Rotate StartLogger: open " + path +
                          ": No such file or directory\n"
                          "Unable to delete old log '" + logs + "', error: open " + logs + ": No such file or directory\n"));
    EXPECT_EQ(ReadFile(dir / "moved/app.log"), Line(kNextDay, "into the moved file"));

    // Once the directory is back, the next write starts a new file.
    std::filesystem::create_directory(logs);
    // The clock never left the 5th, so a line of the 6th is still due for rotation and the sink
    // tries again.
    err = logtest::CaptureStderr([&] {
        st = sink->Write(kNextDay, "new file", 0);
        sink->WaitIdle();
    });
    EXPECT_TRUE(st.ok());
    // The rename still finds no file at the path and reports that, but the reopen now works, so
    // the line goes to a new file.
    EXPECT_EQ(err, "FileLogWriter(\"" + path + "\"): Rotate: lstat " + path + ": No such file or directory\n");
    EXPECT_EQ(ReadFile(path), Line(kNextDay, "new file"));
    sink->WaitIdle();
}

}  // namespace
