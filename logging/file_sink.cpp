/*
 * Appends log records to a file, renames that file away when it reaches a line or size limit or
 * the day changes, and deletes renamed files past their retention. Init reads the settings, opens
 * the file and starts a background thread; Write and the midnight check both rotate through
 * rotateLocked, which reopens the file and queues a retention pass for that thread. file_lock_
 * guards the descriptor and counters, work_lock_ the thread's queue. Where both are needed,
 * file_lock_ is taken first.
 */
#include "logging/file_sink.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

#include "base/text.hpp"
#include "logging/format.hpp"
#include "logging/json_settings.hpp"
#include "logging/local_time.hpp"

namespace logging {
namespace {

// Retention longer than this keeps everything (and keeps the day count from
// overflowing the clock's range).
constexpr std::int64_t kMaxRetentionDays = 100'000;
constexpr std::size_t kCountBlock = 32768;
// Rotated names carry exactly three digits, so a larger number would not fit the digit buffer in
// rotateLocked.
constexpr int kMaxRotationNumber = 999;

// Reads permission bits as base 8: "644" runs through 6, 52 and 420, which is 0644. Testing the
// limit after each digit keeps the value from overflowing; empty text is an error.
base::Result<mode_t> parseOctal(std::string_view text) {
    if (text.empty() || text.size() > 12) return base::Error{"invalid octal permission \"" + std::string(text) + "\""};
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return base::Error{"invalid octal permission \"" + std::string(text) + "\""};
        value = value * 8 + static_cast<unsigned>(c - '0');
        if (value > 07777) return base::Error{"invalid octal permission \"" + std::string(text) + "\""};
    }
    return static_cast<mode_t>(value);
}

// The last path element's part from its last "." on; "" when it has none.
std::string_view pathExt(std::string_view path) {
    for (std::size_t k = path.size(); k > 0; --k) {
        const char c = path[k - 1];
        if (c == '/') break;
        if (c == '.') return path.substr(k - 1);
    }
    return {};
}

// The last element, trailing slashes ignored ("/x/logs/" gives "logs").
std::string pathBase(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathClean(std::string_view path) {
    std::string clean;
    base::CleanPath(path, false, clean);
    return clean;
}

// Everything before the last element, cleaned.
std::string pathDir(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return pathClean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string pathJoin(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone, and a rotation
// will not rename over it.
bool pathExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

TimePoint modificationTime(const struct stat& info) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// write may take only part of the data, so the loop goes on from where it stopped and retries
// after a signal. On an error, the part already written stays in the file.
base::Status writeAll(int fd, std::string_view data, const std::string& filename) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error{"write " + filename + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs)};
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Counts line feeds block by block, so an unfinished last line is not counted and the file's size
// does not affect memory use.
base::Result<std::int64_t> countLines(const std::string& filename) {
    const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error{"open " + filename + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs)};
    std::vector<char> block(kCountBlock);
    std::int64_t lines = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            return base::Error{"read " + filename + ": " + base::ErrnoText(error, base::FirstLetter::kAsIs)};
        }
        if (n == 0) break;
        lines += std::count(block.data(), block.data() + n, '\n');
    }
    ::close(fd);
    return lines;
}

}  // namespace

FileSink::FileSink(FileSinkOptions options) : options_(std::move(options)) {}

