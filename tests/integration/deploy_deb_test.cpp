// The Debian package of `make deb`, built by scripts/deb.sh in a Release
// build of its own inside this build tree: the files it holds with their
// owners and modes, its metadata, lintian's verdict, and an install, upgrade,
// removal and purge by dpkg in a throw-away root directory, never the
// machine's own. Each test builds the package if it is missing or stale; the
// tests take turns (RESOURCE_LOCK), so only the first one builds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::TempDir;

// The build `make deb` uses: the suite's second pass (and a later `make deb`)
// finds the package built and only checks that nothing changed.
constexpr const char* kDebBuild = PROJECT_DIR "/build-deb";
constexpr const char* kConfDir = "etc/quorvane/conf";
constexpr const char* kConfNames[] = {"app.conf", "1.app.conf", "2.app.conf"};

// The package's path; "" (and a test failure) when it could not be built. A
// first build compiles the service: minutes on two busy cores.
std::string buildPackage() {
    const CommandResult built =
        RunCommand({PROJECT_DIR "/scripts/deb.sh", kDebBuild}, {{"JOBS", "2"}}, 15min);
    EXPECT_EQ(built.status, 0) << built.output;
    if (built.status != 0) return "";
    std::string path = ReadFile(fs::path(kDebBuild) / "deb-file.txt");
    path.erase(path.find_last_not_of('\n') + 1);
    EXPECT_TRUE(fs::is_regular_file(path)) << built.output;
    return path;
}

constexpr const char* kDocDir = "usr/share/doc/quorvane";
constexpr const char* kExamplesDir = "usr/share/doc/quorvane/examples";

