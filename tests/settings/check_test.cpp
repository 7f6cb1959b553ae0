// The configuration check: for each broken configuration, the exact report,
// file and line included; a sound one gives none.
#include "settings/check.hpp"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "settings/testing.hpp"
#include "tests/settings/config_files.hpp"

namespace {

// Every file the case needs; the check reads "app.conf". "{d}" in a file or
// in the report stands for the temporary folder.
struct Case {
    // Goes into the failure trace, which is how a reader tells cases apart: they share a single
    // assertion.
    const char* name;
    // Maps a file's name to its content, both relative to the case's own folder. Files other than
    // "app.conf" matter only when an include line leads to them, so the order of writing is free.
    // An empty map writes nothing, which is how the missing-file case is set up.
    std::map<std::string, std::string> files;
    // The formatted findings in the order the check must give them, since whole vectors are
    // compared. An empty list means the configuration must pass without even a warning.
    std::vector<std::string> report;
};

// Takes the text by value because it is edited in place; the caller's table entry stays as it was.
std::string fill(std::string text, const std::string& dir) {
    // The search resumes behind the inserted path, not at its start, so a folder name that itself
    // held "{d}" could not make the loop run for ever. With dir "/tmp/x", "{d}/b.conf:2: error:
    // include cycle: {d}/app.conf" is replaced at 0 and searched again from 6, which finds the
    // second mark.
    for (auto at = text.find("{d}"); at != std::string::npos; at = text.find("{d}", at + dir.size())) {
        // 3 is the length of "{d}". The "{}" in the LogOutputs cases is not a match and reaches
        // the file unchanged.
        text.replace(at, 3, dir);
    }
    return text;
}

// A sound configuration, to which each case adds its mistake.
const std::string kSound = "appname = q\nrunmode = prod\nredisAddress = 127.0.0.1:6379\nredisDb = 0\n";

// Runs the check over the files in load order and returns its findings as text. `log_file` gets
// the path of the log file and returns what is wrong with it, or "" when nothing is; left out, it
// stays an empty function, and the reports of the big table accordingly hold no line about opening
// the log file.
std::vector<std::string> check(const std::vector<std::string>& files,
                               std::function<std::string(const std::string&)> log_file = {}) {
    // Settings state outlives a single test, so it is cleared before the check, lest an earlier
    // load colour the report, and again after it, so that nothing of these broken configurations
    // reaches the next test.
    settings::ResetForTest();
    settings::CheckOptions options;
    // The "known: console, file, stderr" in the expected report for the "syslog" output is this
    // list, in this order; a kind added here changes that text.
    options.sink_kinds = {"console", "file", "stderr"};
    options.log_file = std::move(log_file);
    std::vector<std::string> report;
    for (const settings::Finding& finding : settings::CheckConfigFiles(files, options)) {
        // Comparing the formatted line covers file, line number, severity and wording at once. A
        // finding on one line reads "file:3: error: ...", one on the file as a whole "file: error:
        // ...", and the one for a file that is not there starts with "error:" alone.
        report.push_back(settings::FormatFinding(finding));
    }
    settings::ResetForTest();
    return report;
}

// Each row is one configuration and its complete report, so a finding too many fails as surely as
// one too few. Some rows come in pairs that mark a border: an empty redisDb is an error in the
// default section but no finding under [prod], where the default section's 0 still holds;
// "/run/redis/redis.sock" passes as a socket path while "redis.sock" does not.
TEST(ConfigCheck, ReportsEachMistakeWithFileAndLine) {
    const Case cases[] = {
        {"sound", {{"app.conf", kSound + "httpport = 8080\nredisPassword = \"two words\"\n"}}, {}},
        {"a misspelt key, and the key it meant missing",
         {{"app.conf", "appname = q\nrunmode = prod\nredisAdress = 127.0.0.1:6379\nredisDb = 0\n"}},
         {"{d}/app.conf:3: warning: unknown key \"redisAdress\": nothing reads it; did you mean \"redisAddress\"?",
          "{d}/app.conf: error: redisAddress is not set: every request would fail with \"dial tcp: missing "
          "address\""}},
        {"an unknown key nothing resembles",
         {{"app.conf", kSound + "colour = blue\n"}},
         {"{d}/app.conf:5: warning: unknown key \"colour\": nothing reads it"}},
        {"redisDb left empty",
         {{"app.conf", "appname = q\nrunmode = prod\nredisAddress = 127.0.0.1:6379\nredisDb =\n"}},
         {"{d}/app.conf:4: error: redisDb is empty: every request would fail with \"ERR value is not an integer or "
          "out of range\" (0 is Redis's first database)"}},
        {"redisDb not a number, from the run mode's own section",
         {{"app.conf", kSound + "[prod]\nredisDb = one\n"}},
         {"{d}/app.conf:6: error: redisDb = \"one\" is not a database number: every request would fail"}},
        {"redisAddress without a port",
         {{"app.conf", "appname = q\nrunmode = prod\nredisAddress = localhost\nredisDb = 0\n"}},
         {"{d}/app.conf:3: error: redisAddress = \"localhost\" is not host:port: every request would fail"}},
        {"redisAddress as the path of a Unix socket",
         {{"app.conf", "appname = q\nrunmode = prod\nredisAddress = /run/redis/redis.sock\nredisDb = 0\n"}},
         {}},
        {"a Unix socket path longer than the system takes",
         {{"app.conf", "appname = q\nrunmode = prod\nredisAddress = /" + std::string(107, 's') + "\nredisDb = 0\n"}},
         {"{d}/app.conf:3: error: redisAddress = \"/" + std::string(107, 's') +
          "\" is longer than a Unix socket path may be (107 bytes): every request would fail"}},
        {"a database other than 0 in Cluster",
         {{"app.conf", "appname = q\nrunmode = prod\nredisAddress = 127.0.0.1:7000\nredisDb = 2\nredisCluster = true\n"}},
         {"{d}/app.conf:4: error: redisDb = \"2\" with redisCluster on: a Redis Cluster has database 0 only, so the "
          "service would not start"}},
        {"the Sentinels name the primary, so redisAddress is not needed",
         {{"app.conf", "appname = q\nrunmode = prod\nredisDb = 0\nredisSentinels = 127.0.0.1:26379, [::1]:26380\n"
                       "redisSentinelMaster = mymaster\nredisSentinelUsername = watcher\nredisSentinelPassword = s\n"}},
         {}},
        {"a relative path is no Unix socket",
         {{"app.conf", "appname = q\nrunmode = prod\nredisAddress = redis.sock\nredisDb = 0\n"}},
         {"{d}/app.conf:3: error: redisAddress = \"redis.sock\" is not host:port: every request would fail"}},
        {"a port that is no number, and ports out of range",
         {{"app.conf", kSound + "httpport = 8O80\nAdminPort = 70000\nredisAddress = 127.0.0.1:0\n"}},
         {"{d}/app.conf:5: error: httpport = \"8O80\" is not a whole number: it is ignored (the default is 8080)",
          "{d}/app.conf:6: error: AdminPort = \"70000\" is not a port from 0 to 65535: listening would fail",
          "{d}/app.conf:7: warning: redisAddress was already set on line 3: this line replaces it",
          "{d}/app.conf:7: error: redisAddress = \"127.0.0.1:0\" has no port from 1 to 65535: every request would "
          "fail"}},
        {"values the service would replace",
         {{"app.conf", kSound + "EnableAdmin = ture\nioThreads = 0\nServerTimeOut =\n"}},
         {"{d}/app.conf:5: error: EnableAdmin = \"ture\" is not a boolean word (true, false, on, off, yes, no, 1, "
          "0): it is ignored (the default is false)",
          "{d}/app.conf:6: warning: ioThreads = \"0\" is not a positive number: it is ignored (the default is one "
          "per usable core)",
          "{d}/app.conf:7: warning: ServerTimeOut is empty: it is ignored (the default is 0)"}},
        {"the failure log's switch, misspelt and with a word that is no boolean",
         {{"app.conf", kSound + "logRedisFailure = true\nlogRedisFailures = yess\n"}},
         {"{d}/app.conf:5: warning: unknown key \"logRedisFailure\": nothing reads it; did you mean "
          "\"logRedisFailures\"?",
          "{d}/app.conf:6: error: logRedisFailures = \"yess\" is not a boolean word (true, false, on, off, yes, no, "
          "1, 0): it is ignored (the default is false)"}},
        {"an empty value in a run mode's section defers to the default section",
         {{"app.conf", kSound + "[prod]\nServerTimeOut =\nredisDb =\n"}},
         {}},
        {"a quote left open, without showing the value",
         {{"app.conf", kSound + "redisPassword = \"secret\n"}},
         {"{d}/app.conf:5: warning: the quote that opens the value of redisPassword is never closed: it is dropped "
          "and the rest is the value"}},
        {"a run mode in the wrong case, and log outputs that go nowhere",
         {{"app.conf", kSound + "runmode = Prod\nLogOutputs = stderr,{};syslog,{};console\n"}},
         {"{d}/app.conf:5: warning: runmode was already set on line 2: this line replaces it",
          "{d}/app.conf:5: warning: runmode = \"Prod\" is neither \"dev\" nor \"prod\" (letter case counts): neither "
          "mode's behaviour applies",
          "{d}/app.conf:6: warning: LogOutputs: no sink kind is called \"syslog\" (known: console, file, stderr): it "
          "is left out, with a line on standard error at start",
          "{d}/app.conf:6: warning: LogOutputs entry \"console\" has no \",\" before its settings: it is ignored"}},
        {"a rate limit scope the service does not know",
         {{"app.conf", kSound + "rateLimitScope = global\n"}},
         {"{d}/app.conf:5: error: rateLimitScope = \"global\" is neither \"instance\" nor \"shared\": the service "
          "would not start"}},
        {"negative numbers that turn idempotency and the limit off",
         {{"app.conf", kSound + "idempotencyRetention = -60\nrateLimit = -1\nrateLimitBurst = 0\n"}},
         {"{d}/app.conf:5: warning: idempotencyRetention = \"-60\" is negative: it is ignored (the default is 0, off)",
          "{d}/app.conf:6: warning: rateLimit = \"-1\" is negative: it is ignored (the default is 0, off)",
          "{d}/app.conf:7: warning: rateLimitBurst = \"0\" is not a positive number: it is ignored (the default is 1)"}},
        {"origins that can never match, beside sound ones",
         {{"app.conf", kSound + "CorsAllowOrigins = https://a.example, *, https://b.example/ ,http://localhost:3000\n"}},
         {"{d}/app.conf:5: warning: CorsAllowOrigins entry \"*\" never matches: origins are listed one by one, and no "
          "browser sends \"*\" as its origin",
          "{d}/app.conf:5: warning: CorsAllowOrigins entry \"https://b.example/\" never matches: a browser's origin "
          "has no path, not even \"/\""}},
        {"sound origins and zero for off", {{"app.conf", kSound + "CorsAllowOrigins = https://a.example\nrateLimit = 0\n"}}, {}},
        {"a log output that takes the log file's name",
         {{"app.conf", kSound + "LogOutputs = file,{\"filename\":\"/tmp/x.log\"}\n"}},
         {"{d}/app.conf:5: warning: LogOutputs: a sink named \"file\" takes the name of the log file's own sink, so "
          "the log file is not written"}},
        {"no runmode at all",
         {{"app.conf", "appname = q\nredisAddress = 127.0.0.1:6379\nredisDb = 0\n= orphan\n"}},
         {"{d}/app.conf:4: warning: a value without a key: nothing reads it",
          "{d}/app.conf: warning: runmode is not set: the web layer runs in mode \"dev\" and nothing is logged to the "
          "console"}},
        {"a missing include, named at its line",
         {{"app.conf", kSound + "include other.conf\n"}},
         {"{d}/app.conf:5: error: open {d}/other.conf: no such file or directory"}},
        {"an include cycle, at the line that closes it",
         {{"app.conf", "include b.conf\n" + kSound}, {"b.conf", "appname = b\ninclude app.conf\n"}},
         {"{d}/b.conf:2: error: include cycle: {d}/app.conf includes itself"}},
        {"a rejected line in an included file, with the lines before it checked",
         {{"app.conf", kSound + "include part.conf\n"}, {"part.conf", "redisDb = 0\nhttpprot = 1\nredisDb\n"}},
         {"{d}/part.conf:2: warning: unknown key \"httpprot\": nothing reads it; did you mean \"HTTPPort\"?",
          "{d}/part.conf:3: error: read the content error: \"redisDb\", should key = val"}},
        {"a file that is not there",
         {},
         {"error: the target config file: {d}/app.conf don't exist"}},
    };
    // Two rows turn on a single character. The socket path is "/" and 107 letters, 108 bytes in
    // all, so one more than the 107 the message allows. The port "8O80" has a capital letter O in
    // second place, which is why it is called no whole number and not out of range.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, removed at the end of the round. The missing-include case
        // depends on this: a file left over from another case could be found where none may exist.
        settings_test::TempDir dir;
        // Writing comes before the check, which reads the files from disk.
        for (const auto& [name, content] : c.files) dir.Write(name, fill(content, dir.path()));
        std::vector<std::string> want;
        // The report gets the same folder path that the check is given below, so both sides spell
        // the file names alike.
        for (const std::string& line : c.report) want.push_back(fill(line, dir.path()));
        // EXPECT, not ASSERT, so one wrong report does not hide the cases after it.
        EXPECT_EQ(check({dir.path() + "/app.conf"}), want);
    }
}

