// The systemd unit and the install rules of deploy/: systemd-analyze accepts
// the unit, its restart policy matches the exit statuses the service binary
// gives, and an install into a staging directory puts every file where the
// unit looks for it, the configuration readable by root and the service's
// group only, and keeps an edited configuration on the next install.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

constexpr const char* kUnit = DEPLOY_DIR "/quorvane.service";
constexpr const char* kTemplateUnit = DEPLOY_DIR "/quorvane@.service";

// The value of the first "key=" line in a unit file, "" when there is none.
std::string unitValue(std::string_view unit, std::string_view key) {
    std::istringstream lines{std::string(unit)};
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

// The unit with its ExecStart= line replaced by `exec_start`, and the
// configuration check it runs first taken from the same folder.
std::string withExecStart(std::string_view unit, const std::string& exec_start) {
    const std::string folder = fs::path(exec_start).parent_path().string();
    std::istringstream lines{std::string(unit)};
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ExecStart=")) line = "ExecStart=" + exec_start;
        if (line == "ExecStartPre=/usr/local/bin/quorvane-check") line = "ExecStartPre=" + folder + "/quorvane-check";
        out += line + "\n";
    }
    return out;
}

// The settings of a unit file, comments and blank lines left out.
std::vector<std::string> unitSettings(std::string_view unit) {
    std::istringstream lines{std::string(unit)};
    std::vector<std::string> settings;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() != '#') settings.push_back(line);
    }
    return settings;
}

using Outcome = testsupport::CommandResult;

Outcome run(const std::vector<std::string>& argv, std::vector<std::pair<std::string, std::string>> env = {}) {
    return testsupport::RunCommand(argv, std::move(env));
}

// systemd-analyze verify checks the syntax of every setting and that the
// ExecStart= program exists and is executable. The unit names the installed
// path, which need not exist on a build machine, so the copy checked here
// points at the binary just built; everything else is the file as shipped.
// It runs offline: no systemd needs to be running.
TEST(DeployUnit, PassesSystemdAnalyzeVerify) {
    TempDir dir("quorvane-unit");
    const fs::path unit = dir.path() / "quorvane.service";
    testsupport::WriteFile(unit, withExecStart(ReadFile(kUnit), QUORVANE_BINARY));

    const Outcome verified = run({"systemd-analyze", "verify", "--man=no", unit.string()});
    EXPECT_EQ(verified.status, 0) << verified.output;
    // Unknown keys and bad values are only warnings for systemd: any line at all fails the test.
    EXPECT_EQ(verified.output, "");

    // The template, as its instance 1 (systemd finds the template beside it).
    testsupport::WriteFile(dir.path() / "quorvane@.service", withExecStart(ReadFile(kTemplateUnit), QUORVANE_BINARY));
    const Outcome instance = run({"systemd-analyze", "verify", "--man=no", (dir.path() / "quorvane@1.service").string()});
    EXPECT_EQ(instance.status, 0) << instance.output;
    EXPECT_EQ(instance.output, "");
}

// The socket units with the service they start, as systemd would load them:
// the single one, and the template as instance 1 with its drop-in. An
// instance with no drop-in has no address, which systemd refuses.
TEST(DeployUnit, TheSocketUnitsPassSystemdAnalyzeVerify) {
    TempDir dir("quorvane-unit");
    testsupport::WriteFile(dir.path() / "quorvane.service", withExecStart(ReadFile(kUnit), QUORVANE_BINARY));
    testsupport::WriteFile(dir.path() / "quorvane@.service", withExecStart(ReadFile(kTemplateUnit), QUORVANE_BINARY));
    testsupport::WriteFile(dir.path() / "quorvane.socket", ReadFile(DEPLOY_DIR "/quorvane.socket"));
    testsupport::WriteFile(dir.path() / "quorvane@.socket", ReadFile(DEPLOY_DIR "/quorvane@.socket"));
    testsupport::WriteFile(dir.path() / "quorvane@1.socket.d/listen.conf",
                           ReadFile(DEPLOY_DIR "/sockets/quorvane@1.listen.conf"));
    for (const char* unit : {"quorvane.socket", "quorvane@1.socket"}) {
        SCOPED_TRACE(unit);
        const Outcome verified = run({"systemd-analyze", "verify", "--man=no", (dir.path() / unit).string()});
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_EQ(verified.output, "");
    }
    const Outcome bare = run({"systemd-analyze", "verify", "--man=no", (dir.path() / "quorvane@3.socket").string()});
    EXPECT_NE(bare.status, 0) << bare.output;
}

