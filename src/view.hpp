// The chart's views (seconds, GOP, frames) behind one small interface, and
// what they share: the unit, the time axis, the readout, the legend's place.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyref.hpp"
#include "saving.hpp"
#include "settings.hpp"

namespace velgrin {

// One way of drawing the run in the namespace. The chart stage makes the
// figure, then asks the view to draw its data, puts the title on, asks for
// the marks (average, grid, legend), and then does what every view shares.
class ChartView {
public:
    virtual ~ChartView() = default;
    // The saved chart is NAME.<tag>.png.
    virtual const char* tag() const = 0;
    // The data, the axis titles and the tick style, before the title.
    virtual void draw(PyObject* axes) = 0;
    // The average, the grid, the margins, the legend, after the title; true
    // when the legend went beside the axes, with a layout made for it.
    virtual bool mark(PyObject* axes) = 0;
    // The film's first and last time on the x axis.
    virtual std::pair<double, double> extent() const = 0;
    // How long a stretch of the film the chart shows, in seconds: what
    // makes it a long chart.
    virtual double length() const = 0;
    // The highest value drawn between two times (NaN when none is).
    virtual double highest(double from, double to) const = 0;
    // The stretch the window opens on when no range is set; the whole film
    // when `to` is not above `from`.
    virtual std::pair<double, double> opening() const { return {0.0, 0.0}; }
    // The text of the toolbar's readout with the cursor at (x, y).
    virtual std::string readout(double x, double y) const = 0;
    // Files of the view's own beside the saved chart of `video`.
    virtual void save(PyObject* video) const = 0;
};

// --- the views, found by name ------------------------------------------------

// What a view is to the rest of the run. The table of them (view_kinds.cpp)
// is the one place a new view is named; its drawing and its data are in a
// file of its own.
struct ViewKind {
    ViewId id;
    const char* name;   // its value of VELGRIN_VIEW
    const char* about;  // what it draws, as the setting's help says it
    // The probe reads each entry's type for it (line 1 asks for the types).
    bool needs_types;
    // It opens in the long chart's larger window whatever the film's length.
    bool large_window;
    // A batch compares its files in it; when not, a batch is refused.
    bool in_batch;
    // Its own data put into the namespace after the totals; null for none.
    void (*make_data)();
    std::unique_ptr<ChartView> (*make)();
    // A file's line in the comparison chart from the run in the namespace,
    // (x, y, label, steps, length, name): y in the unit, the label "NAME
    // (Avg: ...)", steps True when x holds the edges of the steps y (one
    // more than y), length the film's charted seconds (as length() above).
    Ref (*comparison_line)(PyObject* name);
};
// Every view, the default first.
std::span<const ViewKind> view_kinds();
// The view of that name; null when no view has it.
const ViewKind* view_named(std::string_view name);
// The view of VELGRIN_VIEW.
const ViewKind& chosen_view();

std::unique_ptr<ChartView> seconds_view();
std::unique_ptr<ChartView> gop_view();
std::unique_ptr<ChartView> frames_view();
// The views' own data: the groups of pictures.
void list_gops();
// Each view's line in the comparison chart.
Ref seconds_comparison_line(PyObject* name);
Ref gop_comparison_line(PyObject* name);

// --- the unit (VELGRIN_UNIT) -------------------------------------------------

// A unit of the chart and the saved files: its texts, its size against a
// KiB, and the places its numbers are shown to. Formatting reads these; no
// code asks which unit it is.
struct Unit {
    UnitId id;
    const char* name;    // KiB, kbit, Mbit: as VELGRIN_UNIT names it
    const char* about;   // what it is, as the setting's refusal says it
    const char* amount;  // KiB, kbit, Mbit: a size, and the saved files' columns
    const char* rate;    // KBps, kbit/s, Mbit/s: the axis and the legend
    const char* column;  // KBps, kbps, Mbps: the saved files' rate columns
    // A KiB is `bits` / `divisor` of the unit: 8192 bits, so the product is
    // exact and the one rounding is the division's.
    double bits, divisor;
    // The average's and the peak's places (0: rounded as the plain chart
    // rounds, with no digit count); the readout shows one more, a frame's
    // size two more.
    int decimals;
    bool kib() const { return divisor == 1.0; }  // the run's own unit: nothing converted
};
// Every unit, the run's own first.
std::span<const Unit> units();
// The unit of VELGRIN_UNIT; null for a name no unit has.
const Unit* unit_named(std::string_view name);
const Unit& unit();
// KiB in the unit.
double in_unit(double kib);
// A number of KiB in the unit; the number itself in KiB.
Ref in_unit_number(PyObject* kib);
// A list of KiB as a list in the unit; the list itself in KiB.
Ref in_unit_list(PyObject* kib);
// The axis title of a rate: the run's own interned KBps in KiB.
Ref rate_title();
// "Avg: " (or `prefix`) and the rounded mean and the rate.
Ref average_label(PyObject* mean, const char* prefix = nullptr);
// A value and the rate as the readout shows them: 412.5 KBps.
std::string rate_text(double value);
// A value with the unit's places and `more` places beside.
std::string unit_number(double value, int more = 0);

// --- time -------------------------------------------------------------------

// A chart of this many seconds of film or more is a long one: its readout
// and the peak's label say clock times, and with VELGRIN_CLOCK=1 its look
// is the long chart's.
inline constexpr double long_chart_seconds = 600.0;
inline bool long_chart(double length) { return length >= long_chart_seconds; }
// Whether a chart of `length` seconds takes the long chart's look (clock
// tick labels, the larger window, the finer outline, the legend beside):
// only when VELGRIN_CLOCK=1 asks for it.
bool clock_chart(double length);
// m:ss or h:mm:ss, with `decimals` places of the second.
std::string clock_text(double seconds, bool hours, int decimals = 0);
// The time as the chart of `length` seconds says it: h:mm:ss or m:ss on a
// long one, seconds otherwise.
std::string time_text(double seconds, double length, int decimals = 0);
// On a long chart with VELGRIN_CLOCK=1: the x axis labelled as clock times
// at steps that suit the stretch shown, renewed as the view pans and zooms,
// the axis title (`title`) saying so. Nothing otherwise.
void label_time_axis(PyObject* axes, double length, const char* title = "time");
// The median step between frames in a row: the stream's frame interval,
// whatever a few late or doubled frames do; 0 with fewer than two times.
double frame_interval(const std::vector<double>& times);

// --- the interpreter's side -------------------------------------------------

// frame_interval of a sequence of numbers (time_list), read in place.
double frame_interval(PyObject* times);

// A Python function that calls `body` with its positional arguments.
using Body = std::function<Ref(PyObject* const* args, Py_ssize_t nargs)>;
Ref python_function(Body body);
// The text of the toolbar's readout with the cursor at (x, y).
using Readout = std::function<std::string(double x, double y)>;
// `readout` as the axes' format_coord: an attribute of the axes, which
// Matplotlib's toolbar calls; nothing is drawn.
void set_readout(PyObject* axes, Readout readout);
// The legend outside the axes, at their right, and the layout made room for
// it: the data it names is never under it. `handles`: what it names, when
// not the axes' labelled artists.
void legend_beside(PyObject* axes, PyObject* handles = nullptr);
// A layout engine's layout worked out now, once, and the engine taken off.
void settle_layout(PyObject* fig);
// The figure resized to suit the screen (the Tk window's, when there is
// one; 1280x720 at 100 dpi otherwise).
void fit_window(PyObject* fig);
// The screen fit_window fits a figure to, as the figure's window finds it
// (1280x720 without one that can tell).
std::pair<double, double> screen_size(PyObject* fig);
// In a drawer of a batch, whose figures have no window: the screen the
// batch's own figures found, for fit_window.
void assume_screen_size(double width, double height);
// The palette of the types, by their place in the order of types.
const char* type_colour(std::size_t place);
// float(value), or the pending error thrown.
double as_double(PyObject* number);
// Whether an entry of type_list starts a group of pictures: an I frame (of
// a frame run, or of a native read whose codec's parser gave the picture
// type) or a packet with the key flag.
bool is_key_entry(PyObject* type);
// A list of floats (ints and bools taken as numbers).
std::vector<double> doubles_of(PyObject* sequence);
// A list of floats.
Ref float_list(const std::vector<double>& values);
// plt.<name>.
Ref pyplot(const char* name);

}  // namespace velgrin
