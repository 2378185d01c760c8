"""Command line, exit statuses, settings file, signals and the crash banner of
the built relay."""

import json
import os
import re
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

from relay_fixtures import (DUMMY_TOKEN, DUMMY_USERNAME, config_dir, free_port, relay_bin,
                            relay_env, run_relay, write_token)

USAGE_TAIL = """
Options:
  --port PORT          TCP listen port (default 2002)
  --setup-port PORT    HTTP setup port (default 2003)
  --max-clients N      Max concurrent Macs (default 4)
  --bind ADDR          Bind address (default 0.0.0.0)
  --config PATH        Config file path
  --token-path PATH    Token file path
  --log-level LEVEL    error, warn, info, debug (default info)
  --logout             Delete saved token and exit
  --version            Print version and exit
  --help               Print this help
"""


def usage(program):
    return f"Velloran Relay 1.0.0-pre\n\nUsage: {program} [options]\n" + USAGE_TAIL


def make_home(tmp_path, name="home"):
    home = tmp_path / name
    (home / ".config").mkdir(parents=True)
    return home


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


# --- Options that end the process at once -----------------------------------


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--port", "1", "--help", "--bogus"]])
def test_help_prints_usage_and_exits_0(tmp_path, args):
    home = make_home(tmp_path)
    result = run_relay(home, args)
    assert result.returncode == 0
    assert result.stdout == usage(relay_bin())
    assert result.stderr == ""
    assert not (home / "vlrelay.log").exists()
    assert not (config_dir(home) / "config.json").exists()


@pytest.mark.parametrize("args", [["--version"], ["-v"], ["-v", "--bogus"]])
def test_version(tmp_path, args):
    result = run_relay(make_home(tmp_path), args)
    assert result.returncode == 0
    assert result.stdout == "Velloran Relay 1.0.0-pre\n"


@pytest.mark.parametrize("args, reported", [
    (["--bogus"], "--bogus"),
    (["-x"], "-x"),
    (["--port", "3000", "--frobnicate", "1"], "--frobnicate"),
    (["--port"], "--port"),
    (["--bind", "127.0.0.1", "--log-level"], "--log-level"),
    (["--token-path"], "--token-path"),
    (["3000"], "3000"),
])
def test_unknown_option_or_missing_value_exits_1(tmp_path, args, reported):
    home = make_home(tmp_path)
    result = run_relay(home, args)
    assert result.returncode == 1
    assert result.stderr == f"Unknown option: {reported}\n"
    assert result.stdout == usage(relay_bin())
    assert not (config_dir(home) / "config.json").exists()


def test_logout_deletes_the_default_token_file(tmp_path):
    home = make_home(tmp_path)
    token = write_token(home)
    result = run_relay(home, ["--logout"])
    assert result.returncode == 0
    assert not token.exists()
    lines = [line[9:] for line in result.stderr.splitlines()]
    assert lines == ["[INFO ] Deleting saved token...", "[INFO ] Token deleted", "[INFO ] Done."]
    # Neither the settings file nor the log file is touched.
    assert not (config_dir(home) / "config.json").exists()
    assert not (home / "vlrelay.log").exists()

    again = run_relay(home, ["--logout"])
    assert again.returncode == 0
    assert "Done." in again.stderr


def test_logout_uses_only_what_came_before_it(tmp_path):
    home = make_home(tmp_path)
    default_token = write_token(home)
    other = tmp_path / "other-token.json"
    other.write_text(json.dumps({"token": "x"}))

    # Arguments after --logout are not looked at.
    assert run_relay(home, ["--logout", "--token-path", str(other)]).returncode == 0
    assert not default_token.exists()
    assert other.exists()

    write_token(home)
    assert run_relay(home, ["--token-path", str(other), "--logout"]).returncode == 0
    assert not other.exists()
    assert default_token.exists()

    # The settings file is not read, so its token_path does not count either.
    elsewhere = tmp_path / "elsewhere.json"
    elsewhere.write_text(json.dumps({"token": "y"}))
    (config_dir(home) / "config.json").write_text(json.dumps({"token_path": str(elsewhere)}))
    assert run_relay(home, ["--logout"]).returncode == 0
    assert not default_token.exists()
    assert elsewhere.exists()


