// What the running service writes: coloured console lines only in run mode
// dev, levels 0 to 2 only in the log file under /data/repo/<appname>/logs, and
// one standard-error line when that directory is missing.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using testsupport::HttpGet;
using testsupport::ReadFile;
using testsupport::Service;
using testsupport::WaitFor;

// A log directory of its own under /data/repo, removed afterwards.
class LogDir {
public:
    // The process id keeps the names of parallel runs apart and the tag keeps the tests of one run
    // apart: tag "dev" in process 4321 gives qlogtest-dev-4321.
    explicit LogDir(const std::string& tag) : appname_("qlogtest-" + tag + "-" + std::to_string(::getpid())) {
        std::error_code ec;
        // With an error_code the call reports a failure instead of throwing, so a machine where
        // /data/repo can't be written leaves usable_ false and the test skips.
        std::filesystem::create_directories(root() / "logs", ec);
        usable_ = !ec;
    }
    ~LogDir() {
        std::error_code ec;
        // An exception leaving a destructor would end the test program, hence the error_code here
        // too. Tests declare the LogDir before their Service, so the service is gone before its
        // directory is removed.
        std::filesystem::remove_all(root(), ec);
    }
    bool usable() const { return usable_; }
    const std::string& appname() const { return appname_; }
    std::filesystem::path root() const { return std::filesystem::path("/data/repo") / appname_; }
    std::filesystem::path file() const { return root() / "logs" / (appname_ + ".log"); }

private:
    std::string appname_;
    bool usable_ = false;
};

// No listening address is set here. The test that needs a particular port puts its own httpaddr
// and httpport lines in front of this text.
std::string conf(const std::string& appname, const std::string& runmode) {
    return "appname = " + appname + "\nrunmode = " + runmode + "\nredisAddress = 127.0.0.1:1\nredisDb = 0\n";
}

TEST(ServiceLog, DevShowsTheStartLineAndRequestRecordsInColour) {
    LogDir dir("dev");
    if (!dir.usable()) GTEST_SKIP() << "/data/repo is not writable here";
    Service service(conf(dir.appname(), "dev"));
    ASSERT_TRUE(HttpGet(service.port(), "/nothing?x=1"));
    const std::string start = "http server Running on http://127.0.0.1:" + std::to_string(service.port());
    // The record may reach the console after the client has its answer, so the test waits for the
    // request's path before taking the one snapshot that both patterns are matched against.
    ASSERT_TRUE(WaitFor([&] { return service.Stdout().find("/nothing?x=1") != std::string::npos; }))
        << service.Stdout();
    const std::string out = service.Stdout();

    // The start text becomes a pattern by putting a backslash before each dot, colon and slash, so
    // "127.0" turns into "127\.0". The time stands before the colour code, outside the coloured
    // part.
    const std::regex start_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \x1b\[1;34m\[I\] \[[^\]:]+:\d+\] )" +
                                std::regex_replace(start, std::regex(R"([.:/])"), R"(\$&)") + R"(\x1b\[0m\n)");
    EXPECT_TRUE(std::regex_search(out, start_line)) << out;
    // The record ends in a newline of its own, so the colour reset comes on the next line,
    // followed by the console line's newline. The source place is matched loosely, so that moved
    // code does not break the test.
    const std::regex record(
        R"(\x1b\[1;44m\[D\] \[[^\]:]+:\d+\] 127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d\] )"
        R"("GET /nothing\?x=1 HTTP/1\.1 404 0" \d+\.\d{6}  \n\x1b\[0m\n)");
    EXPECT_TRUE(std::regex_search(out, record)) << out;

    // Informational and debug lines never reach the file.
    const std::string file = ReadFile(dir.file());
    EXPECT_EQ(file.find("[I]"), std::string::npos) << file;
    EXPECT_EQ(file.find("[D]"), std::string::npos) << file;
}

