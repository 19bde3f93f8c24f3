"""Runs the program the one way it may run here: through scripts/run-clocked, with the clock shim
preloaded and without CAP_SYS_TIME. The shim records what the program asks the clock to be."""
import os
import subprocess
import tempfile
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("ORLIX_BIN", os.path.join(ROOT, "build", "orlix"))
SHIM = os.environ.get("ORLIX_SHIM", os.path.join(ROOT, "build", "tests", "libclockshim.so"))
RUN_CLOCKED = os.path.join(ROOT, "scripts", "run-clocked")


@dataclass
class Run:
    code: int
    out: bytes
    err: bytes
    set_to: list      # what the program asked the clock to be set to: seconds, whole unless it
                      # had a fraction (a float then)
    seconds: float    # wall time of the run
    told: list        # (status, maxerror, esterror) after each change the kernel was told of
    tried: list       # (what, errno) of each step a resolver tried (ORLIX_SHIM_RESOLVER)
    rtc: list         # what the hardware clock was set to, "YYYY-MM-DD HH:MM:SS" (ORLIX_SHIM_RTC)


def run(args, now=None, tz="UTC", clock_error=None, nofile=None, shim=True, prefix=(),
        stdout=subprocess.PIPE, preexec_fn=None, env=None, binary=BIN, timeout=60, started=None,
        kernel=None):
    """started, if given, is called with the process's PID as soon as it runs (the harness
    execs the program, so it is the program's). kernel, if given, is the status of a kernel that
    the shim pretends to be, which may then be told things."""
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "set")
        env = dict(os.environ, **(env or {}), ORLIX_SHIM=SHIM if shim else "",
                   ORLIX_SHIM_RECORD=record)
        env["TZ"] = tz
        for key, value in (("ORLIX_SHIM_NOW", now), ("ORLIX_SHIM_ERROR", clock_error),
                           ("ORLIX_SHIM_NOFILE", nofile), ("ORLIX_SHIM_KERNEL", kernel)):
            if value is not None:
                env[key] = str(value)
        start = time.monotonic()
        with subprocess.Popen([*prefix, RUN_CLOCKED, binary, *args], env=env, stdout=stdout,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              preexec_fn=preexec_fn) as p:
            if started:
                started(p.pid)
            try:
                out, err = p.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                raise
        seconds = time.monotonic() - start
        set_to, told, tried, rtc = [], [], [], []
        if os.path.exists(record):
            with open(record) as f:
                for line in f:
                    if line.startswith("kernel "):
                        told.append(tuple(int(v) for v in line.split()[1:]))
                    elif line.startswith("rtc "):
                        rtc.append(line[4:].rstrip("\n"))
                    elif line.startswith("resolver "):
                        _, what, err = line.split()
                        tried.append((what, int(err)))
                    else:
                        set_to.append(float(line) if "." in line else int(line))
        return Run(p.returncode, out or b"", err, set_to, seconds, told, tried, rtc)
