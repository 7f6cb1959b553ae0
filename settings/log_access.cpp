#include "settings/log_access.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace settings {

namespace {

// A child that could not take the account's ids exits so; errno values stay
// far below it.
constexpr int kCannotTell = 255;

// errno of access(2) on `path` for `mode` as `account`; 0 when allowed, and
// also when this process has no way to take the account's ids (it is neither
// root nor that user): then nothing can be told.
int accessAs(const Account& account, const std::string& path, int mode) {
    if (account.uid == ::geteuid()) {
        return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
    }
    if (::geteuid() != 0) return 0;
    const pid_t child = ::fork();
    if (child < 0) return 0;
    if (child == 0) {
        // Only system calls between fork and _exit. Groups first: after
        // setuid there is no privilege left to set them.
        if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
            ::setuid(account.uid) != 0) {
            ::_exit(kCannotTell);
        }
        ::_exit(::access(path.c_str(), mode) == 0 ? 0 : errno);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kCannotTell) return 0;
    return WEXITSTATUS(status);
}

}  // namespace

std::string LogFilePath(std::string_view appname) {
    std::string path = "/data/repo/";
    path.append(appname).append("/logs/").append(appname).append(".log");
    return path;
}

base::Result<Account> FindAccount(const std::string& name) {
    const passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) return base::Error{"no user " + base::Quoted(name)};
    Account account{name, entry->pw_uid, entry->pw_gid, {}};
    // getgrouplist says how many groups there are when the room given is too small.
    int room = 32;
    for (int tries = 0; tries < 4; ++tries) {
        account.groups.resize(static_cast<std::size_t>(room));
        int found = room;
        if (::getgrouplist(name.c_str(), account.gid, account.groups.data(), &found) >= 0) {
            account.groups.resize(static_cast<std::size_t>(found));
            return account;
        }
        room = found > room ? found : room * 2;
    }
    return base::Error{"the groups of user " + base::Quoted(name) + " cannot be listed"};
}

Account ServiceAccount() {
    if (::geteuid() == 0) {
        if (auto service = FindAccount(kServiceUser); service.ok()) return service.value();
    }
    // The ids this process already has: its own access is tested directly,
    // so its groups need no listing.
    Account self{"", ::geteuid(), ::getegid(), {}};
    const passwd* entry = ::getpwuid(self.uid);
    self.name = entry != nullptr ? std::string(entry->pw_name) : std::to_string(self.uid);
    return self;
}

std::string LogFileProblem(const std::string& path, const Account& account) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return "";
    // The sink appends to the file when it is there and creates it otherwise,
    // which takes writing to and searching its folder.
    if (::stat(path.c_str(), &info) == 0) {
        if (const int failed = accessAs(account, path, W_OK); failed != 0) {
            return "cannot be opened by user " + account.name + " (" + base::ErrnoText(failed) + ")";
        }
        return "";
    }
    if (const int failed = accessAs(account, folder, W_OK | X_OK); failed != 0) {
        return "cannot be created in " + folder + " by user " + account.name + " (" + base::ErrnoText(failed) + ")";
    }
    return "";
}

}  // namespace settings