// The service's two loads: the fixed-path file replaces the store of the
// default-search one, so the keys the service reads come from the last file.
TEST(ConfigCheck, TheKeysTheServiceReadsComeFromTheLastFile) {
    // The first file is sound and the second lacks both redis keys. Were the two merged, the first
    // file's redisAddress and redisDb would fill the gap and the report would be empty.
    settings_test::TempDir dir;
    const std::string first = dir.Write("first.conf", kSound + "httpport = 9000\n");
    const std::string last = dir.Write("last.conf", "runmode = prod\nappname = q\n");
    // Neither finding has a line number, because a key that is absent has no line to point at.
    EXPECT_EQ(check({first, last}),
              (std::vector<std::string>{
                  last + ": error: redisAddress is not set: every request would fail with \"dial tcp: missing address\"",
                  last + ": error: redisDb is not set: every request would fail with \"ERR value is not an integer or "
                         "out of range\" (0 is Redis's first database)"}));
}

// The log file is the one the service names after appname, asked about as
// the service's user would open it; its problem is a warning (the service
// serves on without the file) at appname's line, or on the file as a whole
// when appname is not set.
TEST(ConfigCheck, WarnsWhenTheServiceUserCannotOpenTheLogFile) {
    settings_test::TempDir dir;
    // Stands in for the real attempt to open the file, so the test needs neither the folder nor
    // the user to exist. Only the path for appname "r" is fine; for others the returned words are
    // placed in the warning straight after the path.
    const auto log_file = [](const std::string& path) -> std::string {
        return path == "/data/repo/r/logs/r.log" ? "" : "cannot be opened by user quorvane (permission denied)";
    };
    const std::string named = dir.Write("named.conf", kSound);
    EXPECT_EQ(check({named}, log_file),
              (std::vector<std::string>{named + ":1: warning: the log file /data/repo/q/logs/q.log cannot be opened by "
                                                "user quorvane (permission denied): the service would serve without "
                                                "it"}));
    // Without appname the name is empty in both places, which leaves "/data/repo//logs/.log". That
    // warning is the whole report: the missing appname draws no finding of its own.
    const std::string unnamed = dir.Write("unnamed.conf", "runmode = prod\nredisAddress = 127.0.0.1:6379\nredisDb = 0\n");
    EXPECT_EQ(check({unnamed}, log_file),
              (std::vector<std::string>{unnamed + ": warning: the log file /data/repo//logs/.log cannot be opened by "
                                                  "user quorvane (permission denied): the service would serve without "
                                                  "it"}));
    const std::string openable =
        dir.Write("openable.conf", "appname = r\nrunmode = prod\nredisAddress = 127.0.0.1:6379\nredisDb = 0\n");
    // An empty report also shows that the path was built exactly, since a path that differed in
    // any character would have brought the warning back.
    EXPECT_EQ(check({openable}, log_file), std::vector<std::string>{});
}

TEST(ConfigCheck, SuggestsOnlyAKeyNearEnoughToBeASlip) {
    // The slips are a letter left out, one added, or two neighbours swapped. Letter case does not
    // count, and the answer has the known key's own spelling: "httpprot" gives "HTTPPort". "port"
    // is four letters short of "HTTPPort", too far to be taken for a slip of it.
    const std::pair<const char*, const char*> cases[] = {
        {"redisAdress", "redisAddress"}, {"REDISDB_", "redisDb"}, {"httpprot", "HTTPPort"},
        {"AccesLogs", "AccessLogs"},     {"redisIdelCheck", "redisIdleCheck"},
        {"xyz", ""},                     {"port", ""},
        {"redisDb", ""},  // known, so nothing to suggest
    };
    for (const auto& [key, nearest] : cases) {
        // The key is printed on failure because this loop sets no trace.
        EXPECT_EQ(settings::NearestKnownKey(key), nearest) << key;
    }
}

}  // namespace
