#!/usr/bin/python3
"""A file manager on a private session bus, and the folder opener, for the reveal tests.

  serve RECORD [--tell-ready]  own org.freedesktop.FileManager1 and append each ShowItems call
                               to RECORD as a JSON line {"show_items": [uris], "startup": id};
                               print "ready" once the name is owned when asked to
  gio RECORD ARG...            stand in for the `gio` program: append {"gio": [args]}
  run [--own] [--no-wait] [--cwd DIR] [--path PATH] RECORD -- COMMAND...
                               (inside dbus-run-session) serve when --own, run COMMAND with PATH,
                               then, unless --no-wait, wait for RECORD to gain a line (10 s at
                               most) and print {"exit", "stdout", "stderr", "record"} as one
                               JSON line
"""

import json
import os
import subprocess
import sys
import time

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


def append(record, entry):
    with open(record, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def serve(record, tell_ready):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class FileManager(dbus.service.Object):
        @dbus.service.method(NAME, in_signature="ass", out_signature="")
        def ShowItems(self, uris, startup_id):
            append(record, {"show_items": [str(u) for u in uris], "startup": str(startup_id)})

    manager = FileManager(bus, PATH)  # noqa: F841 (exported while it lives)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841
    if tell_ready:
        print("ready", flush=True)
    # Keep nothing of the caller's output open: whoever reads it to its end must not wait for
    # this service, which ends with the bus.
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    GLib.MainLoop().run()


def lines_of(record):
    try:
        with open(record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def run(args):
    own = False
    wait = True
    cwd = None
    path = os.environ.get("PATH", "")
    while args and args[0].startswith("--") and args[0] != "--":
        option = args.pop(0)
        if option == "--own":
            own = True
        elif option == "--no-wait":
            wait = False
        elif option == "--cwd":
            cwd = args.pop(0)
        elif option == "--path":
            path = args.pop(0)
    record = args.pop(0)
    assert args.pop(0) == "--"

    service = None
    if own:
        service = subprocess.Popen([sys.executable, __file__, "serve", record, "--tell-ready"],
                                   stdout=subprocess.PIPE, text=True)
        if service.stdout.readline().strip() != "ready":
            raise SystemExit("the stand-in file manager did not start")

    env = dict(os.environ, PATH=path)
    done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True)
    # The opener and an activated file manager act after the command has answered.
    deadline = time.monotonic() + (10 if wait else 0)
    while not lines_of(record) and time.monotonic() < deadline:
        time.sleep(0.02)
    if service is not None:
        service.terminate()
        service.wait()
    print(json.dumps({"exit": done.returncode, "stdout": done.stdout, "stderr": done.stderr,
                      "record": lines_of(record)}))


def main():
    mode = sys.argv[1]
    if mode == "serve":
        serve(sys.argv[2], "--tell-ready" in sys.argv[3:])
    elif mode == "gio":
        append(sys.argv[2], {"gio": sys.argv[3:]})
    elif mode == "run":
        run(sys.argv[2:])
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