// The listen addresses a configuration gives its service: httpaddr:httpport,
// and AdminAddr:AdminPort when EnableAdmin is on. Keys are read as the
// configuration reads them (any case, the last value wins, an include first).
std::vector<std::string> configuredListeners(const fs::path& conf) {
    std::map<std::string, std::string> values;
    const std::function<void(const fs::path&)> read = [&](const fs::path& file) {
        std::istringstream lines{ReadFile(file)};
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("include ")) read(file.parent_path() / line.substr(8));
            const std::size_t eq = line.find(" = ");
            if (line.empty() || line.front() == '#' || eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            values[key] = line.substr(eq + 3);
        }
    };
    read(conf);
    std::vector<std::string> listeners{values["httpaddr"] + ":" + values["httpport"]};
    if (values["enableadmin"] == "true") listeners.push_back(values["adminaddr"] + ":" + values["adminport"]);
    return listeners;
}

std::vector<std::string> listenStreams(const fs::path& unit) {
    std::vector<std::string> streams;
    for (const std::string& line : unitSettings(ReadFile(unit))) {
        if (line.starts_with("ListenStream=")) streams.push_back(line.substr(13));
    }
    return streams;
}

// The service refuses to start when a passed socket fits no listener or a
// listener has no socket: each socket unit must listen exactly where the
// configuration of the service it starts does.
TEST(DeployUnit, TheSocketUnitsListenWhereTheConfigurationsDo) {
    struct Case {
        const char* socket;
        const char* conf;
    } const cases[] = {{"quorvane.socket", "app.conf"},
                       {"sockets/quorvane@1.listen.conf", "1.app.conf"},
                       {"sockets/quorvane@2.listen.conf", "2.app.conf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        EXPECT_EQ(listenStreams(fs::path(DEPLOY_DIR) / c.socket), configuredListeners(fs::path(DEPLOY_DIR) / c.conf));
    }
}

// The template is the single unit with an instance's own configuration file
// and log directory, and nothing else: a change to one (a sandbox setting, the
// restart policy) must be made to both.
TEST(DeployUnit, TheTemplateDiffersOnlyInWhatIsTheInstancesOwn) {
    std::vector<std::string> single = unitSettings(ReadFile(kUnit));
    std::vector<std::string> instance = unitSettings(ReadFile(kTemplateUnit));
    const auto own = [](std::vector<std::string>& settings) {
        std::vector<std::string> taken;
        std::erase_if(settings, [&](const std::string& line) {
            const bool is_own = line.starts_with("Description=") || line.starts_with("ReadWritePaths=") ||
                                line.starts_with("Environment=") || line.starts_with("ExecStartPre=+");
            if (is_own) taken.push_back(line);
            return is_own;
        });
        return taken;
    };
    EXPECT_EQ(own(single), (std::vector<std::string>{"Description=quorvane shared counter HTTP service",
                                                     "ReadWritePaths=/data/repo/quorvane/logs"}));
    EXPECT_EQ(own(instance),
              (std::vector<std::string>{
                  "Description=quorvane shared counter HTTP service, instance %i",
                  "Environment=QUORVANE_CONF_VARIANT=%i",
                  "ExecStartPre=+/usr/bin/install -d -o quorvane -g quorvane -m 0750 /data/repo/quorvane-%i/logs",
                  "ReadWritePaths=/data/repo/quorvane-%i/logs"}));
    EXPECT_EQ(single, instance);
}

// Restart=on-failure restarts on any status but 0 unless the status is named
// in RestartPreventExitStatus=: the statuses the binary gives for failures
// that would only come back must be named there, and a stop by SIGTERM must
// give 0. Crashes are restarted, but only so often.
TEST(DeployUnit, RestartPolicyMatchesTheServiceExitStatuses) {
    const std::string unit = ReadFile(kUnit);
    EXPECT_EQ(unitValue(unit, "Restart"), "on-failure");
    EXPECT_NE(unitValue(unit, "StartLimitBurst"), "");
    EXPECT_NE(unitValue(unit, "StartLimitIntervalSec"), "");
    const std::string prevented = unitValue(unit, "RestartPreventExitStatus");
    ASSERT_NE(prevented, "");

    {
        SCOPED_TRACE("a configuration that cannot be read");
        testsupport::Service::Options options;
        options.conf = "include app.conf\n";
        options.wait_listening = false;
        testsupport::Service broken(options);
        const auto status = broken.process().WaitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(std::to_string(*status), prevented) << broken.Stderr();
        EXPECT_NE(broken.Stderr().find("include cycle"), std::string::npos) << broken.Stderr();
    }
    {
        SCOPED_TRACE("a listen address taken by another process");
        testsupport::Service first(testsupport::CounterConf("127.0.0.1:1"));
        testsupport::Service::Options options;
        options.conf = testsupport::CounterConf("127.0.0.1:1") + "httpaddr = 127.0.0.1\nhttpport = " +
                       std::to_string(first.port()) + "\n";
        options.add_listen = false;
        options.wait_listening = false;
        testsupport::Service second(options);
        const auto status = second.process().WaitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(std::to_string(*status), prevented);
    }
    {
        SCOPED_TRACE("SIGTERM");
        testsupport::Service service(testsupport::CounterConf("127.0.0.1:1"));
        service.process().Signal(SIGTERM);
        // A quiet stop is quick; the thread sanitizer on a busy machine is not.
        EXPECT_EQ(service.process().WaitExit(30s), 0);
    }
}

bool isExecutable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

Outcome install(const fs::path& destdir) {
    return run({CMAKE_COMMAND, "--install", PROJECT_BINARY_DIR, "--prefix", "/usr/local"},
               {{"DESTDIR", destdir.string()}});
}

TEST(DeployInstall, PutsEveryFileWhereTheUnitLooksAndKeepsAnEditedConfiguration) {
    TempDir stage("quorvane-stage");
    const fs::path root = stage.path();
    const Outcome first = install(root);
    ASSERT_EQ(first.status, 0) << first.output;

    const fs::path unit_path = root / "usr/local/lib/systemd/system/quorvane.service";
    ASSERT_TRUE(fs::is_regular_file(unit_path)) << first.output;
    const std::string unit = ReadFile(unit_path);
    // Apart from the executable's path, which follows the prefix, the installed unit is the shipped one.
    EXPECT_EQ(unit, withExecStart(ReadFile(kUnit), "/usr/local/bin/quorvane"));

    const std::string exec_start = unitValue(unit, "ExecStart");
    EXPECT_TRUE(isExecutable(root / exec_start.substr(1))) << exec_start;
    const std::string check = unitValue(unit, "ExecStartPre");
    EXPECT_EQ(check, "/usr/local/bin/quorvane-check");
    EXPECT_TRUE(isExecutable(root / check.substr(1))) << check;
    // The template beside it, with the instances' files beside app.conf.
    EXPECT_EQ(ReadFile(root / "usr/local/lib/systemd/system/quorvane@.service"), ReadFile(kTemplateUnit));
    // The socket units, and where each shipped instance listens.
    EXPECT_EQ(ReadFile(root / "usr/local/lib/systemd/system/quorvane.socket"), ReadFile(DEPLOY_DIR "/quorvane.socket"));
    EXPECT_EQ(ReadFile(root / "usr/local/lib/systemd/system/quorvane@.socket"),
              ReadFile(DEPLOY_DIR "/quorvane@.socket"));
    for (const char* instance : {"1", "2"}) {
        EXPECT_EQ(ReadFile(root / "usr/local/lib/systemd/system" / ("quorvane@" + std::string(instance) + ".socket.d") /
                           "listen.conf"),
                  ReadFile(fs::path(DEPLOY_DIR) / "sockets" / ("quorvane@" + std::string(instance) + ".listen.conf")));
    }

    const fs::path conf = root / unitValue(unit, "WorkingDirectory").substr(1) / "conf/app.conf";
    ASSERT_TRUE(fs::is_regular_file(conf)) << first.output;
    EXPECT_EQ(ReadFile(conf), ReadFile(DEPLOY_DIR "/app.conf"));
    for (const char* instance : {"1.app.conf", "2.app.conf"}) {
        EXPECT_EQ(ReadFile(conf.parent_path() / instance), ReadFile(fs::path(DEPLOY_DIR) / instance)) << instance;
    }

    // The log directory the unit may write is the one the service writes to for its appname.
    const std::string logs = unitValue(unit, "ReadWritePaths");
    EXPECT_EQ(logs, "/data/repo/quorvane/logs");
    EXPECT_NE(ReadFile(conf).find("\nappname = quorvane\n"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(root / logs.substr(1)));

    // The user the unit runs as is created, and given the log directory: run
    // systemd's own tools on the staged tree (--root: only the files installed there).
    const std::string user = unitValue(unit, "User");
    const Outcome users = run({"systemd-sysusers", "--root=" + root.string()});
    ASSERT_EQ(users.status, 0) << users.output;
    const std::string passwd = ReadFile(root / "etc/passwd");
    const std::size_t entry = passwd.find(user + ":x:");
    ASSERT_NE(entry, std::string::npos) << passwd;
    EXPECT_NE(ReadFile(root / "etc/group").find(unitValue(unit, "Group") + ":x:"), std::string::npos);
    const Outcome directories = run({"systemd-tmpfiles", "--root=" + root.string(), "--create"});
    ASSERT_EQ(directories.status, 0) << directories.output;
    struct stat info {};
    ASSERT_EQ(::stat((root / logs.substr(1)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    const std::string uid = passwd.substr(entry + user.size() + 3, passwd.find(':', entry + user.size() + 3) -
                                                                       (entry + user.size() + 3));
    EXPECT_EQ(std::to_string(info.st_uid), uid) << passwd;

    // The installed unit with the installed executable. (systemd-analyze
    // --root wants a whole system under the root, sysinit.target and all, so
    // the unit is pointed at the staged executable instead.)
    const fs::path staged_unit = root / "quorvane.service";
    testsupport::WriteFile(staged_unit, withExecStart(unit, (root / exec_start.substr(1)).string()));
    const Outcome verified = run({"systemd-analyze", "verify", "--man=no", staged_unit.string()});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output, "");

    testsupport::WriteFile(conf, "appname = edited\n");
    const Outcome second = install(root);
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(ReadFile(conf), "appname = edited\n");
    EXPECT_NE(second.output.find("Keeping: " + conf.string()), std::string::npos) << second.output;
    EXPECT_TRUE(isExecutable(root / exec_start.substr(1)));
}

struct stat statOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// The configuration holds redisPassword: it is put in place for root and the
// service's group only, the group taken from the staged system's own group
// file, and one already there keeps its mode whatever it is: a wider one is
// reported, never narrowed behind the operator's back, a narrower one never
// widened.
TEST(DeployInstall, PutsTheConfigurationInPlaceForRootAndTheServiceGroupOnly) {
    TempDir stage("quorvane-stage");
    const fs::path root = stage.path();
    const fs::path conf_dir = root / "etc/quorvane/conf";
    const Outcome first = install(root);
    ASSERT_EQ(first.status, 0) << first.output;
    for (const char* name : {"app.conf", "1.app.conf", "2.app.conf"}) {
        SCOPED_TRACE(name);
        const struct stat info = statOf(conf_dir / name);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(info.st_uid, ::geteuid());
        // No group of that name in the staged tree yet: the build machine's
        // quorvane group, if any, is not the staged system's.
        EXPECT_EQ(info.st_gid, ::getegid());
    }
    EXPECT_NE(first.output.find("Staged without the quorvane group"), std::string::npos) << first.output;

    const Outcome users = run({"systemd-sysusers", "--root=" + root.string()});
    ASSERT_EQ(users.status, 0) << users.output;
    const long group = testsupport::AccountId(ReadFile(root / "etc/group"), "quorvane");
    ASSERT_GE(group, 0) << ReadFile(root / "etc/group");

    struct Kept {
        const char* name;
        fs::perms mode;
        bool reported;  // wider than 0640
    };
    const Kept kept[] = {
        {"app.conf", fs::perms(0644), true},     // world-readable, as earlier installs left it
        {"2.app.conf", fs::perms(0600), false},  // narrowed by the operator
    };
    for (const Kept& file : kept) fs::permissions(conf_dir / file.name, file.mode);
    fs::remove(conf_dir / "1.app.conf");
    const Outcome second = install(root);
    ASSERT_EQ(second.status, 0) << second.output;

    const struct stat fresh = statOf(conf_dir / "1.app.conf");
    EXPECT_EQ(fresh.st_mode & 07777, 0640u);
    EXPECT_EQ(fresh.st_uid, ::geteuid());
    EXPECT_EQ(static_cast<long>(fresh.st_gid), group);
    EXPECT_EQ(ReadFile(conf_dir / "1.app.conf"), ReadFile(DEPLOY_DIR "/1.app.conf"));
    for (const Kept& file : kept) {
        SCOPED_TRACE(file.name);
        const fs::path path = conf_dir / file.name;
        const struct stat info = statOf(path);
        EXPECT_EQ(fs::perms(info.st_mode & 07777), file.mode);
        EXPECT_EQ(info.st_gid, ::getegid());
        EXPECT_NE(second.output.find("Keeping: " + path.string()), std::string::npos) << second.output;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.mode));
        const std::string report = path.string() + " has mode " + mode + ", wider than 0640";
        EXPECT_EQ(second.output.find(report) != std::string::npos, file.reported) << second.output;
    }
}

}  // namespace
