// What the chart's views share: the unit, clock times on the x axis, the
// readout under the cursor, the legend beside the axes, the window's size.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>

#include "handles.hpp"
#include "namespace.hpp"
#include "settings.hpp"
#include "traceback.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

// Figures arrive in KiB per second and are scaled, rounded and labelled by the one unit that the
// settings name, so a chart's numbers and its titles change together. Times are shown in plain
// seconds or as a clock, depending on the chart's length. Matplotlib calls back into C++ through
// function objects that own their closures; the tick formatter and the limits callback share one
// TimeAxis, so labels follow the current zoom. Layout and window size are settled on the figure
// itself, and conversions between Python sequences and vectors serve all of this. Python errors
// leave as C++ exceptions until a callback boundary turns them back.
constexpr Unit all_units[] = {
    {UnitId::kib, "KiB", "kibibytes per second, the default", "KiB", "KBps", "KBps", 1.0, 1.0, 0},
    {UnitId::kbit, "kbit", "kilobits per second", "kbit", "kbit/s", "kbps", 8192.0, 1000.0, 0},
    {UnitId::mbit, "Mbit", "megabits per second", "Mbit", "Mbit/s", "Mbps", 8192.0, 1'000'000.0, 2},
};

// The unit of an id is the entry at its place.
constexpr bool in_the_order_of_the_ids() {
    // unit() indexes the table by id without searching, so an entry added or moved out of the
    // order of the ids must stop the build.
    for (std::size_t at = 0; at < std::size(all_units); ++at)
        if (static_cast<std::size_t>(all_units[at].id) != at) return false;
    return true;
}
static_assert(in_the_order_of_the_ids());

}  // namespace

std::span<const Unit> units() { return all_units; }

// The match is exact, case included: "kbit" finds an entry, "Kbit" gives null. The pointer is into
// the static table, so nobody frees it.
const Unit* unit_named(std::string_view name) {
    for (const Unit& one : all_units)
        if (name == one.name) return &one;
    return nullptr;
}

const Unit& unit() {
    return all_units[static_cast<std::size_t>(settings().unit)];
}

// One KiB is 8192 bits, so 100 KiB/s becomes 100 * 8192 / 1000 = 819.2 in kbit and 0.8192 in Mbit.
// The value must still be in KiB: converting twice scales it twice.
double in_unit(double kib) {
    const Unit& u = unit();
    return kib * u.bits / u.divisor;
}

// In KiB the very object passed in comes back, keeping its Python type; in another unit the result
// is a new float.
Ref in_unit_number(PyObject* kib) {
    if (unit().kib()) return Ref::borrow(kib);
    return check(PyFloat_FromDouble(in_unit(as_double(kib))));
}

// In KiB the result is the caller's own list rather than a copy, so changing it would change the
// source.
Ref in_unit_list(PyObject* kib) {
    if (unit().kib()) return Ref::borrow(kib);
    const std::vector<double> values = doubles_of(kib);
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    // PyList_SET_ITEM takes over the reference, hence the release(). It is meant for a fresh list,
    // whose slots are still empty.
    for (std::size_t at = 0; at < values.size(); ++at)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(at), check(PyFloat_FromDouble(in_unit(values[at]))).release());
    return list;
}

Ref rate_title() {
    return unit().kib() ? names().kbps_text.copy() : check(PyUnicode_FromString(unit().rate));
}

Ref average_label(PyObject* mean, const char* prefix) {
    InterpreterHandles& h = handles();
    const Unit& u = unit();
    Ref rounded;
    // Python's round gives an integer when no places are passed, so a mean of 812.4 reads "812";
    // passing 0 places would read "812.0".
    if (u.decimals > 0) {
        Ref places = new_int(u.decimals);
        rounded = call(h.round.get(), {mean, places.get()});
    } else {
        rounded = call(h.round.get(), {mean});
    }
    Ref front = prefix != nullptr ? check(PyUnicode_FromString(prefix)) : names().avg_text.copy();
    Ref label = check(PyUnicode_Concat(front.get(), check(PyObject_Str(rounded.get())).get()));
    return check(PyUnicode_Concat(label.get(), rate_title().get()));
}

// `more` adds to the unit's own decimals: with 1, a KiB value shows one decimal and an Mbit value
// three. The value must already be in the unit.
std::string unit_number(double value, int more) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", unit().decimals + more, value);
    return text;
}

std::string rate_text(double value) { return unit_number(value, 1) + " " + unit().rate; }