// The files the package ships as examples, by their paths under deploy/
// (and under the examples folder): the nginx site, and every file of the
// recipes' folders the tree has.
std::vector<std::string> examples() {
    std::vector<std::string> found = {"nginx.conf"};
    for (const char* dir : {"ha", "prometheus", "grafana"}) {
        const fs::path root = fs::path(DEPLOY_DIR) / dir;
        if (!fs::is_directory(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), DEPLOY_DIR).string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string architecture() {
    const CommandResult arch = RunCommand({"dpkg", "--print-architecture"});
    return arch.output.substr(0, arch.output.find('\n'));
}

std::vector<std::string> lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every package a Depends: field names, alternatives included, versions left out.
std::set<std::string> dependedOn(const std::string& depends) {
    std::set<std::string> names;
    std::istringstream in(depends);
    for (std::string item; std::getline(in, item, ',');) {
        std::istringstream words(item);
        for (std::string word; words >> word;) {
            if (word == "|" || word.front() == '(' || word.back() == ')') continue;
            names.insert(word.substr(0, word.find(':')));
        }
    }
    return names;
}

TEST(DeployDeb, HoldsTheProgramsUnitsAndConfigurationWithTheirModes) {
    const std::string package = buildPackage();
    ASSERT_NE(package, "");
    EXPECT_EQ(fs::path(package).filename().string(),
              "quorvane_" PROJECT_VERSION "_" + architecture() + ".deb");

    // Every file, with its mode and owner: nothing under /usr/local or the
    // log directory (systemd-tmpfiles makes that on the target), and the
    // configuration readable by root and, once the postinst has given it the
    // service's group, by the service.
    const CommandResult listed = RunCommand({"dpkg-deb", "--contents", package});
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> files;
    for (const std::string& line : lines(listed.output)) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        if (mode.front() != 'd') files.push_back(mode + " " + owner + " " + path);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> want = {
        "-rw-r----- root/root ./etc/quorvane/conf/1.app.conf",
        "-rw-r----- root/root ./etc/quorvane/conf/2.app.conf",
        "-rw-r----- root/root ./etc/quorvane/conf/app.conf",
        "-rwxr-xr-x root/root ./usr/bin/quorvane",
        "-rwxr-xr-x root/root ./usr/bin/quorvane-check",
        "-rw-r--r-- root/root ./usr/lib/systemd/system/quorvane.service",
        "-rw-r--r-- root/root ./usr/lib/systemd/system/quorvane.socket",
        "-rw-r--r-- root/root ./usr/lib/systemd/system/quorvane@.service",
        "-rw-r--r-- root/root ./usr/lib/systemd/system/quorvane@.socket",
        "-rw-r--r-- root/root ./usr/lib/systemd/system/quorvane@1.socket.d/listen.conf",
        "-rw-r--r-- root/root ./usr/lib/systemd/system/quorvane@2.socket.d/listen.conf",
        "-rw-r--r-- root/root ./usr/lib/sysusers.d/quorvane.conf",
        "-rw-r--r-- root/root ./usr/lib/tmpfiles.d/quorvane.conf",
        "-rw-r--r-- root/root ./usr/share/doc/quorvane/README.Debian",
        "-rw-r--r-- root/root ./usr/share/doc/quorvane/changelog.gz",
        "-rw-r--r-- root/root ./usr/share/doc/quorvane/copyright",
        "-rw-r--r-- root/root ./usr/share/lintian/overrides/quorvane",
        "-rw-r--r-- root/root ./usr/share/man/man1/quorvane-check.1.gz",
        "-rw-r--r-- root/root ./usr/share/man/man1/quorvane.1.gz",
    };
    for (const std::string& example : examples()) {
        want.push_back("-rw-r--r-- root/root ./" + (fs::path(kExamplesDir) / example).string());
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);

    TempDir unpacked("quorvane-deb");
    const CommandResult extracted = RunCommand({"dpkg-deb", "--extract", package, unpacked.path().string()});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    for (const char* name : kConfNames) {
        EXPECT_EQ(ReadFile(unpacked.path() / kConfDir / name), ReadFile(fs::path(DEPLOY_DIR) / name)) << name;
    }
    // The deployment files a server needs beside the service, as the tree
    // has them, each named in README.Debian.
    const std::string readme = ReadFile(unpacked.path() / kDocDir / "README.Debian");
    EXPECT_EQ(readme, ReadFile(DEPLOY_DIR "/debian/README.Debian"));
    for (const std::string& example : examples()) {
        SCOPED_TRACE(example);
        EXPECT_EQ(ReadFile(unpacked.path() / kExamplesDir / example), ReadFile(fs::path(DEPLOY_DIR) / example));
        const std::string named = example.substr(0, example.find('/') == std::string::npos ? example.size()
                                                                                           : example.find('/') + 1);
        EXPECT_NE(readme.find("  " + named + " "), std::string::npos) << readme;
    }
    // The licence: Apache-2.0, by its short name in the machine-readable
    // copyright with the pointer to the system's copy of its text, which is
    // also the repository's LICENSE.
    const std::string copyright = ReadFile(unpacked.path() / kDocDir / "copyright");
    EXPECT_EQ(copyright, ReadFile(DEPLOY_DIR "/debian/copyright"));
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 the quorvane authors\nLicense: Apache-2.0\n"),
              std::string::npos)
        << copyright;
    EXPECT_NE(copyright.find("\nLicense: Apache-2.0\n Licensed under the Apache License, Version 2.0"),
              std::string::npos)
        << copyright;
    EXPECT_NE(copyright.find(" can be found in \"/usr/share/common-licenses/Apache-2.0\".\n"), std::string::npos)
        << copyright;
    if (fs::exists("/usr/share/common-licenses/Apache-2.0")) {
        EXPECT_EQ(ReadFile(PROJECT_DIR "/LICENSE"), ReadFile("/usr/share/common-licenses/Apache-2.0"));
    }

    // The units start the packaged programs.
    for (const char* unit : {"quorvane.service", "quorvane@.service"}) {
        SCOPED_TRACE(unit);
        const std::string text = ReadFile(unpacked.path() / "usr/lib/systemd/system" / unit);
        EXPECT_NE(text.find("\nExecStart=/usr/bin/quorvane\n"), std::string::npos);
        EXPECT_NE(text.find("\nExecStartPre=/usr/bin/quorvane-check\n"), std::string::npos);
    }

    const CommandResult conffiles = RunCommand({"dpkg-deb", "--info", package, "conffiles"});
    EXPECT_EQ(conffiles.output,
              "/etc/quorvane/conf/app.conf\n/etc/quorvane/conf/1.app.conf\n/etc/quorvane/conf/2.app.conf\n");

    const CommandResult fields =
        RunCommand({"dpkg-deb", "--field", package, "Package", "Version", "Architecture", "Maintainer"});
    EXPECT_EQ(fields.status, 0) << fields.output;
    const std::vector<std::string> values = lines(fields.output);
    ASSERT_EQ(values.size(), 4u) << fields.output;
    EXPECT_EQ(values[0], "Package: quorvane");
    EXPECT_EQ(values[1], "Version: " PROJECT_VERSION);
    EXPECT_EQ(values[2], "Architecture: " + architecture());
    EXPECT_NE(values[3], "Maintainer: ");

    // Redis is what the service needs on most machines, nginx what the
    // example site serves the instances with; neither is required.
    const CommandResult weaker = RunCommand({"dpkg-deb", "--field", package, "Recommends", "Suggests"});
    EXPECT_EQ(weaker.output, "Recommends: redis-server\nSuggests: nginx\n");

    // The libraries the programs link (as dpkg-shlibdeps found them) and
    // systemd, whose tools the postinst runs.
    const CommandResult depends = RunCommand({"dpkg-deb", "--field", package, "Depends"});
    const std::set<std::string> names = dependedOn(depends.output);
    for (const char* name : {"libc6", "libstdc++6", "libgcc-s1", "libssl3", "zlib1g", "systemd"}) {
        EXPECT_TRUE(names.contains(name)) << name << " missing from " << depends.output;
    }

    const CommandResult members = RunCommand({"dpkg-deb", "--info", package});
    for (const char* member : {" postinst", " prerm", " postrm", " md5sums", " conffiles"}) {
        EXPECT_NE(members.output.find(member), std::string::npos) << member << " missing from " << members.output;
    }
}

// No error, warning or anything else lintian shows by default; the one
// override (the configuration's mode) carries its reason in the package.
TEST(DeployDeb, PassesLintian) {
    const std::string package = buildPackage();
    ASSERT_NE(package, "");
    const CommandResult checked = RunCommand({"lintian", "--fail-on", "error,warning", package}, {}, 5min);
    EXPECT_EQ(checked.status, 0) << checked.output;
    std::string output = checked.output;
    // Its own remark when run as root, as the suite is; not about the package.
    constexpr std::string_view kAsRoot = "running with root privileges is not recommended!\n";
    if (const std::size_t at = output.find(kAsRoot); at != std::string::npos) output.erase(at, kAsRoot.size());
    EXPECT_EQ(output, "");
}

// A root directory that dpkg manages on its own, with the state files it
// expects of one.
class ThrowAwayRoot {
public:
    ThrowAwayRoot() {
        for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"}) {
            fs::create_directories(path() / dir);
        }
        testsupport::WriteFile(path() / "var/lib/dpkg/status", "");
    }
    const fs::path& path() const { return dir_.path(); }

    // dpkg on the root directory. The maintainer scripts run on this
    // machine's tools with DPKG_ROOT set (no chroot, which would need a whole
    // system inside); the libraries the package depends on are not installed
    // there, nor need to be.
    CommandResult Dpkg(std::vector<std::string> args) const {
        std::vector<std::string> argv = {"dpkg", "--root=" + path().string(), "--log=" + (path() / "dpkg.log").string(),
                                         "--force-script-chrootless", "--force-depends"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }
    // dpkg's abbreviated status of the package ("ii ", "rc "), "" when it knows none.
    std::string Status() const {
        const CommandResult queried =
            RunCommand({"dpkg-query", "--root=" + path().string(), "-W", "-f=${db:Status-Abbrev}", "quorvane"});
        return queried.status == 0 ? queried.output : "";
    }

private:
    TempDir dir_{"quorvane-root"};
};

struct stat statOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// What a first install prints: the operator's next steps.
constexpr const char* kNextSteps =
    "quorvane is installed, neither enabled nor started. Next:\n"
    "  1. Give Redis's address (and password) in /etc/quorvane/conf/app.conf.\n"
    "  2. Check it as the service will read it: cd /etc/quorvane && quorvane-check\n"
    "  3. Start it now and at every boot: systemctl enable --now quorvane.socket quorvane\n"
    "     (or two instances behind nginx: systemctl enable --now quorvane@1.socket\n"
    "     quorvane@2.socket quorvane@1 quorvane@2). The socket units keep the ports\n"
    "     open across restarts and upgrades.\n"
    "Failures are logged to /data/repo/quorvane/logs/quorvane.log, every line to the\n"
    "journal (journalctl -u quorvane). Examples (the nginx site, Redis failover) and\n"
    "the rest: /usr/share/doc/quorvane/README.Debian.\n";

TEST(DeployDeb, InstallsUpgradesRemovesAndPurgesInAThrowAwayRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs as root only";
    const std::string package = buildPackage();
    ASSERT_NE(package, "");
    // The machine's own users and configuration stay untouched throughout.
    const std::string host_passwd = ReadFile("/etc/passwd");
    const std::string host_group = ReadFile("/etc/group");
    const bool host_conf = fs::exists("/etc/quorvane");

    ThrowAwayRoot root;
    const fs::path conf_dir = root.path() / kConfDir;
    // An earlier `make install` left one file world-readable: dpkg keeps it
    // as the operator's, and the postinst says so instead of narrowing it.
    fs::create_directories(conf_dir);
    testsupport::WriteFile(conf_dir / "1.app.conf", ReadFile(DEPLOY_DIR "/1.app.conf"));
    fs::permissions(conf_dir / "1.app.conf", fs::perms(0644));
    const CommandResult installed = root.Dpkg({"--install", package});
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(root.Status(), "ii ");
    EXPECT_NE(installed.output.find("quorvane: /etc/quorvane/conf/1.app.conf has mode 0644, wider than 0640"),
              std::string::npos)
        << installed.output;
    EXPECT_NE(installed.output.find(kNextSteps), std::string::npos) << installed.output;

    // The user and group, the log directory, the configuration for root and the group.
    const long uid = testsupport::AccountId(ReadFile(root.path() / "etc/passwd"), "quorvane");
    const long gid = testsupport::AccountId(ReadFile(root.path() / "etc/group"), "quorvane");
    ASSERT_GT(uid, 0) << installed.output;
    ASSERT_GT(gid, 0) << installed.output;
    const struct stat logs = statOf(root.path() / "data/repo/quorvane/logs");
    EXPECT_EQ(logs.st_mode & 07777, 0750u);
    EXPECT_EQ(static_cast<long>(logs.st_uid), uid);
    for (const char* name : kConfNames) {
        SCOPED_TRACE(name);
        const struct stat info = statOf(conf_dir / name);
        EXPECT_EQ(info.st_mode & 07777, std::string_view(name) == "1.app.conf" ? 0644u : 0640u);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(static_cast<long>(info.st_gid), gid);
    }
    EXPECT_TRUE(fs::is_regular_file(root.path() / "usr/bin/quorvane"));

    // The operator enables the single service and an instance (systemctl
    // works on a root directory offline); a purge takes the links away.
    const CommandResult enabled = RunCommand(
        {"systemctl", "--root=" + root.path().string(), "enable", "quorvane.service", "quorvane@1.service"});
    ASSERT_EQ(enabled.status, 0) << enabled.output;
    const fs::path wants = root.path() / "etc/systemd/system/multi-user.target.wants";
    ASSERT_TRUE(fs::is_symlink(wants / "quorvane.service")) << enabled.output;
    ASSERT_TRUE(fs::is_symlink(wants / "quorvane@1.service")) << enabled.output;

    // The operator edits one file and narrows another; the same package
    // installed again (dpkg's upgrade path) keeps both as they are.
    const std::string edited = ReadFile(conf_dir / "app.conf") + "redisPassword = secret\n";
    testsupport::WriteFile(conf_dir / "app.conf", edited);
    fs::permissions(conf_dir / "2.app.conf", fs::perms(0600));
    const CommandResult upgraded = root.Dpkg({"--install", package});
    ASSERT_EQ(upgraded.status, 0) << upgraded.output;
    EXPECT_EQ(upgraded.output.find("Next:"), std::string::npos) << upgraded.output;
    EXPECT_EQ(ReadFile(conf_dir / "app.conf"), edited);
    EXPECT_EQ(statOf(conf_dir / "app.conf").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(conf_dir / "2.app.conf").st_mode & 07777, 0600u);

    // Removal takes the programs and units and keeps the configuration.
    const CommandResult removed = root.Dpkg({"--remove", "quorvane"});
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(root.Status(), "rc ");
    EXPECT_FALSE(fs::exists(root.path() / "usr/bin/quorvane"));
    EXPECT_FALSE(fs::exists(root.path() / "usr/lib/systemd/system/quorvane.service"));
    EXPECT_EQ(ReadFile(conf_dir / "app.conf"), edited);

    // Purging takes the configuration, edited or not, the links enabling
    // made and the empty log directory; the user stays.
    const CommandResult purged = root.Dpkg({"--purge", "quorvane"});
    ASSERT_EQ(purged.status, 0) << purged.output;
    EXPECT_EQ(root.Status(), "");
    EXPECT_FALSE(fs::exists(root.path() / "etc/quorvane")) << purged.output;
    EXPECT_FALSE(fs::is_symlink(wants / "quorvane.service")) << purged.output;
    EXPECT_FALSE(fs::is_symlink(wants / "quorvane@1.service")) << purged.output;
    EXPECT_FALSE(fs::exists(root.path() / "data/repo/quorvane")) << purged.output;
    EXPECT_EQ(testsupport::AccountId(ReadFile(root.path() / "etc/passwd"), "quorvane"), uid);

    EXPECT_EQ(ReadFile("/etc/passwd"), host_passwd);
    EXPECT_EQ(ReadFile("/etc/group"), host_group);
    EXPECT_EQ(fs::exists("/etc/quorvane"), host_conf);
}

// A run as root before the package (`make run`, or the program started by
// hand) left the log directory and the service's log files root's. After
// the install the service's user appends to its log file, as the service
// does when its unit starts it; what is not the service's own log stays
// root's, and no link makes root hand over a file outside.
TEST(DeployDeb, HandsTheServiceTheLogFilesARootRunLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs as root only";
    const std::string package = buildPackage();
    ASSERT_NE(package, "");

    ThrowAwayRoot root;
    // The service's user reaches the log directories through the temporary root.
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path logs = root.path() / "data/repo/quorvane/logs";
    const fs::path instance_logs = root.path() / "data/repo/quorvane-1/logs";
    fs::create_directories(logs);
    fs::create_directories(instance_logs);
    for (const fs::path& dir : {root.path() / "data", root.path() / "data/repo", logs.parent_path(), logs,
                                instance_logs.parent_path(), instance_logs}) {
        fs::permissions(dir, fs::perms(0755));
    }
    const fs::path outside = root.path() / "etc/outside";
    testsupport::WriteFile(outside, "root's own\n");
    const std::vector<std::pair<fs::path, std::string>> left = {
        {logs / "quorvane.log", "2026/12/17 10:00:00.000 [C] [main.cpp:57]  a line of the run as root\n"},
        {logs / "quorvane.2026-12-16.log", "an older day\n"},
        {logs / "quorvane.2026-12-15.001.log", "a second file of a day\n"},
        {logs / "notes.txt", "the operator's\n"},
        {instance_logs / "quorvane-1.log", "an instance's run as root\n"},
    };
    for (const auto& [path, text] : left) {
        testsupport::WriteFile(path, text);
        fs::permissions(path, fs::perms(0640));
    }
    fs::create_symlink(outside, logs / "quorvane.2026-12-14.log");
    fs::create_hard_link(outside, logs / "quorvane.2026-12-13.log");

    const CommandResult installed = root.Dpkg({"--install", package});
    ASSERT_EQ(installed.status, 0) << installed.output;
    const long uid = testsupport::AccountId(ReadFile(root.path() / "etc/passwd"), "quorvane");
    const long gid = testsupport::AccountId(ReadFile(root.path() / "etc/group"), "quorvane");
    ASSERT_GT(uid, 0) << installed.output;
    ASSERT_GT(gid, 0) << installed.output;

    const struct stat logs_info = statOf(logs);
    EXPECT_EQ(static_cast<long>(logs_info.st_uid), uid);
    EXPECT_EQ(logs_info.st_mode & 07777, 0750u);
    for (const auto& [path, text] : left) {
        SCOPED_TRACE(path.string());
        const struct stat info = statOf(path);
        const bool own = path.filename() != "notes.txt";
        EXPECT_EQ(static_cast<long>(info.st_uid), own ? uid : 0);
        EXPECT_EQ(static_cast<long>(info.st_gid), own ? gid : 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(ReadFile(path), text);
    }
    const struct stat outside_info = statOf(outside);
    EXPECT_EQ(outside_info.st_uid, 0u);
    EXPECT_EQ(outside_info.st_gid, 0u);
    EXPECT_EQ(ReadFile(outside), "root's own\n");

    // The service's user, with its ids and no others, appends to the log file.
    const CommandResult appended = RunCommand(
        {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "--", "sh",
         "-c", "echo 'a line of the service' >> \"$0\"", (logs / "quorvane.log").string()});
    EXPECT_EQ(appended.status, 0) << appended.output;
    EXPECT_EQ(ReadFile(logs / "quorvane.log"),
              "2026/12/17 10:00:00.000 [C] [main.cpp:57]  a line of the run as root\na line of the service\n");
}

}  // namespace
