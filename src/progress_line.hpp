// The status line on a terminal while the probe tool reads the video.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "pyref.hpp"

namespace velgrin {

// One status line on a terminal's standard error while the records are
// read: the presentation time reached and the frames (or packets) read so
// far, rewritten at most ten times a second, cut to the terminal's width,
// and erased at the end, so that the terminal then shows what it shows
// without it. Nothing at all is written when standard error is not a
// terminal. The line is a courtesy: when writing it fails, it stops, and
// the run goes on (only a Ctrl-C is passed on).
class ProgressLine {
public:
    // `unit` names what is counted: "frame" or "packet".
    explicit ProgressLine(const char* unit);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine();

    void update(std::size_t count, double reached);
    // Erases the line at the end of the records.
    void erase_at_end();

private:
    void erase();
    // Writes `text`; a failure other than a Ctrl-C stops the line.
    void write(const std::string& text);

    const char* unit_;
    Ref stream_;
    std::size_t columns_ = 0;
    std::size_t shown_ = 0;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace velgrin