std::string clock_text(double seconds, bool hours, int decimals) {
    // llround has no defined result for NaN or infinity, so these give an empty text.
    if (!std::isfinite(seconds)) return "";
    const bool negative = seconds < 0.0;
    const double scale = std::pow(10.0, decimals);
    // Rounding comes before the split into fields so that it carries: 59.96 at one decimal is 600
    // ticks, shown as "1:00.0" and not as "0:60.0".
    const long long ticks = std::llround(std::fabs(seconds) * scale);
    const long long whole = ticks / static_cast<long long>(scale);
    const long long part = ticks % static_cast<long long>(scale);
    char text[64];
    // Without hours the minutes run past 59: 3725 seconds is "62:05", and with hours "1:02:05".
    const long long h = whole / 3600, m = hours ? whole / 60 % 60 : whole / 60, s = whole % 60;
    int wrote = hours ? std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld", negative ? "-" : "", h, m, s)
                      : std::snprintf(text, sizeof text, "%s%lld:%02lld", negative ? "-" : "", m, s);
    std::string shown(text, wrote > 0 ? static_cast<std::size_t>(wrote) : 0);
    if (decimals > 0) {
        // The fraction's digits, zeros in front up to `decimals` of them.
        const std::string digits = std::to_string(part);
        shown.push_back('.');
        // The remainder has lost its leading zeros: at two decimals 5.07 leaves 7, which must be
        // shown as "07".
        if (digits.size() < static_cast<std::size_t>(decimals))
            shown.append(static_cast<std::size_t>(decimals) - digits.size(), '0');
        shown.append(digits);
    }
    return shown;
}

// `length` is the whole chart's, not this time's, so every text of a chart takes the same form,
// even for a time near zero.
std::string time_text(double seconds, double length, int decimals) {
    if (long_chart(length)) return clock_text(seconds, length >= 3600.0, decimals);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f s", decimals, seconds);
    return text;
}

namespace {

// The closure lives on the heap in a capsule; the capsule's destructor deletes it when the last
// reference to the function object is gone.
struct Held {
    Body body;
};

// Creation, reading and release must all give this name, since PyCapsule_GetPointer refuses a
// capsule whose name differs.
constexpr const char* held_name = "velgrin.function";

void release_held(PyObject* capsule) { delete static_cast<Held*>(PyCapsule_GetPointer(capsule, held_name)); }

// Matplotlib calls these (a formatter, format_coord, a callback): like
// sum_seconds, a place where the interpreter calls in and a failure becomes
// its pending error.
PyObject* call_held(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    // `self` is the capsule that python_function bound to the function. On a null pointer the
    // capsule call has already set the Python error, so returning null is enough; otherwise
    // release() hands the result's reference to the interpreter.
    return called_from_python("a chart function", nullptr, [&]() -> PyObject* {
        auto* held = static_cast<Held*>(PyCapsule_GetPointer(self, held_name));
        if (held == nullptr) return nullptr;
        return held->body(args, nargs).release();
    });
}

// Function objects keep a pointer to this definition, so it has to outlive them all. METH_FASTCALL
// is what makes the interpreter pass an argument array and a count, which the cast to PyCFunction
// hides.
PyMethodDef held_def = {
    "velgrin_chart_function",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_held)),
    METH_FASTCALL,
    nullptr,
};

// A step between ticks that gives about eight of them over `shown` seconds,
// one a clock reads easily.
double clock_step(double shown) {
    static constexpr double steps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1200, 1800,
                                       3600, 7200, 10800, 21600, 43200, 86400};
    // The first step that fits wins, so the table must stay ascending. For 600 seconds, 60 would
    // give 10 intervals, over the limit of 9, so 120 is taken and gives 5.
    for (const double step : steps)
        if (shown / step <= 9.0) return step;
    // Past nine days the step is a whole number of days: 20 days / 9 rounds up to 3, a tick every
    // three days.
    return steps[std::size(steps) - 1] * std::ceil(shown / (9.0 * 86400.0));
}

// `hours` is fixed once from the chart's length, while `step` changes with each new x range and
// tells the formatter whether to show a decimal.
struct TimeAxis {
    bool hours = false;
    double step = 60.0;
    Ref locator_class;
};