# --- Settings file -----------------------------------------------------------


def test_first_run_writes_a_complete_owner_only_settings_file(tmp_path):
    home = make_home(tmp_path)
    port, setup_port = free_port(), free_port()
    result = run_relay(home, ["--port", str(port), "--setup-port", str(setup_port), "--bind",
                              "127.0.0.1", "--max-clients", "3"])
    assert result.returncode == 1  # no token: the login fails
    path = config_dir(home) / "config.json"
    assert mode_of(path) == 0o600
    assert mode_of(config_dir(home)) & 0o777 == 0o755 & ~current_umask()
    saved = json.loads(path.read_text())
    assert list(saved) == ["bind_host", "port", "setup_port", "max_clients", "log_level",
                           "token_path", "auto_start", "start_minimized", "run_on_boot",
                           "avatar_size", "guild_icon_size", "max_attach_w", "max_attach_h",
                           "max_msgs_per_fetch", "allow_public_clients"]
    assert saved == {
        "bind_host": "127.0.0.1", "port": port, "setup_port": setup_port, "max_clients": 3,
        "log_level": 2, "token_path": str(config_dir(home) / "token.json"),
        "auto_start": False, "start_minimized": False, "run_on_boot": False,
        "avatar_size": 24, "guild_icon_size": 32, "max_attach_w": 200, "max_attach_h": 200,
        "max_msgs_per_fetch": 25, "allow_public_clients": False,
    }
    assert f"Config saved to {path}" in result.stderr


def test_settings_file_that_cannot_be_written_is_reported(tmp_path):
    home = make_home(tmp_path)
    blocker = tmp_path / "plainfile"
    blocker.write_text("a file where a directory would have to be")
    path = blocker / "config.json"
    result = run_relay(home, ["--config", str(path), "--bind", "127.0.0.1", "--port",
                              str(free_port()), "--setup-port", str(free_port())])
    assert result.returncode == 1  # no token: the login fails
    assert f"Config could not be saved to {path}: file or write error" in result.stderr
    assert "Config saved to" not in result.stderr


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("content", ["this is not JSON", '{"port": 5555', "[5555]", ""])
def test_unparsable_settings_file_is_kept_aside(tmp_path, content):
    home = make_home(tmp_path)
    path = config_dir(home) / "config.json"
    path.parent.mkdir()
    (path.parent / "config.json.bad").write_text("an older bad file")
    path.write_text(content)
    os.chmod(path, 0o644)
    result = run_relay(home, ["--bind", "127.0.0.1", "--port", str(free_port()),
                              "--setup-port", str(free_port())])
    assert result.returncode == 1  # no token: the login fails
    # The user's file is kept as it was, replacing the older one, and the
    # start says so.
    assert (path.parent / "config.json.bad").read_text() == content
    assert (f"Config {path} could not be read as settings; kept as {path}.bad, starting with "
            "the defaults") in result.stderr
    # In its place a complete owner-only file with the merged settings.
    assert mode_of(path) == 0o600
    assert json.loads(path.read_text())["bind_host"] == "127.0.0.1"


def test_missing_settings_file_is_not_reported_as_bad(tmp_path):
    home = make_home(tmp_path)
    result = run_relay(home, ["--bind", "127.0.0.1", "--port", str(free_port()),
                              "--setup-port", str(free_port())])
    assert "could not be read as settings" not in result.stderr
    assert not (config_dir(home) / "config.json.bad").exists()
    assert (config_dir(home) / "config.json").exists()


