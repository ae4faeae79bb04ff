"""What the real-window journeys share besides the session itself: their command line and a
private PulseAudio null sink to stand in for the sound device. Python standard library only."""

import argparse
import os
import shutil
import subprocess
import sys
import unittest

from desktop_session import DesktopSession, wait_until

NULL_SINK = 'velkora_null'


def parse_journey_args(*flags, paths=()):
    """Parses the journey's required `flags` (each given once, as --name value) and keeps the
    rest for unittest; the arguments named in `paths` are made absolute, since a journey may
    change directory or hand them to a process started elsewhere. Answers (args, rest)."""
    parser = argparse.ArgumentParser()
    for flag in flags:
        parser.add_argument(flag, required=True)
    args, rest = parser.parse_known_args()
    for name in paths:
        setattr(args, name, os.path.abspath(getattr(args, name)))
    return args, rest


def run_journeys(rest):
    """Runs the calling script's test cases, with unittest's own arguments in `rest`."""
    unittest.main(module='__main__', argv=[sys.argv[0]] + rest, verbosity=2)


def start_null_sink(tmp):
    """A PulseAudio server with one null sink on a private socket below `tmp`; answers
    (process, server address)."""
    runtime = os.path.join(tmp, 'pulse')
    os.makedirs(runtime, exist_ok=True)
    socket_path = os.path.join(runtime, 'native')
    env = dict(os.environ, HOME=runtime, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=runtime)
    log = open(os.path.join(tmp, 'pulseaudio.log'), 'wb')
    proc = subprocess.Popen(
        ['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
         '--use-pid-file=no', '--log-target=stderr',
         '-L', f'module-native-protocol-unix socket={socket_path} auth-anonymous=1',
         '-L', f'module-null-sink sink_name={NULL_SINK}'],
        env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    log.close()
    server = f'unix:{socket_path}'

    def answers():
        if proc.poll() is not None:
            raise AssertionError('pulseaudio exited: ' + open(os.path.join(tmp, 'pulseaudio.log')).read())
        return subprocess.run(['pactl', '-s', server, 'info'], capture_output=True,
                              env=env).returncode == 0
    wait_until(answers, 'the null sink to answer', 20)
    return proc, server


def null_sink_env(server):
    """The environment that sends an application's sound to the null sink at `server`."""
    return {'PULSE_SERVER': server, 'PULSE_SINK': NULL_SINK}


def stop_null_sink(proc):
    """Stops a server from start_null_sink; one that ignores the request is killed."""
    if proc is None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def open_sink_session(case, app, out, script):
    """Starts a null sink below `case.tmp` and one application session whose sound goes there,
    waits for its page and runs `script` in it (a bundled script of the page); sets `case.pulse`,
    `case.server` and `case.s` as each is started, so close_sink_session can end what did."""
    case.pulse, case.server = start_null_sink(case.tmp)
    case.s = DesktopSession(app, workdir=out, extra_env=null_sink_env(case.server))
    case.s.__enter__()
    case.s.run("await __t.until(() => document.readyState === 'complete', 30000);")
    case.s.run(script)


def close_sink_session(case):
    """Ends what open_sink_session started and removes `case.tmp`."""
    try:
        if case.s is not None:
            case.s.__exit__(None, None, None)
    finally:
        stop_null_sink(case.pulse)
        shutil.rmtree(case.tmp, ignore_errors=True)