void renew_ticks(PyObject* axes, TimeAxis& axis) {
    Ref limits = check(PyObject_CallMethod(axes, "get_xlim", nullptr));
    const double from = as_double(item(limits.get(), 0).get()), to = as_double(item(limits.get(), 1).get());
    // The absolute value keeps this working for an axis whose limits run from high to low.
    axis.step = clock_step(std::fabs(to - from));
    Ref locator = check(PyObject_CallFunction(axis.locator_class.get(), "d", axis.step));
    Ref xaxis = check(PyObject_GetAttrString(axes, "xaxis"));
    check(PyObject_CallMethod(xaxis.get(), "set_major_locator", "O", locator.get()));
}

}  // namespace

Ref python_function(Body body) {
    // Until the capsule exists nothing else owns `held`, and a failed PyCapsule_New does not run
    // the destructor, so that path deletes it by hand. Afterwards the capsule alone may delete it.
    auto* held = new Held{std::move(body)};
    PyObject* capsule = PyCapsule_New(held, held_name, release_held);
    if (capsule == nullptr) {
        delete held;
        fail();
    }
    // The new function takes its own reference to the capsule. When `owner` goes, the function is
    // the only holder left; if creating it fails, `owner` frees the closure.
    Ref owner = Ref::steal(capsule);
    return check(PyCFunction_NewEx(&held_def, owner.get(), nullptr));
}

bool clock_chart(double length) { return settings().clock && long_chart(length); }

namespace {

// The step between times in a row, of those that rise, that a sort of them
// would put at the middle place (their count over 2), found without holding
// them: the steps of a long film would take 8 bytes a frame beside its
// lists. A positive double's bits, read as an integer, sort as the double
// does, so the middle step's bits are settled 16 at a time, each pass
// counting the steps that share the bits settled so far.
template <typename TimeAt>
double middle_rising_step(std::size_t count, TimeAt time_at) {
    // Four passes of 16 bits settle all 64, with 65,536 counters whatever the film's length.
    // `time_at` is called again in each pass and must give the same times.
    constexpr int digit_bits = 16;
    std::vector<std::size_t> counts(std::size_t{1} << digit_bits);
    std::uint64_t settled = 0;
    std::size_t rank = 0;
    for (int shift = 64 - digit_bits; shift >= 0; shift -= digit_bits) {
        // The mask covers the bits above this digit. The first pass has none, and is handled apart
        // because shifting a 64-bit value by 64 is undefined.
        const std::uint64_t known = shift == 64 - digit_bits ? 0 : ~std::uint64_t{0} << (shift + digit_bits);
        std::fill(counts.begin(), counts.end(), 0);
        double before = count > 0 ? time_at(0) : 0.0;
        for (std::size_t at = 1; at < count; ++at) {
            const double now = time_at(at);
            // Equal and falling times are left out, which also keeps each difference positive, as
            // the ordering by bits requires.
            if (now > before) {
                const auto bits = std::bit_cast<std::uint64_t>(now - before);
                if ((bits & known) == settled) ++counts[(bits >> shift) & (counts.size() - 1)];
            }
            before = now;
        }
        // Only the first pass sees every rising step, so the rank is set here: steps of 1, 1 and 3
        // give 3 / 2 = 1, the second smallest. With no rising step the interval is 0.
        if (shift == 64 - digit_bits) {
            std::size_t steps = 0;
            for (const std::size_t c : counts) steps += c;
            if (steps == 0) return 0.0;
            rank = steps / 2;
        }
        // The rank stays below the number of steps counted, so the walk ends inside the table.
        // With counts 3 and 5 and rank 4, the first bucket is passed and rank 1 remains within the
        // second, ready for the next pass.
        std::size_t digit = 0;
        while (rank >= counts[digit]) rank -= counts[digit++];
        settled |= std::uint64_t{digit} << shift;
    }
    return std::bit_cast<double>(settled);
}

}  // namespace

double frame_interval(const std::vector<double>& times) {
    return middle_rising_step(times.size(), [&times](std::size_t at) { return times[at]; });
}

double frame_interval(PyObject* times) {
    // This reference must last through the call below, whose lambda reads items through a raw
    // pointer. Each pass converts the items anew instead of keeping a vector of them.
    Ref list = check(PySequence_Fast(times, "a sequence of numbers is needed"));
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(list.get()));
    PyObject* const read = list.get();
    return middle_rising_step(count, [read](std::size_t at) {
        return as_double(PySequence_Fast_GET_ITEM(read, static_cast<Py_ssize_t>(at)));
    });
}

