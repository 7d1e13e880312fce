// The probe tool's child process: its start, the readers of its two
// streams, and its one shutdown.
#include "child_run.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "interpreter.hpp"
#include "namespace.hpp"
#include "platform.hpp"
#include "settings.hpp"
#include "stream_readers.hpp"
#include "tool_signals.hpp"

namespace velgrin {

using scan::Block;

// Where a start of a command runs: the working folder, and the file that
// the tool's name leads to (both differ for the same words once a thread of
// the program changes the working folder or PATH). Outside the anonymous
// namespace, as ChildRun::State holds one.
struct Origin {
    std::string folder, tool;
    bool operator==(const Origin&) const = default;
};

namespace {

// Where a start of `command` runs now; nothing when that cannot be told (a
// working folder that was removed, say).
std::optional<Origin> origin_of(PyObject* command) {
    try {
        Ref os = lookup(names().os.get());
        Ref folder = check(PyObject_CallMethod(os.get(), "getcwd", nullptr));
        Ref path = environment_value("PATH");
        const std::optional<std::string> path_text =
            path.get() == Py_None ? std::nullopt : std::optional(file_system_text(path.get()));
        return Origin{file_system_text(folder.get()),
                      platform::tool_file(file_system_text(item(command, 0).get()),
                                          path_text ? path_text->c_str() : nullptr)};
    } catch (const PyErrorPending& failure) {
        clear_only_an_exception(failure);
        return std::nullopt;
    }
}

}  // namespace

// Owns the running child for the length of the read. Every way the run ends
// goes through one shutdown: the child is ended at the operating-system
// level unless it has ended by itself, both helper threads are told to stop
// and joined, we close the read ends of both pipes, and the child is reaped.
struct ChildRun::State {
    State(std::unique_ptr<ToolSignals> signals, PyObject* child, const scan::Keys& keys)
        : signals_(std::move(signals)), child_(Ref::borrow(child)), handle_(platform::child_handle(child)) {
        register_child(handle_);
        try {
            stop_.emplace();
            if (stop_->failed()) {
                const int error = stop_->error();
                stop_.reset();
                platform::set_os_error(error);
                Ref cause = Ref::steal(ErrorScope().take());
                PyErr_Format(PyExc_OSError, "cannot make the stop signal for the probe tool's readers: %S",
                             cause.get());
                fail();
            }
            try {
                stderr_.emplace(platform::pipe_end(attr(child, names().stderr_name.get()).get()), *stop_);
                output_.emplace(platform::pipe_end(attr(child, names().stdout_name.get()).get()), *stop_, keys);
            } catch (const std::system_error& e) {
                raise_text(PyExc_RuntimeError,
                           std::string("cannot start a thread to read the probe tool's output: ") + e.what());
            }
        } catch (...) {
            shutdown();
            throw;
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (!done_) shutdown();
    }

    bool finish() {
        const auto grace = std::chrono::seconds(1);
        const auto start = std::chrono::steady_clock::now();
        while (platform::child_running(handle_) && std::chrono::steady_clock::now() - start < grace) {
            released([]() noexcept {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return 0;
            });
            check_signals();
        }
        const bool ended_here = platform::child_running(handle_);
        done_ = true;
        shutdown();
        if (PyErr_Occurred()) fail();
        stderr_said_ = stderr_->said();
        return ended_here;
    }

    void shutdown() noexcept {
        platform::kill_child(handle_);
        if (stop_) stop_->raise();
        if (output_) output_->join();
        if (stderr_) stderr_->join();
        InternedNames& k = names();
        for (PyObject* pipe : {k.stdout_name.get(), k.stderr_name.get()})
            keeping_first_error([&] { call_method(attr(child_.get(), pipe).get(), k.close.get()); });
        keeping_first_error([&] { call_method(child_.get(), k.wait.get()); });
        unregister_child(handle_);
    }

    std::unique_ptr<ToolSignals> signals_;  // from before the child starts until it is reaped
    Ref child_;
    platform::ChildHandle handle_ = 0;
    std::optional<platform::StopSignal> stop_;
    std::optional<StderrTail> stderr_;
    std::optional<OutputReader> output_;
    std::string stderr_said_;
    std::optional<Origin> origin_;  // where the child was started, when that held throughout its start
    bool done_ = false;
};

std::unique_ptr<ChildRun> ChildRun::start(PyObject* command, const scan::Keys& keys, PyObject* name) {
    InternedNames& k = names();
    auto signals = std::make_unique<ToolSignals>();
    const std::optional<Origin> origin = origin_of(command);
    Ref subprocess = lookup(k.subprocess.get());
    Ref pipe = attr(subprocess.get(), k.PIPE.get());
    Ref child = call_kw(attr(subprocess.get(), k.Popen.get()).get(), {command, pipe.get(), pipe.get(), k.utf8_text.get()},
                        k.kw_popen.get());
    std::unique_ptr<State> state;
    try {
        if (name != nullptr) store(name, child.get());
    } catch (const PyErrorPending&) {
        state = std::make_unique<State>(std::move(signals), child.get(), keys);  // ends the child
        throw;
    }
    state = std::make_unique<State>(std::move(signals), child.get(), keys);
    if (origin && origin_of(command) == origin) state->origin_ = origin;  // Popen lets other threads run
    state->signals_->child_owned();
    return std::unique_ptr<ChildRun>(new ChildRun(std::move(state)));
}

ChildRun::ChildRun(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildRun::~ChildRun() = default;

PyObject* ChildRun::child() const { return state_->child_.get(); }

bool ChildRun::runs(PyObject* command) const {
    if (!state_->origin_) return false;
    Ref args = attr(child(), names().args.get());
    if (check(PyObject_RichCompareBool(args.get(), command, Py_EQ)) != 1) return false;
    return origin_of(command) == state_->origin_;
}
bool ChildRun::next(Block& out) { return state_->output_->next(out); }
bool ChildRun::finish() { return state_->finish(); }
const std::string& ChildRun::stderr_said() const { return state_->stderr_said_; }

}  // namespace velgrin
