"""Plain-Python transcriptions of the run's procedures, line for line, used
as the reference in differential tests."""
import io
import re


def parse(output: str, time_pattern="(?<=pts_time=).*", state=None):
    """The frame-record parse: lines of the tool's text output, as read with
    universal line ends, into times, sizes and the loop names' last values.
    `state`, when given, receives the three as they grow, for a failed parse."""
    stream = io.StringIO(output, newline=None)
    times, sizes, names = [], [], {}
    if state is not None:
        state.update(times=times, sizes=sizes, names=names)
    for line in stream:
        names["line"] = line
        time_in = re.findall(time_pattern, line)
        names["time_in"] = time_in
        size_in = re.findall("(?<=pkt_size=).*", line)
        names["size_in"] = size_in
        for each in time_in:
            names["each"] = each
            if state is not None:
                state["converting"] = "time"
            times.append(float(each))
        for each in size_in:
            names["each"] = each
            if state is not None:
                state["converting"] = "size"
            sizes.append(float(each) / 1024)
    return times, sizes, names


def aggregate(time_list, size_list):
    """The per-second loop and its summary, with the slicing and the index search."""
    def sum_seconds(items, x):
        for element in items:
            if not element <= x:
                return int(time_list.index(element))
        return None

    duration = time_list[len(time_list) - 1]
    seconds_list, summed_list = [], []
    names = {}
    a, b, x = 0, len(time_list), 1
    while x < duration + 1:
        outp = names["outp"] = sum_seconds(time_list[a:b], x)
        x += 1
        seconds_list.append(outp)
        if x < duration + 1:
            summed_list.append(sum(size_list[a:outp]))
        a = outp
    names.update(a=a, b=b, x=x, duration=duration, seconds_list=seconds_list,
                 summed_list=summed_list, length=len(summed_list))
    return names