void label_time_axis(PyObject* axes, double length, const char* title) {
    if (!clock_chart(length)) return;
    // Shared ownership, because both Python functions below keep using the axis state after this
    // call returns.
    auto axis = std::make_shared<TimeAxis>();
    axis->hours = length >= 3600.0;
    Ref ticker = check(PyImport_ImportModule("matplotlib.ticker"));
    axis->locator_class = check(PyObject_GetAttrString(ticker.get(), "MultipleLocator"));
    Ref format = python_function([axis](PyObject* const* args, Py_ssize_t nargs) {
        if (nargs < 1) {
            PyErr_SetString(PyExc_TypeError, "a tick's value is needed");
            fail();
        }
        // Read at each call, since zooming changes the step. Those below a second are 0.1, 0.2 and
        // 0.5, so one decimal shows each exactly.
        const int decimals = axis->step < 1.0 ? 1 : 0;
        return utf8_text_replacing(clock_text(as_double(args[0]), axis->hours, decimals));
    });
    Ref formatter = check(PyObject_CallMethod(ticker.get(), "FuncFormatter", "O", format.get()));
    Ref xaxis = check(PyObject_GetAttrString(axes, "xaxis"));
    check(PyObject_CallMethod(xaxis.get(), "set_major_formatter", "O", formatter.get()));
    // The callback connected below answers only later changes of the limits, so the first locator
    // is set here.
    renew_ticks(axes, *axis);
    Ref renew = python_function([axis](PyObject* const* args, Py_ssize_t nargs) {
        if (nargs >= 1) renew_ticks(args[0], *axis);
        return Ref::borrow(Py_None);
    });
    Ref callbacks = check(PyObject_GetAttrString(axes, "callbacks"));
    check(PyObject_CallMethod(callbacks.get(), "connect", "sO", "xlim_changed", renew.get()));
    Ref shown = check(PyUnicode_FromFormat("%s (%s)", title, axis->hours ? "h:mm:ss" : "m:ss"));
    check(PyObject_CallMethod(axes, "set_xlabel", "O", shown.get()));
}

void set_readout(PyObject* axes, Readout readout) {
    // The closure moves into the function object, so whatever the readout captured lives as long
    // as the axes keep that function.
    Ref function = python_function([readout = std::move(readout)](PyObject* const* args, Py_ssize_t nargs) {
        if (nargs < 2) {
            PyErr_SetString(PyExc_TypeError, "format_coord takes x and y");
            fail();
        }
        return utf8_text_replacing(readout(as_double(args[0]), as_double(args[1])));
    });
    check(PyObject_SetAttrString(axes, "format_coord", function.get()));
}

void legend_beside(PyObject* axes, PyObject* handles) {
    Ref legend = check(PyObject_GetAttrString(axes, "legend"));
    // The anchor is in fractions of the axes: the legend's upper left corner sits just past the
    // right edge, level with the top.
    Ref anchor = check(Py_BuildValue("(dd)", 1.01, 1.0));
    Ref keywords = check(Py_BuildValue("{sssOsd}", "loc", "upper left", "bbox_to_anchor", anchor.get(),
                                       "borderaxespad", 0.0));
    if (handles != nullptr) check(PyDict_SetItemString(keywords.get(), "handles", handles));
    check(PyObject_Call(legend.get(), names().empty_tuple.get(), keywords.get()));
    Ref fig = check(PyObject_GetAttrString(axes, "figure"));
    // The legend lies outside the axes, so the constrained layout has to shrink them to make room
    // for it within the figure.
    check(PyObject_CallMethod(fig.get(), "set_layout_engine", "s", "constrained"));
}

void settle_layout(PyObject* fig) {
    // Laid out once, for the size the window opens at: a constrained layout
    // left on would be worked out again at every redraw of a pan.
    Ref engine = check(PyObject_CallMethod(fig, "get_layout_engine", nullptr));
    if (engine.get() == Py_None) return;
    Ref canvas = attr(fig, names().canvas.get());
    // A canvas that offers no renderer cannot be measured now, so its figure keeps the engine and
    // is laid out when drawn.
    if (!PyObject_HasAttr(canvas.get(), names().get_renderer.get())) return;
    // This has to run before the engine is removed below: it stores the positions that the axes
    // then keep.
    check(PyObject_CallMethod(engine.get(), "execute", "O", fig));
    // No engine at all where Matplotlib's settings let None mean none:
    // savefig draws a figure that has an engine (even "none"'s placeholder)
    // once more before it draws it into the file, a third of the comparison
    // chart's save for 1,000 files. The pixels are the same.
    Ref params = check(PyObject_GetAttrString(check(PyImport_ImportModule("matplotlib")).get(), "rcParams"));
    auto setting = [&](const char* name) {
        return truth(check(PyObject_GetItem(params.get(), check(PyUnicode_FromString(name)).get())).get());
    };
    // With either setting on, passing None would make Matplotlib install an engine again, so
    // "none" is named outright.
    if (setting("figure.autolayout") || setting("figure.constrained_layout.use"))
        check(PyObject_CallMethod(fig, "set_layout_engine", "s", "none"));
    else
        check(PyObject_CallMethod(fig, "set_layout_engine", "O", Py_None));
}

