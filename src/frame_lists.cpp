// The frame lists: the scan's records, the packets' time fall-backs, their
// types and their sort into presentation order, put into the namespace.
#include "frame_lists.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "handles.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "probe.hpp"
#include "stream_facts.hpp"
#include "way_out.hpp"

namespace velgrin {

namespace {

Ref matches_list(const scan::Matches& m) {
    Ref list = check(PyList_New(0));
    if (m.count >= 1) append(list.get(), utf8_text(m.rest).get());
    if (m.count == 2) append(list.get(), names().empty_text.get());
    return list;
}

void append_float(PyObject* list, double value) {
    Ref number = check(PyFloat_FromDouble(value));
    append(list, number.get());
}

// At the interpreter's exit, before its cycle collections: each frame list
// still bound that holds no object the collector tracks leaves it. Such a
// list can be part of no reference cycle, so nothing is collected
// otherwise; but each of the three or four collections of the exit would
// walk every item of it, a tenth of a second for a long film.
PyObject* untrack_frame_lists(PyObject*, PyObject*) {
    InternedNames& k = names();
    for (PyObject* name : {k.time_list.get(), k.size_list.get(), k.type_list.get()}) {
        PyObject* list = PyDict_GetItemWithError(handles().namespace_.get(), name);
        if (list == nullptr) {
            PyErr_Clear();
            continue;
        }
        if (!PyList_CheckExact(list) || !PyObject_GC_IsTracked(list)) continue;
        bool plain = true;
        for (Py_ssize_t at = 0; at < PyList_GET_SIZE(list) && plain; ++at)
            plain = !PyObject_IS_GC(PyList_GET_ITEM(list, at));
        if (plain) PyObject_GC_UnTrack(list);
    }
    Py_RETURN_NONE;
}

PyMethodDef untrack_frame_lists_def = {"velgrin_untrack_frame_lists", untrack_frame_lists, METH_NOARGS, nullptr};

void untrack_frame_lists_at_exit() {
    static bool registered = false;
    if (registered) return;
    Ref atexit = check(PyImport_ImportModule("atexit"));
    Ref handler = check(PyCFunction_New(&untrack_frame_lists_def, nullptr));
    call_method(atexit.get(), check(PyUnicode_InternFromString("register")).get(), {handler.get()});
    registered = true;
}

}  // namespace

FrameLists::FrameLists(const scan::Keys& keys, bool packets, bool typed)
    : keys_(keys),
      packets_(packets),
      typed_(typed),
      streams_read_(packets && !keys.stream.empty()),
      times_(lookup(names().time_list.get())),
      sizes_(lookup(names().size_list.get())) {
    begin_stream_facts();
}

void FrameLists::add_fact(std::size_t which, std::string_view text) { take_stream_fact(which, text); }

void FrameLists::add(scan::Key key, double value) {
    const bool missing = std::exchange(missing_, false);
    if (!packets_) {
        const bool time = key == scan::Key::time;
        if (!time && value != 0.0) any_size_ = true;
        if (time && typed_) types_.push_back(std::exchange(waiting_type_, no_type));
        if (time)
            append_float(times_.get(), value);
        else
            append_size(value);
        return;
    }
    switch (key) {
        case scan::Key::time:
            ++packet_time_lines_;
            record_.time = missing ? std::nullopt : std::optional(value);
            break;
        case scan::Key::decode_time:
            record_.decode_time = missing ? std::nullopt : std::optional(value);
            break;
        case scan::Key::duration:
            record_.duration = missing ? std::nullopt : std::optional(value);
            break;
        case scan::Key::stream:
            record_.stream = value >= 0.0 && value < static_cast<double>(no_type) && value == std::floor(value)
                                 ? static_cast<std::uint32_t>(value)
                                 : no_type;
            break;
        case scan::Key::size: {
            const double time = record_.time       ? *record_.time
                                : record_.decode_time ? *record_.decode_time
                                                      : previous_time_ + previous_duration_;
            previous_time_ = time;
            previous_duration_ = record_.duration.value_or(0.0);
            if (streams_read_) streams_.push_back(record_.stream);
            record_ = {};
            if (holding_times_) {
                if (held_times_.empty() || held_times_.back().size() == held_at_once)
                    held_times_.emplace_back().reserve(held_at_once);
                held_times_.back().push_back(time);
            } else {
                append_float(times_.get(), time);
            }
            append_size(value);
            if (typed_) types_.push_back(no_type);
            flags_due_ = true;
            if (std::exchange(waiting_flags_, false)) take_flags(waiting_discard_, std::exchange(waiting_type_, no_type));
            break;
        }
        case scan::Key::none:
        case scan::Key::type:
            break;
    }
}

void FrameLists::add_type(std::string_view text) {
    if (packets_) return add_packet_type(text, {});
    const std::uint32_t type = type_number(text);
    if (!types_.empty() && types_.back() == no_type)
        types_.back() = type;
    else
        waiting_type_ = type;
}

void FrameLists::add_packet_type(std::string_view text, std::string_view picture) {
    const bool discard = text.find('D') != std::string_view::npos;
    const std::uint32_t type = !typed_            ? no_type
                               : !picture.empty() ? type_number(picture)
                                                  : type_number(text.find('K') != std::string_view::npos ? "key" : "other");
    if (flags_due_) {
        take_flags(discard, type);
    } else {
        waiting_flags_ = true;
        waiting_discard_ = discard;
        waiting_type_ = type;
    }
}

void FrameLists::append_size(double bytes) {
    const double kibibytes = bytes / 1024.0;
    if (!(bytes >= 0 && bytes < shared_sizes && bytes == std::floor(bytes) && !std::signbit(bytes)))
        return append_float(sizes_.get(), kibibytes);
    const auto at = static_cast<std::size_t>(bytes);
    if (at >= size_floats_.size()) size_floats_.resize(at + 1);
    if (!size_floats_[at]) size_floats_[at] = check(PyFloat_FromDouble(kibibytes));
    append(sizes_.get(), size_floats_[at].get());
}

std::uint32_t FrameLists::type_number(std::string_view text) {
    auto found = type_numbers_.find(text);
    if (found == type_numbers_.end()) {
        found = type_numbers_.emplace(std::string(text), static_cast<std::uint32_t>(type_texts_.size())).first;
        type_texts_.push_back(utf8_text(text));
    }
    return found->second;
}

void FrameLists::take_flags(bool discard, std::uint32_t type) {
    flags_due_ = false;
    if (typed_) types_.back() = type;
    if (discard) drop_last_record();
}

void FrameLists::drop_last_record() {
    const auto drop_last = [](PyObject* list) {
        const Py_ssize_t count = PyList_GET_SIZE(list);
        check(PyList_SetSlice(list, count - 1, count, nullptr));
    };
    if (holding_times_) {
        held_times_.back().pop_back();
        if (held_times_.back().empty()) held_times_.pop_back();
    } else {
        drop_last(times_.get());
    }
    drop_last(sizes_.get());
    if (typed_) types_.pop_back();
    if (streams_read_) streams_.pop_back();
    ++discarded_;
}

double FrameLists::convert(scan::Key key, std::string_view match, std::string_view line) {
    if (packets_ && key != scan::Key::size && match == "N/A") {
        missing_ = true;  // the packet has no such time; see add()
        return 0.0;
    }
    Ref unicode = utf8_text(match);
    PyObject* number = PyFloat_FromString(unicode.get());
    if (number == nullptr) {
        // The names show the line and the match that failed, as the loop
        // over the lines leaves them.
        {
            const ErrorScope conversion_error;
            try {
                bind_line_names(line);
                store(names().each.get(), unicode.get());
            } catch (const PyErrorPending&) {
                PyErr_Clear();
            }
        }
        if (!packets_ && key == scan::Key::time && match == "N/A" &&
            PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            refuse_a_cover_picture();  // a song's cover has none either
            raise_text(PyExc_ValueError,
                       "a frame of the video has no presentation time (pts_time=N/A), as in AVI "
                       "files, MPEG program streams and raw streams; chart this file with the "
                       "packet probe: set VELGRIN_PROBE=packets, or drop the file onto "
                       "launch_quick.py");
        }
        fail();
    }
    const double value = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return value;
}

void FrameLists::hold_times() { holding_times_ = true; }

void FrameLists::release_held_times() {
    if (!holding_times_) return;
    holding_times_ = false;
    std::size_t count = 0;
    for (const HeldTimes& held : held_times_) count += held.size();
    if (count == 0) return;
    // time_list takes its whole length at once (held for None, repeated in
    // place), so that it is neither grown nor copied, and then each place
    // its float in turn.
    PyObject* const times = times_.get();
    if (PyList_GET_SIZE(times) != 0) raise_text(PyExc_SystemError, "time_list grew while its times were held");
    append(times, Py_None);
    Ref same = check(PySequence_InPlaceRepeat(times, static_cast<Py_ssize_t>(count)));
    Py_ssize_t at = 0;
    for (HeldTimes& held : held_times_) {
        for (const double time : held) check(PyList_SetItem(times, at++, check(PyFloat_FromDouble(time)).release()));
        HeldTimes().swap(held);  // its pages given back, which assigning {} would keep
    }
    held_times_.clear();
}

void FrameLists::finish(const scan::FrameScanner& scanner) {
    release_held_times();
    untrack_frame_lists_at_exit();
    if (scanner.last_line()) bind_line_names(*scanner.last_line());
    if (scanner.last_each()) store(names().each.get(), utf8_text(*scanner.last_each()).get());
    if (!packets_) {
        // AV1 frames, for one, are listed with pkt_size=0 by some builds
        // of the tool: a chart of them would be a flat zero.
        if (PyList_GET_SIZE(sizes_.get()) > 0 && !any_size_)
            raise_text(PyExc_ValueError,
                       "the probe tool gave every frame a size of 0 bytes (pkt_size=0), which it "
                       "does for some codecs, such as AV1; chart this file with the packet probe: "
                       "set VELGRIN_PROBE=packets, or drop the file onto launch_quick.py");
        store_types();
        return;
    }
    sort_packets();
    store_types();
    store_streams();
}

void FrameLists::sort_packets() {
    const std::size_t sizes = static_cast<std::size_t>(PyList_GET_SIZE(sizes_.get())) + discarded_;
    if (packet_time_lines_ != sizes)
        raise_text(PyExc_ValueError, "the probe tool listed " + std::to_string(packet_time_lines_) +
                                         " packet times but " + std::to_string(sizes) +
                                         " packet sizes; chart this file with the frame probe: leave "
                                         "VELGRIN_PROBE unset, or set it to frames");
    // Positions of 32 bits, while they suffice, halve what the sort holds
    // beside the lists.
    if (PyList_GET_SIZE(times_.get()) <= static_cast<Py_ssize_t>(UINT32_MAX))
        put_in_time_order<std::uint32_t>();
    else
        put_in_time_order<std::size_t>();
}

// The times are read from the floats of time_list, and the lists' items
// moved along each cycle of the sort's permutation in turn: beside the
// lists, only the records' positions are held.
template <typename Index>
void FrameLists::put_in_time_order() {
    PyObject* const times = times_.get();
    PyObject* const sizes = sizes_.get();
    const auto count = static_cast<std::size_t>(PyList_GET_SIZE(times));
    const auto item = [](PyObject* list, std::size_t i) { return PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)); };
    const auto time = [&](std::size_t i) { return PyFloat_AS_DOUBLE(item(times, i)); };
    // NaN times go last; the check that the records are in order uses the
    // same order as the sort.
    const auto before = [&](std::size_t a, std::size_t b) {
        const double ta = time(a), tb = time(b);
        return ta < tb || (!std::isnan(ta) && std::isnan(tb));
    };
    std::size_t first_out = 1;
    while (first_out < count && !before(first_out, first_out - 1)) ++first_out;
    if (first_out >= count) return;
    std::vector<Index> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<Index>(i);
    std::stable_sort(order.begin(), order.end(), before);
    // order[i] is where the record that goes to i is now.
    const auto put = [&](std::size_t to, PyObject* time_item, PyObject* size_item) {
        PyList_SET_ITEM(times, static_cast<Py_ssize_t>(to), time_item);
        PyList_SET_ITEM(sizes, static_cast<Py_ssize_t>(to), size_item);
    };
    for (std::size_t start = 0; start < count; ++start) {
        if (order[start] == start) continue;
        PyObject* const start_time = item(times, start);
        PyObject* const start_size = item(sizes, start);
        const std::uint32_t start_type = typed_ ? types_[start] : no_type;
        const std::uint32_t start_stream = streams_read_ ? streams_[start] : no_type;
        std::size_t at = start;
        for (;;) {
            const std::size_t from = order[at];
            order[at] = static_cast<Index>(at);
            if (from == start) {
                put(at, start_time, start_size);
                if (typed_) types_[at] = start_type;
                if (streams_read_) streams_[at] = start_stream;
                break;
            }
            put(at, item(times, from), item(sizes, from));
            if (typed_) types_[at] = types_[from];
            if (streams_read_) streams_[at] = streams_[from];
            at = from;
        }
    }
}

// type_list: one text per entry of time_list, in its order.
void FrameLists::store_types() {
    if (!typed_) return;
    Ref unknown = untyped_entry();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(types_.size())));
    for (std::size_t i = 0; i < types_.size(); ++i) {
        PyObject* text = types_[i] == no_type ? unknown.get() : type_texts_[types_[i]].get();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::borrow(text).release());
    }
    store(names().type_list.get(), list.get());
}

// stream_list: each packet's stream, named as the streams' list names it.
void FrameLists::store_streams() {
    if (!streams_read_) return;
    store_stream_list(streams_);
}

void FrameLists::bind_line_names(std::string_view line) const {
    InternedNames& k = names();
    const std::string_view text = scan::without_line_end(line);
    store(k.line.get(), utf8_text(line).get());
    store(k.time_in.get(), matches_list(scan::find_matches(text, keys_.time, keys_.anchored)).get());
    store(k.size_in.get(), matches_list(scan::find_matches(text, keys_.size, keys_.anchored)).get());
}

}  // namespace velgrin