# Every write and fsync of the relay is made 30 ms slow, so that a kill often
# lands inside the settings save.
SLOW_IO = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write,fsync",
           "-e", "inject=write,fsync:delay_enter=30000"]


def traced_child(tracer, timeout=5):
    """The pid of the program strace started."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            children = Path(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read_text().split()
        except FileNotFoundError:
            children = []
        if children:
            return int(children[0])
        time.sleep(0.002)
    pytest.fail("strace started no program")


def test_kill_during_the_settings_save_leaves_the_old_or_the_new_file(tmp_path):
    """The relay rewrites config.json at every start. Killed at any moment of
    it, the file is the old one or the new one, whole, never empty or cut."""
    if subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"],
                      capture_output=True).returncode != 0:
        pytest.skip("strace cannot trace here (needed to slow the save down)")
    home = make_home(tmp_path)
    path = config_dir(home) / "config.json"
    path.parent.mkdir()
    port, setup_port = free_port(), free_port()
    old = json.dumps({"port": port, "setup_port": setup_port, "max_clients": 3})
    new_keys = ["bind_host", "port", "setup_port", "max_clients", "log_level", "token_path",
                "auto_start", "start_minimized", "run_on_boot", "avatar_size",
                "guild_icon_size", "max_attach_w", "max_attach_h", "max_msgs_per_fetch",
                "allow_public_clients"]
    outcomes = {"old": 0, "new": 0}
    mid_save = 0
    runs = 10
    for i in range(runs):
        path.write_text(old)
        for leftover in path.parent.glob("config.json.tmp.*"):
            leftover.unlink()
        tracer = subprocess.Popen([*SLOW_IO, relay_bin(), "--bind", "127.0.0.1"], cwd=home,
                                  env=relay_env(home), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            pid = traced_child(tracer)
            # Half the runs are killed the moment the save is under way (its
            # temporary file exists, or the file is empty), the others at
            # moments spread over the first 0.6 s of the start.
            started = time.monotonic()
            deadline = started + (0.06 * i if i % 2 else 1.5)
            while time.monotonic() < deadline:
                if i % 2 == 0 and (list(path.parent.glob("config.json.tmp.*")) or
                                   (path.exists() and path.stat().st_size == 0)):
                    mid_save += 1
                    break
                time.sleep(0.001)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # it had ended on its own (no token: the login fails)
        finally:
            tracer.wait(10)
        text = path.read_text()
        assert text, f"run {i}: config.json is empty"
        if text == old:
            outcomes["old"] += 1
            continue
        saved = json.loads(text)  # a cut file fails here
        assert list(saved) == new_keys, f"run {i}: {text!r}"
        assert (saved["port"], saved["max_clients"]) == (port, 3), f"run {i}: {text!r}"
        outcomes["new"] += 1
    assert mid_save >= 1, "no kill landed inside the save: the test did not test anything"
    assert outcomes["old"] >= 1 and outcomes["new"] >= 1, outcomes


def test_command_line_value_persists_without_a_file(start_relay, tmp_path):
    home = make_home(tmp_path, "persist")
    first = start_relay(home=home)
    assert first.stop() == 0
    assert json.loads((config_dir(home) / "config.json").read_text())["port"] == first.port
    # A later run without --port keeps listening where the first one did.
    again = start_relay(home=home, listen_args=False)
    assert f"Will listen on 127.0.0.1:{first.port} " in again.stderr_text()
    assert connects(first.port)


def test_file_values_win_over_the_command_line(start_relay, tmp_path):
    home = make_home(tmp_path, "filewins")
    file_port = free_port()
    path = config_dir(home) / "config.json"
    path.parent.mkdir()
    path.write_text(json.dumps({"port": file_port, "max_clients": 7}))
    relay = start_relay(home=home, args=["--max-clients", "2"])
    assert relay.port != file_port  # the fixture passed its own --port
    assert f"Will listen on 127.0.0.1:{file_port} " in relay.stderr_text()
    assert f":{file_port} (max 7 clients)" in relay.stderr_text()
    assert connects(file_port)
    assert not connects(relay.port)
    saved = json.loads(path.read_text())
    assert saved["port"] == file_port and saved["max_clients"] == 7


@pytest.mark.parametrize("word, level", [
    ("error", 0), ("warn", 1), ("info", 2), ("debug", 3), ("verbose", 2), ("DEBUG", 2),
])
def test_log_level_words(tmp_path, word, level):
    home = make_home(tmp_path)
    result = run_relay(home, ["--log-level", word, "--bind", "127.0.0.1", "--port",
                              str(free_port()), "--setup-port", str(free_port())])
    assert result.returncode == 1
    assert json.loads((config_dir(home) / "config.json").read_text())["log_level"] == level
    assert "[ERROR] Authentication failed or timed out" in result.stderr
    assert ("[INFO ]" in result.stderr) == (level >= 2)


# --- Run and stop ------------------------------------------------------------


def test_without_token_the_login_fails_and_exits_1(tmp_path):
    home = make_home(tmp_path)
    result = run_relay(home, ["--bind", "127.0.0.1", "--port", str(free_port()),
                              "--setup-port", str(free_port())], timeout=60)
    assert result.returncode == 1
    err = result.stderr
    assert "No saved token. Starting QR authentication..." in err
    assert "[ERROR] Authentication failed or timed out" in err
    assert err.index("Relay state: starting") < err.index("Authentication failed")
    assert err.index("Authentication failed") < err.index("Relay state: stopped")
    assert "Relay state: running" not in err
    assert "Relay shut down cleanly." not in err
    assert not (config_dir(home) / "token.json").exists()
    log = (home / "vlrelay.log").read_text()
    assert log.startswith("--- Log opened ---\n")
    assert "Authentication failed or timed out" in log


def test_lines_on_the_journal_stream_carry_their_priority(tmp_path):
    """Under systemd, standard error is the journal's stream and JOURNAL_STREAM
    names it: each logged line starts with its sd-daemon priority, so that
    `journalctl -p warning` can pick the warnings and errors; the log file
    keeps plain lines."""
    home = make_home(tmp_path)
    err_path = tmp_path / "stderr.txt"
    with open(err_path, "w") as err:
        st = os.fstat(err.fileno())
        env = relay_env(home, {"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"})
        result = subprocess.run(
            [relay_bin(), "--bind", "127.0.0.1", "--port", str(free_port()),
             "--setup-port", str(free_port())],
            cwd=home, env=env, stdout=subprocess.DEVNULL, stderr=err, timeout=60)
    assert result.returncode == 1
    prefixes = {"ERROR": "<3>", "WARN ": "<4>", "INFO ": "<6>", "DEBUG": "<7>"}
    logged = {}
    for line in err_path.read_text().splitlines():
        found = re.match(r"^(<\d>)?\d\d:\d\d:\d\d \[(ERROR|WARN |INFO |DEBUG)\] ", line)
        if found:
            assert found.group(1) == prefixes[found.group(2)], line
            logged[found.group(2)] = line
    assert "ERROR" in logged and "INFO " in logged, logged
    assert "Authentication failed or timed out" in logged["ERROR"]
    log = (home / "vlrelay.log").read_text()
    assert "Authentication failed or timed out" in log
    assert not [line for line in log.splitlines() if line.startswith("<")]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_the_relay_cleanly(start_relay, sig):
    relay = start_relay()
    assert connects(relay.port)
    assert relay.stop(sig) == 0
    err = relay.stderr_text()
    assert f"Received signal {int(sig)}, shutting down..." in err
    order = ["Found saved token for " + DUMMY_USERNAME, "Relay state: starting",
             "Relay state: running", "Relay running on", "Received signal",
             "Shutdown: stopping TCP server...", "Relay state: stopped",
             "Relay shut down cleanly."]
    positions = [err.index(text) for text in order]
    assert positions == sorted(positions), err
    assert "Relay shut down cleanly." in relay.log_text()
    assert DUMMY_TOKEN not in err + relay.log_text()


def test_port_in_use_fails_the_start(start_relay, tmp_path):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        busy = blocker.getsockname()[1]
        home = make_home(tmp_path)
        write_token(home)
        result = run_relay(home, ["--bind", "127.0.0.1", "--port", str(busy)])
    assert result.returncode == 1
    assert "[ERROR] Failed to start TCP server" in result.stderr
    assert "Relay state: stopped" in result.stderr
    assert "Relay shut down cleanly." not in result.stderr


@pytest.mark.parametrize("sig, name", [
    (signal.SIGSEGV, "SIGSEGV"), (signal.SIGABRT, "SIGABRT"),
    (signal.SIGBUS, "SIGBUS"), (signal.SIGFPE, "SIGFPE"),
])
def test_crash_banner(start_relay, sig, name):
    relay = start_relay()
    status = relay.stop(sig)
    # The handler re-raises, so the process still dies by the signal.
    assert status == -int(sig)
    err = relay.stderr_text()
    banner = f"\n*** CRASH: {name} (signal {int(sig)}) ***\n"
    assert banner in err
    assert f"[ERROR] *** CRASH: {name} (signal {int(sig)}) ***" in err
    assert err.index(banner) < err.index("[ERROR] *** CRASH")
    assert err.index("[ERROR] *** CRASH") < err.index("[ERROR] *** END CRASH DUMP ***")
    assert "*** END CRASH DUMP ***" in relay.log_text()


@pytest.mark.parametrize("before", ["none", "existing", "link", "dangling link"])
def test_log_file_is_owner_only_and_never_follows_a_link(start_relay, tmp_path, before):
    home = make_home(tmp_path)
    log = home / "vlrelay.log"
    target = home / "elsewhere.txt"
    if before == "existing":
        log.write_text("earlier line\n")
        log.chmod(0o644)
    elif before == "link":
        target.write_text("not the relay's\n")
        log.symlink_to(target)
    elif before == "dangling link":
        log.symlink_to(target)
    relay = start_relay(home=home)
    assert relay.stop() == 0
    err = relay.stderr_text()
    if before.endswith("link"):
        assert log.is_symlink(), before
        assert "[ERROR] Cannot open log file vlrelay.log" in err, before
        if before == "link":
            assert target.read_text() == "not the relay's\n"
            assert mode_of(target) == 0o644
        else:
            assert not target.exists(), "the link was followed"
        assert "Relay shut down cleanly." in err  # logging went on, on stderr
        return
    assert mode_of(log) == 0o600, before
    text = log.read_text()
    start = "earlier line\n--- Log opened ---\n" if before == "existing" else "--- Log opened ---\n"
    assert text.startswith(start), text[:200]
    assert "Relay shut down cleanly." in text


def test_no_core_file_limit(tmp_path):
    # Started here rather than by the fixtures, which already forbid core files.
    home = make_home(tmp_path)
    write_token(home)
    port = free_port()
    proc = subprocess.Popen([relay_bin(), "--bind", "127.0.0.1", "--port", str(port),
                             "--setup-port", str(free_port())], cwd=home, env=relay_env(home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        def core_limit():
            limits = Path(f"/proc/{proc.pid}/limits").read_text()
            return [line.split()[4:6] for line in limits.splitlines()
                    if line.startswith("Max core file size")][0]
        deadline = time.monotonic() + 10
        while core_limit() != ["0", "0"] and time.monotonic() < deadline:
            time.sleep(0.1)
        assert core_limit() == ["0", "0"]
        # The limit is set before the signal handlers: stop the relay only once
        # it serves, so that SIGTERM meets the handler and not the default.
        while not connects(port) and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=20)
    assert proc.returncode == 0
