// The lines a run writes on standard error beside its seven, after line 7:
// a file that looks cut short or damaged, and the peak.
#pragma once

#include <string>

#include "pyref.hpp"

namespace velgrin {

// What the probe stage learnt of the file besides its frames: the length
// its container gives the stream (NaN when it gives none), and a report of
// damage ("the probe tool said: ...", empty for none). Each probe stage
// sets it anew.
void note_what_the_probe_met(double container_seconds, std::string damage);
// The report of damage in what the tool said on its standard error (see
// ChildRun::stderr_said): its error lines that tell of a file cut short or
// damaged; empty when none does.
std::string damage_the_tool_reported(const std::string& said);
// The length the container gives in the tool's output, the text of its
// last stream section ("duration=55.125000"); NaN when there is none.
double container_seconds_in(const std::string& output_tail);

// After line 7: one line when the tool reported a damaged or partial file,
// or when the frames end more than a second and 5% before the container's
// length; then, with VELGRIN_PEAK, one line giving the peak. The run goes
// on either way.
void tell_about_the_film();

}  // namespace velgrin
