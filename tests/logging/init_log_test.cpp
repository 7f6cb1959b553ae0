// The start-up sequence on the process-wide logger: a file sink, the console
// removed outside "dev", file and line on, asynchronous mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "tests/logging/test_util.hpp"

namespace {

void initLog(const std::string& path, const std::string& runmode) {
    (void)logging::AddSink("file", R"({"filename":")" + logging::JsonEscape(path) +
                                       R"(","level":2,"daily":true,"maxdays":10})");
    if (runmode != "dev") (void)logging::RemoveSink("console");
    logging::SetFileLine(true, 4);
    logging::SetAsync();
}

TEST(InitLog, MissingDirectoryLeavesOneLineAndLoggingGoesOn) {
    logtest::TempDir dir;
    const std::string path = dir / "repo/app/logs/app.log";
    std::string out;
    const std::string err = logtest::CaptureStderr([&] {
        out = logtest::CaptureStdout([&] {
            initLog(path, "prod");
            logging::Critical("still %s", "running");
            logging::WriteLine("HTTP", "accept failed\n");
            logging::Flush();
        });
    });
    EXPECT_EQ(err, "logging.AddSink: open " + path + ": No such file or directory\n");
    EXPECT_EQ(out, "");  // the console went with the first add, so nothing is written
    EXPECT_TRUE(logging::Log().SinkNames().empty());

    // A later configuration (as a reload would) brings the file back.
    std::filesystem::create_directories(dir / "repo/app/logs");
    ASSERT_TRUE(logging::AddSink("file", R"({"filename":")" + logging::JsonEscape(path) + R"(","level":2})").ok());
    logging::Critical("the request url is ", "/v1/x"); const int line = __LINE__;
    logging::Debug("not in the file");
    logging::WriteLine("http", "tls handshake error\n"); const int line2 = __LINE__;
    logging::Flush();
    // Each line: the 24-character time header, then the text.
    std::vector<std::string> texts;
    const std::string content = logtest::ReadFile(path);
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t end = content.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        ASSERT_GE(end - at, 24u);
        texts.push_back(content.substr(at + 24, end - at - 24));
        at = end + 1;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "[C] [init_log_test.cpp:" + std::to_string(line) + "] the request url is  /v1/x",
                         "[init_log_test.cpp:" + std::to_string(line2) + "] [HTTP] tls handshake error"}));
}

}  // namespace
