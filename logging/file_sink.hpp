// The file sink: appends log lines to one file, renames it with its date and
// starts a new one when the day changes (or the file reaches a line count or
// a size), and deletes old rotated files. Settings are a JSON object with
// keys matched without regard to case: filename (required), maxlines,
// maxsize, daily, maxdays, rotate, level, perm, rotateperm.
//
// Threads: Write and Flush may come from several threads. A reader/writer
// lock guards the file: the shared side tests whether rotation is due, the
// exclusive side rotates and writes, so no line is written while the file is
// being renamed and reopened. The sink's own background thread wakes at
// local midnight to rotate an idle file and runs the retention walk after
// each rotation, so callers never pay for either.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logging/logger.hpp"

namespace logging {

struct FileSinkOptions {
    Clock clock = SystemNow;
    // The background thread wakes at each midnight deadline. Tests that run
    // on an injected clock turn this off and call RunMidnightCheck.
    bool midnight_timer = true;
};

class FileSink : public Sink {
public:
    explicit FileSink(FileSinkOptions options = {});
    // Stops the background thread and closes the file.
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    base::Status Init(std::string_view settings_json) override;
    base::Status Write(TimePoint when, std::string_view text, int level) override;
    // Forces the file to disk.
    void Flush() override;

    // What the midnight task does when it wakes: rotate with the clock's now
    // when rotation is due for the current day.
    void RunMidnightCheck();
    // Waits until retention work already requested has finished.
    void WaitIdle();

    // Derived from filename: the rotated name is name_without_ext + "." +
    // date + extension.
    const std::string& name_without_ext() const { return name_without_ext_; }
    const std::string& extension() const { return extension_; }

private:
    base::Status openLocked();
    bool rotationDueLocked(int day) const;
    base::Status rotateLocked(TimePoint t);
    void reportRotationError(const base::Error& error) const;
    void requestRetention();
    void runRetention();
    void backgroundLoop();

    const FileSinkOptions options_;

    // Settings; fixed after Init.
    std::string filename_;
    std::int64_t max_lines_ = 0;
    std::int64_t max_size_ = 0;
    bool daily_ = true;
    std::int64_t max_days_ = 7;
    bool rotate_ = true;
    int level_ = 7;
    std::string perm_ = "0660";
    std::string rotate_perm_ = "0440";
    std::string name_without_ext_;
    std::string extension_;

    // The open file and its counters; guarded by file_lock_.
    mutable std::shared_mutex file_lock_;
    int fd_ = -1;
    std::int64_t lines_ = 0;
    std::int64_t size_ = 0;
    TimePoint open_time_{};
    int open_day_ = 0;
    std::string line_;  // reused for every line

    // Work for the background thread; guarded by work_lock_. Lock order:
    // file_lock_ before work_lock_, never the other way.
    std::mutex work_lock_;
    std::condition_variable work_wake_;
    std::set<TimePoint> midnights_;  // one per open of the file, while pending
    bool retention_pending_ = false;
    bool retention_running_ = false;
    bool stop_ = false;
    std::thread background_;
};

}  // namespace logging
