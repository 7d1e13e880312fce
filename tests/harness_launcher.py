# Launcher used by the tests: imports velgrin as a user's launcher does, then
# writes what the run left behind (its attributes, or its exception) to the
# file named by VELGRIN_TEST_DUMP. Optional snippets run before and after it.
import os
import pickle
import sys
import time
import traceback

PLAIN = (int, float, str, bool, type(None), range)


def plain(value):
    if isinstance(value, PLAIN):
        return value
    if isinstance(value, (list, tuple)) and all(isinstance(v, PLAIN + (list, tuple)) for v in value):
        return type(value)(plain(v) for v in value)
    return ("<object>", type(value).__name__)


result = {}
# A limit on the size of the files the run writes (a full disk, portably):
# a write past it fails with EFBIG, as the interpreter ignores SIGXFSZ; it
# is lifted again before the results are written.
write_limit = os.environ.get("VELGRIN_TEST_WRITE_LIMIT")
if write_limit:
    import resource
    import signal
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(write_limit), resource.RLIM_INFINITY))
prelude = os.environ.get("VELGRIN_TEST_BEFORE")
if prelude:
    with open(prelude, encoding="utf-8") as source:
        exec(source.read(), {})
try:
    import velgrin
except BaseException as error:  # noqa: BLE001 - the test reads whatever the run raised
    ended_at = time.monotonic()
    result["error"] = (
        type(error).__name__,
        str(error),
        [frame.name for frame in traceback.extract_tb(error.__traceback__)],
    )
    failure = error
    # The failed module's namespace stays reachable from its traceback entry.
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name == "init velgrin":
            result["attrs"] = {name: plain(value) for name, value in tb.tb_frame.f_globals.items()}
        tb = tb.tb_next
else:
    ended_at = time.monotonic()
    failure = None
if write_limit:
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
if os.environ.get("VELGRIN_TEST_CLOCK"):
    # When the run ended, on the clock every process of the machine shares.
    result["ended_at"] = ended_at
if failure is None:
    result["attrs"] = {name: plain(value) for name, value in vars(velgrin).items()}
    result["returncode"] = getattr(getattr(velgrin, "ffprobe", None), "returncode", None)
    snippet = os.environ.get("VELGRIN_TEST_AFTER")
    if snippet:
        with open(snippet, encoding="utf-8") as source:
            exec(source.read(), {"velgrin": velgrin, "result": result})

with open(os.environ["VELGRIN_TEST_DUMP"], "wb") as out:
    pickle.dump(result, out)
if failure is not None:
    raise failure
