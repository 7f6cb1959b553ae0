// The console sink: coloured log lines on standard output. Settings are a
// JSON object {"level": 7, "color": true}. Each line (time header, text, line
// feed) leaves in one write under a process-wide console lock, so lines from
// several writers never interleave. Safe for concurrent use.
//
// The same writer serves the "stderr" sink kind: plain lines on standard
// error, for a service whose standard streams go to a journal. The run mode
// never removes it (only the sink named "console" goes outside dev), and a
// text that ends in its own line feed (a request record) gets no second one,
// which a journal would keep as an empty entry.
#pragma once

#include <string_view>

#include "logging/logger.hpp"

namespace logging {

class ConsoleSink : public Sink {
public:
    // `fd` is where lines go; standard output unless a test says otherwise.
    explicit ConsoleSink(int fd = 1) : fd_(fd) {}
    // The "stderr" kind: no colour unless its settings ask for it, one line
    // end per line.
    static ConsoleSink ForJournal(int fd = 2) {
        ConsoleSink sink(fd);
        sink.color_ = false;
        sink.single_line_end_ = true;
        return sink;
    }

    base::Status Init(std::string_view settings_json) override;
    // Output failures are not reported: standard output going away must not
    // turn every log line into an error line.
    base::Status Write(TimePoint when, std::string_view text, int level) override;
    void Flush() override {}

private:
    int fd_;
    int level_ = 7;
    bool color_ = true;
    bool single_line_end_ = false;
};

// The escape-sequence colour of a level ("1;37" for 0 ... "1;44" for 7).
std::string_view LevelColor(int level);

}  // namespace logging