// The stop flag is set under work_lock_ so the thread cannot miss it between its check and its
// wait. The join comes before file_lock_ is taken, because the thread may still need that lock to
// finish a midnight check; the other order could deadlock.
FileSink::~FileSink() {
    {
        std::lock_guard<std::mutex> hold(work_lock_);
        stop_ = true;
    }
    work_wake_.notify_all();
    if (background_.joinable()) background_.join();
    std::unique_lock<std::shared_mutex> hold(file_lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

base::Status FileSink::Init(std::string_view settings_json) {
    auto parsed = JsonSettings::Parse(settings_json.empty() ? std::string_view("{}") : settings_json);
    if (!parsed.ok()) return parsed.error();
    const JsonSettings& settings = parsed.value();
    std::int64_t level = level_;
    if (auto st = settings.GetString("filename", filename_); !st.ok()) return st;
    if (auto st = settings.GetInt("maxlines", max_lines_); !st.ok()) return st;
    if (auto st = settings.GetInt("maxsize", max_size_); !st.ok()) return st;
    if (auto st = settings.GetBool("daily", daily_); !st.ok()) return st;
    if (auto st = settings.GetInt("maxdays", max_days_); !st.ok()) return st;
    if (auto st = settings.GetBool("rotate", rotate_); !st.ok()) return st;
    if (auto st = settings.GetInt("level", level); !st.ok()) return st;
    if (auto st = settings.GetString("perm", perm_); !st.ok()) return st;
    if (auto st = settings.GetString("rotateperm", rotate_perm_); !st.ok()) return st;
    // Clamped while still 64 bits wide, so a huge setting cannot wrap when narrowed.
    level_ = static_cast<int>(std::clamp<std::int64_t>(level, -1, 7));
    if (filename_.empty()) return base::Error{"jsonconfig must have filename"};
    extension_ = std::string(pathExt(filename_));
    name_without_ext_ = filename_.substr(0, filename_.size() - extension_.size());
    // The default comes after the name is cut, since the cut uses the real extension's length. For
    // "app" the live file stays "app", while rotated ones start with "app." and end in ".log".
    if (extension_.empty()) extension_ = ".log";
    {
        std::unique_lock<std::shared_mutex> hold(file_lock_);
        if (auto st = openLocked(); !st.ok()) return st;
    }
    // Started last, once the settings are fixed and the file is open: the thread reads the file
    // name and retention days without a lock.
    background_ = std::thread([this] { backgroundLoop(); });
    return {};
}

// Needs file_lock_ held exclusively. Opens or creates the file for appending and resets the size,
// line count and open day that rotationDueLocked tests. A descriptor still in use is closed only
// after the new open has succeeded.
base::Status FileSink::openLocked() {
    const auto perm = parseOctal(perm_);
    if (!perm.ok()) return perm.error();
    const int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, perm.value());
    if (fd < 0) return base::Error{"open " + filename_ + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs)};
    // The creation mask must not decide who may read the log.
    (void)::fchmod(fd, perm.value());
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return base::Error{"get stat err: " + base::ErrnoText(errno, base::FirstLetter::kAsIs)};
    size_ = static_cast<std::int64_t>(info.st_size);
    open_time_ = options_.clock();
    open_day_ = ToLocal(open_time_).day;
    lines_ = 0;
    if (daily_ && options_.midnight_timer) {
        {
            // Taken while file_lock_ is held, which fixes the lock order for the class. The notify
            // makes the background thread recompute its wake-up time.
            std::lock_guard<std::mutex> hold(work_lock_);
            midnights_.insert(NextMidnight(open_time_));
        }
        work_wake_.notify_all();
    }
    // An existing file is read through only if a line limit needs the count; the size comes from
    // fstat at no such cost.
    if (size_ > 0 && max_lines_ > 0) {
        auto counted = countLines(filename_);
        if (!counted.ok()) return counted.error();
        lines_ = counted.value();
    }
    return {};
}

// A limit of zero or less is switched off. The limits are tested before a record is added, so the
// record that crosses one still goes into the old file: with maxsize 100 and size 99, the next
// record is written whole, and the one after it rotates.
bool FileSink::rotationDueLocked(int day) const {
    return (max_lines_ > 0 && lines_ >= max_lines_) || (max_size_ > 0 && size_ >= max_size_) ||
           (daily_ && day != open_day_);
}

