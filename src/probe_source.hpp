// Where the probe stage's records come from: the probe tool run as a child
// (the frame or the packet probe, tool_source.cpp), or the native reader
// (native_source.cpp). The probe stage (probe.cpp) drives either; the early
// start and a batch start them ahead of it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "probe_command.hpp"
#include "pyref.hpp"

namespace velgrin {

class FrameLists;
class ProgressLine;

class ProbeSource {
public:
    virtual ~ProbeSource() = default;
    ProbeSource(const ProbeSource&) = delete;
    ProbeSource& operator=(const ProbeSource&) = delete;

    PyObject* video() const { return video_.get(); }
    // The probe tool as found, or null: the tool the run asks what the file
    // holds when nothing could be charted.
    Ref tool_found() const;

    // Line 1: what is read and how, as shown.
    virtual Ref line_1() const = 0;
    // Starts the read ahead of the probe stage (the early start, a batch's
    // next files). False when it is not started: the probe stage then
    // meets the cause, and raises it.
    virtual bool start_ahead() = 0;
    // Starts the read for the probe stage, binding the names the run keeps
    // of it. `early`, a source started ahead on this file (or null), is
    // taken over when it reads what this would read now, and is ended
    // otherwise. Raises what keeps the read from starting.
    virtual void start(std::unique_ptr<ProbeSource> early) = 0;
    // The next records into `lists`, waiting a moment at the most, the
    // interpreter lock released and the signal handlers run meanwhile;
    // false once the records have ended.
    virtual bool next_records(FrameLists& lists) = 0;
    // How many records were read so far, and the time the last one reached.
    virtual std::size_t records_read() const = 0;
    virtual double time_reached() const = 0;
    // After the last records: the lists finished and the read ended; what
    // made the read end early is raised.
    virtual void finish(FrameLists& lists) = 0;
    // The message of the IndexError raised when the read gave no record.
    virtual std::string no_records_message() const = 0;
    // The status line while the records are read.
    virtual ProgressLine progress_line() const = 0;

protected:
    explicit ProbeSource(PyObject* video);

    Ref video_;
    const ProbeCommand command_;
};

// The source that the settings ask for on `video`, not started yet.
std::unique_ptr<ProbeSource> probe_source_for(PyObject* video);
// The two kinds.
std::unique_ptr<ProbeSource> tool_source(PyObject* video);
std::unique_ptr<ProbeSource> native_source(PyObject* video);

}  // namespace velgrin
