// Whether the service's user could open the service's log file, for the
// configuration check. The service opens the file only at the end of its
// start-up, as the user its systemd units run it as, and a file it cannot
// open costs it no more than a line on standard error: it serves on without
// one. A file left root's by a run as root is the usual cause, so the check
// looks before the service starts. Start-up of the check tool only, on one
// thread: the access test as another user runs in a child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace settings {

// The user both systemd units run the service as (User= in quorvane.service
// and quorvane@.service).
inline constexpr const char* kServiceUser = "quorvane";

// The log file the service writes for `appname`:
// "/data/repo/" + appname + "/logs/" + appname + ".log". The service opens
// this very path (main.cpp), so the check and the service cannot disagree.
std::string LogFilePath(std::string_view appname);

// A user as the kernel sees it when it checks access: its ids and every group
// it is in.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// `name`'s account from the user database, or why there is none.
base::Result<Account> FindAccount(const std::string& name);

// The user whose access the check tests. Run as root (by hand, after an
// install), root itself could open any file, so the answer would say nothing:
// then the service's user, kServiceUser, when it exists. Otherwise the user
// running the check, which is the service's user where the units run it
// (their ExecStartPre= runs as User=).
Account ServiceAccount();

// Why `account` could not open `path` for appending, as the log file's sink
// opens it (creating it when missing), e.g. "cannot be opened by user
// quorvane: permission denied"; "" when it could. Also "" when the folder
// that would hold the file does not exist: the service then logs without a
// file, which is how it runs where nothing made that folder (a run without
// root). As root for another account, the test runs in a child process that
// takes that account's ids, so access control lists, groups and read-only
// mounts count as they will for the service.
std::string LogFileProblem(const std::string& path, const Account& account);

}  // namespace settings