namespace {

std::optional<std::pair<double, double>>& assumed_screen() {
    static std::optional<std::pair<double, double>> screen;
    return screen;
}

}  // namespace

std::pair<double, double> screen_size(PyObject* fig) {
    // An assumed size goes before anything the figure's window reports, and holds for each later
    // call.
    if (assumed_screen()) return *assumed_screen();
    double width = 1280.0, height = 720.0;
    // A figure made outside pyplot can have no manager, and only Tk windows answer
    // winfo_screenwidth; in other cases 1280 by 720 stands.
    Ref manager = attr(attr(fig, names().canvas.get()).get(), names().manager.get());
    if (manager.get() != Py_None && PyObject_HasAttrString(manager.get(), "window")) {
        Ref window = check(PyObject_GetAttrString(manager.get(), "window"));
        if (PyObject_HasAttrString(window.get(), "winfo_screenwidth")) {
            // Most of the screen, leaving room for the desktop's own bars.
            width = 0.85 * as_double(check(PyObject_CallMethod(window.get(), "winfo_screenwidth", nullptr)).get());
            height = 0.75 * as_double(check(PyObject_CallMethod(window.get(), "winfo_screenheight", nullptr)).get());
        }
    }
    return {width, height};
}

void assume_screen_size(double width, double height) { assumed_screen() = std::pair{width, height}; }

void fit_window(PyObject* fig) {
    const auto [width, height] = screen_size(fig);
    const double dpi = as_double(check(PyObject_GetAttrString(fig, "dpi")).get());
    Ref keywords = check(Py_BuildValue("{sO}", "forward", Py_True));
    // Matplotlib sizes figures in inches: 1632 pixels at 100 dpi are 16.32. "forward" resizes the
    // open window along with the figure.
    Ref size = check(Py_BuildValue("(dd)", width / dpi, height / dpi));
    check(PyObject_Call(check(PyObject_GetAttrString(fig, "set_size_inches")).get(), size.get(), keywords.get()));
}

const char* type_colour(std::size_t place) {
    // The cycle's colours without its red, which marks the average.
    static constexpr const char* palette[] = {"C0", "C1", "C2", "C4", "C5", "C6", "C7", "C8", "C9"};
    // After nine places the colours repeat: place 3 is "C4", and place 9 is "C0" again.
    return palette[place % std::size(palette)];
}

double as_double(PyObject* number) {
    const double value = PyFloat_AsDouble(number);
    // -1.0 is also a valid value, so it means failure only when a Python error is pending.
    if (value == -1.0 && PyErr_Occurred()) fail();
    return value;
}

std::vector<double> doubles_of(PyObject* sequence) {
    // Any iterable will do: PySequence_Fast returns a list or tuple as it is and turns others into
    // a list. The items read below are borrowed from it.
    Ref list = check(PySequence_Fast(sequence, "a sequence of numbers is needed"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(list.get());
    std::vector<double> values(static_cast<std::size_t>(count));
    for (Py_ssize_t at = 0; at < count; ++at)
        values[static_cast<std::size_t>(at)] = as_double(PySequence_Fast_GET_ITEM(list.get(), at));
    return values;
}

Ref float_list(const std::vector<double>& values) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t at = 0; at < values.size(); ++at)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(at), check(PyFloat_FromDouble(values[at])).release());
    return list;
}

Ref pyplot(const char* name) { return check(PyObject_GetAttrString(lookup(names().plt.get()).get(), name)); }

// The comparison is exact and needs a Python string, as the C API call does not check the type.
bool is_key_entry(PyObject* type) {
    return PyUnicode_CompareWithASCIIString(type, "I") == 0 || PyUnicode_CompareWithASCIIString(type, "key") == 0;
}

}  // namespace velgrin