// Needs file_lock_ held exclusively. Picks a free name, closes and renames the live file, then
// opens a fresh one under the original name. A failed rename or chmod is remembered rather than
// returned at once, so that logging resumes before the error is reported.
base::Status FileSink::rotateLocked(TimePoint t) {
    const auto rotate_perm = parseOctal(rotate_perm_);
    if (!rotate_perm.ok()) return rotate_perm.error();
    std::string problem;
    if (!pathExists(filename_)) {
        // Someone moved the file away: nothing to rename, just start a new one.
        problem = "lstat " + filename_ + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs);
    } else {
        const bool by_count = max_lines_ > 0 || max_size_ > 0;
        std::string date;
        // A purely daily rotation happens after the day has ended, so the file is dated by when it
        // was opened. With a line or size limit set, the moment of rotation is used instead.
        AppendDate(date, by_count ? t : open_time_);
        std::string target;
        bool found = false;
        if (!by_count) {
            target = name_without_ext_ + "." + date + extension_;
            found = !pathExists(target);
        }
        for (int number = 1; !found && number <= kMaxRotationNumber; ++number) {
            // Number 42 becomes "042", so names from the same day sort in the order of their
            // numbers.
            char digits[4] = {static_cast<char>('0' + number / 100), static_cast<char>('0' + number / 10 % 10),
                              static_cast<char>('0' + number % 10), '\0'};
            target = name_without_ext_ + "." + date + "." + digits + extension_;
            found = !pathExists(target);
        }
        // Returns before the descriptor is closed, so records keep going to the current file.
        if (!found) return base::Error{"Rotate: Cannot find free log number to rename " + filename_};
        ::close(fd_);
        // Cleared at once so that openLocked does not close the same number again, and so that
        // Write sees the file as closed if reopening fails.
        fd_ = -1;
        if (::rename(filename_.c_str(), target.c_str()) != 0) {
            problem = "rename " + filename_ + " " + target + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs);
        } else if (::chmod(target.c_str(), rotate_perm.value()) != 0) {
            problem = "chmod " + target + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs);
        }
    }
    // Runs even after a failed rename; the file then still has its old name and is simply appended
    // to again.
    const base::Status reopened = openLocked();
    requestRetention();
    if (!reopened.ok()) return base::Error{"Rotate StartLogger: " + reopened.error().text};
    if (!problem.empty()) return base::Error{"Rotate: " + problem};
    return {};
}

void FileSink::reportRotationError(const base::Error& error) const {
    WriteToStderr("FileLogWriter(" + base::Quoted(filename_) + "): " + error.text + "\n");
}

base::Status FileSink::Write(TimePoint when, std::string_view text, int level) {
    if (level > level_) return {};
    if (rotate_) {
        // Day 0 is a placeholder that rotationDueLocked ignores when daily_ is off, which saves
        // the conversion to local time.
        const int day = daily_ ? ToLocal(when).day : 0;
        bool due = false;
        {
            std::shared_lock<std::shared_mutex> hold(file_lock_);
            due = rotationDueLocked(day);
        }
        if (due) {
            std::unique_lock<std::shared_mutex> hold(file_lock_);
            // Asked again because another writer may have rotated between the two locks; without
            // this, the fresh file would be rotated as well.
            if (rotationDueLocked(day)) {
                // A failed rotation is only reported to standard error; the record is still
                // written below if a file is open.
                if (auto st = rotateLocked(when); !st.ok()) reportRotationError(st.error());
            }
        }
    }
    // Exclusive even for a plain append, because line_ is one buffer shared by all writers and the
    // counters change with it.
    std::unique_lock<std::shared_mutex> hold(file_lock_);
    line_.clear();
    AppendTimeHeader(line_, when);
    line_ += text;
    line_ += '\n';
    // Reached when an earlier rotation closed the file and could not open a new one.
    if (fd_ < 0) return base::Error{"write " + filename_ + ": file already closed"};
    if (auto st = writeAll(fd_, line_, filename_); !st.ok()) return st;
    ++lines_;
    size_ += static_cast<std::int64_t>(line_.size());
    return {};
}

void FileSink::Flush() {
    std::shared_lock<std::shared_mutex> hold(file_lock_);
    if (fd_ >= 0) (void)::fsync(fd_);
}

// Rotates a file that receives no records around midnight. If a write has already rotated it,
// open_day_ is today and the day test finds nothing to do.
void FileSink::RunMidnightCheck() {
    const TimePoint now = options_.clock();
    const int day = ToLocal(now).day;
    std::unique_lock<std::shared_mutex> hold(file_lock_);
    if (rotationDueLocked(day)) {
        if (auto st = rotateLocked(now); !st.ok()) reportRotationError(st.error());
    }
}