TEST(ServiceLog, ProdWritesNothingToStandardOutput) {
    LogDir dir("prod");
    if (!dir.usable()) GTEST_SKIP() << "/data/repo is not writable here";
    Service service(conf(dir.appname(), "prod"));
    for (const char* path : {"/nothing", "/v1/second"}) ASSERT_TRUE(HttpGet(service.port(), path));
    // Stopping the service before reading its output includes whatever it writes while shutting
    // down.
    service.process().Signal(SIGTERM);
    ASSERT_EQ(service.process().WaitExit(), 0);
    EXPECT_EQ(service.Stdout(), "");
    EXPECT_EQ(service.Stderr(), "");
}

TEST(ServiceLog, TheLogFileGetsTheCriticalFailureLineButNoInformationalLine) {
    LogDir dir("file");
    if (!dir.usable()) GTEST_SKIP() << "/data/repo is not writable here";
    Service first(conf(dir.appname(), "dev"));
    // A second instance on the same port fails to listen: its start line is
    // informational (console only), its failure line critical (file too).
    Service::Options options;
    // The port is known only once the first instance runs. Both instances share an appname and
    // therefore one log file.
    options.conf = "httpaddr = 127.0.0.1\nhttpport = " + std::to_string(first.port()) + "\n" +
                   conf(dir.appname(), "dev");
    options.add_listen = false;
    // This instance is expected to exit with status 1 instead of listening, so there is no open
    // port to wait for.
    options.wait_listening = false;
    Service second(options);
    ASSERT_EQ(second.process().WaitExit(), 1);

    const std::string file = ReadFile(dir.file());
    // In the file the level tag follows the time directly, without the colour code of a console
    // line.
    const std::regex failure(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \[C\] \[[^\]:]+:\d+\] listen:  .*127\.0\.0\.1:)" +
                                 std::to_string(first.port()) + R"(.*\n$)");
    EXPECT_TRUE(std::regex_search(file, failure)) << file;
    EXPECT_EQ(file.find("Running on"), std::string::npos) << file;
    // The mask drops the special bits and the rest must be exactly 0660. Creating the file with
    // that mode under a umask of 022 would give 0640 and fail here.
    EXPECT_EQ(std::filesystem::status(dir.file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::group_write);
}

TEST(ServiceLog, ClosedStandardOutputAtStartKeepsConsoleLinesOutOfTheLogFile) {
    LogDir dir("closed");
    if (!dir.usable()) GTEST_SKIP() << "/data/repo is not writable here";
    Service::Options options;
    options.conf = conf(dir.appname(), "dev");
    // A newly opened file gets the lowest free descriptor. With standard output closed, the log
    // file could become descriptor 1 and receive every console line.
    options.close_output = true;
    Service service(options);
    const auto answer = HttpGet(service.port(), "/nothing");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "");
    service.process().Signal(SIGTERM);
    ASSERT_EQ(service.process().WaitExit(), 0);

    // The start line and the request record belong to the console alone.
    const std::string file = ReadFile(dir.file());
    EXPECT_EQ(file.find("Running on"), std::string::npos) << file;
    EXPECT_EQ(file.find("/nothing"), std::string::npos) << file;
}

TEST(ServiceLog, MissingLogDirectoryGivesOneErrorLineAndServesOn) {
    // No LogDir is used, because the directory has to be absent. The process id makes a leftover
    // of the same name unlikely.
    const std::string appname = "qlogtest-missing-" + std::to_string(::getpid());
    Service service(conf(appname, "prod"));
    const auto answer = HttpGet(service.port(), "/nothing");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    const std::string err = service.Stderr();
    const std::string path = "/data/repo/" + appname + "/logs/" + appname + ".log";
    // Comparing the whole text, not searching in it, also catches an error line that is repeated
    // for the request.
    EXPECT_EQ(err, "logging.AddSink: open " + path + ": No such file or directory\n");
    // The service must not create the missing directory by itself, which also leaves nothing to
    // remove.
    EXPECT_FALSE(std::filesystem::exists("/data/repo/" + appname));
}

}  // namespace
