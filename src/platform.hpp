// Everything that differs between Windows and the other systems.
#pragma once

#include <cstddef>
#include <string>

namespace velgrin::platform {

// The probe tool as it is started and shown: .\ffprobe.exe on Windows;
// elsewhere ./ffprobe when the working folder holds an executable of that
// name, else ffprobe from the PATH.
std::string probe_tool();

// Why the tool cannot be started, when that can be told before starting it
// (it is neither in the working folder nor on the PATH); empty otherwise.
std::string probe_tool_missing(const std::string& tool);

// Reads up to `size` bytes from a file descriptor of this process (the C
// runtime's descriptor on Windows). Returns the count, 0 at the end, -1 on error.
long read_some(int fd, char* buffer, std::size_t size);

// After a failed run on Windows, keeps the launcher's console window open
// until Enter is pressed, once the interpreter has shown the error. Does
// nothing elsewhere. Must be called with the error pending; keeps it pending.
void arm_console_pause();

}  // namespace velgrin::platform
