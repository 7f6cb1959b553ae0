// Helpers shared by the logging tests: a fixed local time zone (two hours
// east of UTC, no daylight saving time) set before any test runs, local
// time points, a temporary directory and standard-error capture.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "logging/logger.hpp"

namespace logtest {

inline const bool kZoneSet = [] {
    ::setenv("TZ", "XST-2", 1);
    ::tzset();
    return true;
}();

// A local time in the fixed zone.
inline logging::TimePoint Local(int year, int month, int day, int hour, int minute, int second, int millis = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::time_point_cast<logging::TimePoint::duration>(
        std::chrono::system_clock::from_time_t(::mktime(&tm)) + std::chrono::milliseconds(millis));
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "logtest.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

inline unsigned Mode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

inline void SetModificationTime(const std::string& path, logging::TimePoint when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Runs `body` with standard error redirected to a file and returns what was written.
inline std::string CaptureStderr(const std::function<void()>& body) {
    TempDir dir;
    const std::string path = dir / "stderr";
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    body();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    return ReadFile(path);
}

}  // namespace logtest

namespace logtest {

// Runs `body` with standard output redirected to a file and returns what was written.
inline std::string CaptureStdout(const std::function<void()>& body) {
    std::fflush(stdout);
    TempDir dir;
    const std::string path = dir / "stdout";
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved = ::dup(1);
    ::dup2(file, 1);
    body();
    ::dup2(saved, 1);
    ::close(saved);
    ::close(file);
    return ReadFile(path);
}

}  // namespace logtest
