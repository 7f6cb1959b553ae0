/*
 * Filters a log line by level, builds it in full with time header and optional colour, then writes
 * it to the descriptor under a lock shared by all console sinks. Init only adjusts the level and
 * colour, so a sink works on its defaults without it.
 */
#include "logging/console_sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "logging/json_settings.hpp"
#include "logging/local_time.hpp"

namespace logging {
namespace {

constexpr std::string_view kColors[] = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};

// One lock for every console sink: they share the terminal.
std::mutex& consoleLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string_view LevelColor(int level) {
    if (level < 0 || level > 7) return kColors[0];
    return kColors[level];
}

base::Status ConsoleSink::Init(std::string_view settings_json) {
    auto parsed = JsonSettings::Parse(settings_json);
    if (!parsed.ok()) return parsed.error();
    // Settings are read into copies first, so a failed read leaves the sink as it was. The clamp
    // comes before the narrowing to int; -1 silences level 0 and up.
    std::int64_t level = level_;
    bool color = color_;
    if (auto st = parsed.value().GetInt("level", level); !st.ok()) return st;
    if (auto st = parsed.value().GetBool("color", color); !st.ok()) return st;
    if (level < -1) level = -1;
    if (level > 7) level = 7;
    level_ = static_cast<int>(level);
    color_ = color;
    return {};
}

base::Status ConsoleSink::Write(TimePoint when, std::string_view text, int level) {
    if (level > level_) return {};
    if (single_line_end_ && text.ends_with('\n')) text.remove_suffix(1);
    thread_local std::string line;
    line.clear();
    AppendTimeHeader(line, when);
    if (color_) {
        line += "\x1b[";
        line += LevelColor(level);
        line += 'm';
        line += text;
        line += "\x1b[0m";
    } else {
        line += text;
    }
    line += '\n';
    // Held across the whole loop, so another sink cannot cut in after a partial write.
    std::lock_guard<std::mutex> hold(consoleLock());
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace logging
