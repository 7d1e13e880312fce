// Checks of the POSIX platform layer on its own: a read of a pipe with the
// stop signal raised still gives what the pipe holds, then stops; a child
// is seen running, ended and then seen ended (but not reaped); pipes are
// widened to a mebibyte, so many at a time.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.hpp"

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

void bytes_in_the_pipe_are_read_before_a_stop() {
    int ends[2];
    expect(pipe(ends) == 0, "pipe");
    const char said[] = "pts_time=1.5\npkt_size=";
    expect(write(ends[1], said, sizeof said - 1) == static_cast<ssize_t>(sizeof said - 1), "write");
    velgrin::platform::StopSignal stop;
    stop.raise();
    expect(stop.raised(), "the signal is seen raised");
    char buffer[256];
    const long got = velgrin::platform::read_some(ends[0], buffer, sizeof buffer, stop);
    expect(got == static_cast<long>(sizeof said - 1) && std::memcmp(buffer, said, sizeof said - 1) == 0,
           "what the pipe held is read after the stop");
    expect(velgrin::platform::read_some(ends[0], buffer, sizeof buffer, stop) == velgrin::platform::read_stopped,
           "then the read stops, the writer still open");
    close(ends[1]);
    expect(velgrin::platform::read_some(ends[0], buffer, sizeof buffer, stop) == velgrin::platform::read_end,
           "a closed writer is the end, stop or not");
    close(ends[0]);
}

void a_child_is_ended_and_left_to_be_reaped() {
    const pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    expect(velgrin::platform::child_running(child), "a sleeping child runs");
    velgrin::platform::kill_child(child);
    for (int i = 0; i < 500 && velgrin::platform::child_running(child); ++i) usleep(10000);
    expect(!velgrin::platform::child_running(child), "an ended child is seen ended");
    int status = 0;
    expect(waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
           "the child is still there to be reaped, ended by SIGKILL");
}

#ifdef F_SETPIPE_SZ
// Where the system lets a pipe hold a mebibyte, the first pipes are
// widened, those beyond the limit keep their size, and one given back
// makes room for another.
void so_many_pipes_are_widened_at_a_time() {
    int max_size = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(f, "%d", &max_size) != 1) max_size = 0;
        std::fclose(f);
    }
    if (max_size < (1 << 20)) return;
    constexpr int count = velgrin::platform::widened_pipes + 1;
    int ends[count][2];
    std::unique_ptr<velgrin::platform::WidenedPipe> widened[count];
    for (int i = 0; i < count; ++i) {
        expect(pipe(ends[i]) == 0, "pipe");
        widened[i] = std::make_unique<velgrin::platform::WidenedPipe>(ends[i][0]);
    }
    for (int i = 0; i < count - 1; ++i)
        expect(widened[i]->widened() && fcntl(ends[i][0], F_GETPIPE_SZ) == (1 << 20),
               "a pipe within the limit holds a mebibyte");
    expect(!widened[count - 1]->widened() && fcntl(ends[count - 1][0], F_GETPIPE_SZ) < (1 << 20),
           "a pipe beyond the limit keeps its size");
    widened[0].reset();
    int another[2];
    expect(pipe(another) == 0, "pipe");
    {
        const velgrin::platform::WidenedPipe again(another[0]);
        expect(again.widened() && fcntl(another[0], F_GETPIPE_SZ) == (1 << 20),
               "a pipe given back makes room for another");
    }
    for (auto& each : widened) each.reset();
    for (auto& pair : ends) close(pair[0]), close(pair[1]);
    close(another[0]);
    close(another[1]);
}
#else
void so_many_pipes_are_widened_at_a_time() {}
#endif

}  // namespace

int main() {
    bytes_in_the_pipe_are_read_before_a_stop();
    a_child_is_ended_and_left_to_be_reaped();
    so_many_pipes_are_widened_at_a_time();
    if (failures == 0) std::puts("platform layer: all checks passed");
    return failures == 0 ? 0 : 1;
}