void FileSink::requestRetention() {
    {
        std::lock_guard<std::mutex> hold(work_lock_);
        retention_pending_ = true;
    }
    work_wake_.notify_all();
}

// Returns once no retention pass is queued or running, or when the sink is stopping. Pending
// midnights do not count as work.
void FileSink::WaitIdle() {
    std::unique_lock<std::mutex> hold(work_lock_);
    work_wake_.wait(hold, [this] { return stop_ || (!retention_pending_ && !retention_running_); });
}

// Holds work_lock_ except while doing a job. It must let go there: both jobs can be slow, and a
// midnight check takes file_lock_ and then work_lock_ again inside openLocked.
void FileSink::backgroundLoop() {
    std::unique_lock<std::mutex> hold(work_lock_);
    for (;;) {
        if (stop_) return;
        if (retention_pending_) {
            retention_pending_ = false;
            // Set under the same hold that clears the pending flag, so WaitIdle never sees a gap
            // between queued and running. A request arriving during the pass sets the flag again
            // and gets another pass.
            retention_running_ = true;
            hold.unlock();
            runRetention();
            hold.lock();
            retention_running_ = false;
            work_wake_.notify_all();
            continue;
        }
        if (!midnights_.empty()) {
            const TimePoint next = *midnights_.begin();
            if (SystemNow() >= next) {
                midnights_.erase(midnights_.begin());
                hold.unlock();
                RunMidnightCheck();
                hold.lock();
                continue;
            }
            // The system clock, so that a change of the wall clock moves the wake-up too.
            work_wake_.wait_until(hold, next);
            continue;
        }
        work_wake_.wait(hold);
    }
}

void FileSink::runRetention() {
    if (max_days_ > kMaxRetentionDays) return;
    // A negative setting puts the cutoff in the future, so closed logs of any recent age qualify.
    // The floor of -10,000 days keeps the sum in range: on a nanosecond clock, 100,000 days ahead
    // of today would overflow 64 bits.
    const std::int64_t days = std::max(max_days_, -kMaxRetentionDays / 10);
    const TimePoint cutoff = options_.clock() - std::chrono::hours(24) * days;
    const std::string prefix = pathBase(name_without_ext_);
    // The file being written matches the pattern too; it is never deleted,
    // even with a retention of zero days.
    struct stat live {};
    // The live file is recognised by device and inode, which hold even if it is reached by another
    // path or through a symbolic link.
    const bool have_live = ::stat(filename_.c_str(), &live) == 0;
    const auto report = [](const std::string& path, const std::string& error) {
        WriteToStderr("Unable to delete old log '" + path + "', error: " + error + "\n");
    };
    const std::string root = pathDir(filename_);
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) {
            // A subdirectory that vanished since it was listed is skipped silently, but a missing
            // root is reported.
            if (errno != ENOENT || dir == root) report(dir, "open " + dir + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs));
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(listing);
        std::sort(names.begin(), names.end());
        std::vector<std::string> subdirs;
        for (const std::string& name : names) {
            const std::string path = pathJoin(dir, name);
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0) {
                // Gone since the listing (a rotation renamed it): nothing to delete.
                if (errno != ENOENT) report(path, "lstat " + path + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs));
                continue;
            }
            if (S_ISDIR(info.st_mode)) {
                subdirs.push_back(path);
                continue;
            }
            // Matches the start and end of the name only, in subdirectories as well: for
            // "app.log", any file from "app" to ".log" qualifies, whether or not this sink wrote
            // it.
            if (!name.starts_with(prefix) || !name.ends_with(extension_)) continue;
            if (have_live && info.st_dev == live.st_dev && info.st_ino == live.st_ino) continue;
            // Age is the last modification, not the date in the name. With maxdays 7, a file last
            // changed more than 168 hours ago is removed.
            if (modificationTime(info) < cutoff) (void)::unlink(path.c_str());
        }
        // Depth first, in name order.
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
    }
}

}  // namespace logging
