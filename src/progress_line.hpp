// The status line on a terminal while the probe tool reads the video.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "pyref.hpp"

namespace velgrin {

// One status line on a terminal's standard error while the records are
// read: the presentation time reached and the frames (or packets) read so
// far, rewritten at most ten times a second, cut to the terminal's width,
// and erased at the end, so that the terminal then shows what it shows
// without it. Nothing at all is written when standard error is not a
// terminal. The line is a courtesy: when writing it fails, it stops, and
// the run goes on (only a Ctrl-C is passed on).
//
// Once the line is shown, the tool also reads the container's start and
// length from the file's header, a child of its own that ends in
// milliseconds; with them the line shows the share read and an estimate of
// the time left. A frame probe that has run for ten seconds says once, on a
// line of its own, that the packet probe reads the same file in seconds.
class ProgressLine {
public:
    // `unit` names what is counted: "frame" or "packet". `tool` and `video`
    // (either may be null: no header read) are the probe tool as found and
    // the path it reads; `frame_probe` says whether it decodes every frame.
    ProgressLine(const char* unit, PyObject* tool, PyObject* video, bool frame_probe);
    // A line without a header read or the note.
    explicit ProgressLine(const char* unit) : ProgressLine(unit, nullptr, nullptr, false) {}
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine();

    void update(std::size_t count, double reached);
    // Erases the line at the end of the records.
    void erase_at_end();

private:
    using Clock = std::chrono::steady_clock;

    void erase();
    // Writes `text`; a failure other than a Ctrl-C stops the line.
    void write(const std::string& text);
    void start_header_read();
    // Takes the header read's answer once its child has ended; never waits.
    void poll_header_read();
    // Ends and reaps a header read still running.
    void end_header_read();
    // The share and the time left, or "" while the length is not known.
    std::string share_text(double reached) const;

    const char* unit_;
    Ref stream_;
    Ref tool_, video_;
    const bool frame_probe_;
    std::size_t columns_ = 0;
    std::size_t shown_ = 0;
    Clock::time_point started_, last_;
    Ref header_read_;  // the header read's Popen while it runs
    bool header_asked_ = false;
    double start_ = 0.0, length_ = 0.0;  // length 0: not known
    // (when, reached) at each update of the last seconds, for the rate.
    std::deque<std::pair<Clock::time_point, double>> samples_;
};

}  // namespace velgrin
