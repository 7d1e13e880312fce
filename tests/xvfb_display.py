"""An Xvfb server of the caller's own, for the tests and the Wine run."""
import os
import select
import subprocess


def start(log, wait):
    """Starts Xvfb on a display number it picks itself (-displayfd) and
    writes once it takes connections, so that no other server is ever used.
    Gives the server and its display (":N"), or None for the display when no
    number came within `wait` seconds. `log` takes the server's messages."""
    ready, told = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(told), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=log, pass_fds=(told,))
    os.close(told)
    number = b""
    while not number.endswith(b"\n") and select.select([ready], [], [], wait)[0]:
        piece = os.read(ready, 16)
        if not piece:
            break
        number += piece
    os.close(ready)
    number = number.strip()
    return server, (f":{number.decode()}" if number.isdigit() else None)
