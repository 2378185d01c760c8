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
  --max-clients N      Max concurrent Macs, 1 to 4 (default 4)
  --bind ADDR          Bind address (default 0.0.0.0)
  --config PATH        Config file path
  --token-path PATH    Token file path
  --log-level LEVEL    error, warn, info, debug (default info)
  --logout             Log out at the service, delete the saved token, exit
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
    (["3000"], "3000"),
])
def test_unknown_option_exits_1(tmp_path, args, reported):
    home = make_home(tmp_path)
    result = run_relay(home, args)
    assert result.returncode == 1
    assert result.stderr == f"Unknown option: {reported}\n"
    assert result.stdout == usage(relay_bin())
    assert not (config_dir(home) / "config.json").exists()


PORT_RANGE = "(expected a port number from 1 to 65535)"
BAD_OPTIONS = [
    # (case, arguments, the one line on standard error)
    ("port not a number", ["--port", "abc"], f'Invalid value for --port: "abc" {PORT_RANGE}'),
    ("port above range", ["--port", "70000"], f'Invalid value for --port: "70000" {PORT_RANGE}'),
    ("port zero", ["--port", "0"], f'Invalid value for --port: "0" {PORT_RANGE}'),
    ("port with a sign", ["--port", "+2102"], f'Invalid value for --port: "+2102" {PORT_RANGE}'),
    ("port with trailing text", ["--port", "2102x"],
     f'Invalid value for --port: "2102x" {PORT_RANGE}'),
    ("setup port above range", ["--setup-port", "65536"],
     f'Invalid value for --setup-port: "65536" {PORT_RANGE}'),
    ("unknown log level", ["--log-level", "verbose"],
     'Invalid value for --log-level: "verbose" (expected error, warn, info or debug)'),
    ("too many Macs", ["--max-clients", "9"],
     'Invalid value for --max-clients: "9" (expected a number of Macs from 1 to 4)'),
    ("no Macs", ["--max-clients", "0"],
     'Invalid value for --max-clients: "0" (expected a number of Macs from 1 to 4)'),
    ("bind octet above 255", ["--bind", "999.1.1.1"],
     'Invalid value for --bind: "999.1.1.1" (expected an IPv4 address, such as 0.0.0.0 for '
     'all interfaces or 192.168.1.10)'),
    ("bind host name", ["--bind", "localhost"],
     'Invalid value for --bind: "localhost" (expected an IPv4 address, such as 0.0.0.0 for '
     'all interfaces or 192.168.1.10)'),
    ("empty config path", ["--config", ""],
     'Invalid value for --config: "" (expected a file path of 1 to 255 bytes)'),
    ("token path too long", ["--token-path", "/tmp/" + "t" * 251],
     f'Invalid value for --token-path: "/tmp/{"t" * 251}" (expected a file path of 1 to 255 '
     'bytes)'),
    ("port without a value", ["--port"], "Missing value for --port"),
    ("log level without a value", ["--bind", "127.0.0.1", "--log-level"],
     "Missing value for --log-level"),
    ("option in the value's place", ["--token-path", "--port", "3000"],
     "Missing value for --token-path"),
    ("first bad option is named", ["--port", "2102", "--max-clients", "5", "--port", "x"],
     'Invalid value for --max-clients: "5" (expected a number of Macs from 1 to 4)'),
]


@pytest.mark.parametrize("case, args, line", BAD_OPTIONS, ids=[c[0] for c in BAD_OPTIONS])
def test_bad_option_exits_1_and_saves_nothing(tmp_path, case, args, line):
    home = make_home(tmp_path)
    path = config_dir(home) / "config.json"
    path.parent.mkdir()
    before = json.dumps({"port": 2102, "max_clients": 2})
    path.write_text(before)
    token = write_token(home)
    result = run_relay(home, args)
    assert result.returncode == 1, case
    assert result.stderr == line + "\n", case
    assert result.stdout == "", case
    # Nothing was started or written: the settings file is as it was, the
    # token is kept and no log file was opened.
    assert path.read_text() == before, case
    assert token.exists(), case
    assert not (home / "vlrelay.log").exists(), case


def stderr_lines(result):
    """Standard error without the time stamps."""
    return [line[9:] for line in result.stderr.splitlines()]


def test_logout_tells_the_service_and_deletes_the_token(tmp_path, fake):
    home = make_home(tmp_path)
    token = write_token(home, token=fake.token, username="Mac Fan")
    env = fake.env()
    result = run_relay(home, ["--logout"], env=env)
    assert result.returncode == 0
    assert stderr_lines(result) == ["[INFO ] Logging out Mac Fan at the service...",
                                    "[INFO ] The service ended the session",
                                    "[INFO ] Token deleted"]
    assert fake.logouts == [{"token": fake.token,
                             "body": {"provider": None, "voip_provider": None}}]
    assert not token.exists()
    # The session is over at the service: a copy of the token is refused.
    assert fake.token in fake.revoked_tokens
    # Neither the settings file nor the log file is touched.
    assert not (config_dir(home) / "config.json").exists()
    assert not (home / "vlrelay.log").exists()

    # With the file gone there is nothing to log out, and the service is not
    # called again.
    again = run_relay(home, ["--logout"], env=env)
    assert again.returncode == 0
    assert stderr_lines(again) == [
        f"[INFO ] No saved token at {token}: nothing to log out"]
    assert len(fake.logouts) == 1


@pytest.mark.parametrize("case, answer, told", [
    ("service unreachable", None, "no answer"),
    ("service error", {"status": 500}, "HTTP 500"),
    ("service rate-limits the call", {"status": 429, "retry_after": 0.1}, "HTTP 429"),
])
def test_logout_the_service_did_not_take_still_deletes_the_token(tmp_path, fake, case, answer,
                                                                 told):
    home = make_home(tmp_path)
    token = write_token(home, token=fake.token)
    env = fake.env()
    if answer is None:
        env = {}  # relay_env points the API at a closed port
    else:
        # One answer only: the logout is tried once.
        fake.failures[("POST", "/auth/logout")] = [answer, answer]
    started = time.monotonic()
    result = run_relay(home, ["--logout"], env=env)
    assert time.monotonic() - started < 10, case
    assert result.returncode == 0, case
    assert (f"[WARN ] The service could not be told ({told}): the token stays valid there "
            "until it expires; end the session in Discord under Settings > Devices"
            in result.stderr), case
    assert "[INFO ] Token deleted" in result.stderr, case
    assert not token.exists(), case
    assert fake.logouts == [], case
    assert fake.token not in result.stderr, case
    if answer is not None:
        assert fake.failures[("POST", "/auth/logout")] == [answer], f"{case}: retried"


def test_logout_of_a_file_without_a_token(tmp_path):
    home = make_home(tmp_path)
    path = config_dir(home) / "token.json"
    path.parent.mkdir()
    path.write_text(json.dumps({"username": "nobody"}))
    result = run_relay(home, ["--logout"])
    assert result.returncode == 0
    assert stderr_lines(result) == [
        f"[INFO ] {path} holds no usable token (no token or authentication failed): nothing to "
        "log out; deleting it",
        "[INFO ] Token deleted"]
    assert not path.exists()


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


DEFAULT_KEYS = ["bind_host", "port", "setup_port", "max_clients", "log_level", "token_path",
                "auto_start", "start_minimized", "run_on_boot", "avatar_size", "guild_icon_size",
                "max_attach_w", "max_attach_h", "max_msgs_per_fetch", "allow_public_clients"]


def default_settings(home):
    return {
        "bind_host": "0.0.0.0", "port": 2002, "setup_port": 2003, "max_clients": 4,
        "log_level": 2, "token_path": str(config_dir(home) / "token.json"),
        "auto_start": False, "start_minimized": False, "run_on_boot": False,
        "avatar_size": 24, "guild_icon_size": 32, "max_attach_w": 200, "max_attach_h": 200,
        "max_msgs_per_fetch": 25, "allow_public_clients": False,
    }


def test_first_run_writes_the_defaults_not_the_command_line(tmp_path):
    home = make_home(tmp_path)
    port, setup_port = free_port(), free_port()
    result = run_relay(home, ["--port", str(port), "--setup-port", str(setup_port), "--bind",
                              "127.0.0.1", "--max-clients", "3", "--log-level", "debug",
                              "--token-path", str(tmp_path / "trial-token.json")])
    assert result.returncode == 1  # no token: the login fails
    path = config_dir(home) / "config.json"
    assert mode_of(path) == 0o600
    assert mode_of(config_dir(home)) & 0o777 == 0o755 & ~current_umask()
    saved = json.loads(path.read_text())
    assert list(saved) == DEFAULT_KEYS
    # A complete file for the user to edit, holding none of this run's options.
    assert saved == default_settings(home)
    assert f"Config saved to {path}" in result.stderr
    # The options did count for the run itself.
    assert f"Will listen on 127.0.0.1:{port} " in result.stderr
    assert "[DEBUG]" in result.stderr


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
    # In its place a complete owner-only file with the defaults; the run's
    # --bind is not among them.
    assert mode_of(path) == 0o600
    assert json.loads(path.read_text()) == default_settings(home)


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


def test_command_line_wins_for_one_run_and_the_file_keeps_its_values(start_relay, tmp_path):
    home = make_home(tmp_path, "precedence")
    file_port, setup_port = free_port(), free_port()
    path = config_dir(home) / "config.json"
    path.parent.mkdir()
    path.write_text(json.dumps({"bind_host": "127.0.0.1", "port": file_port,
                                "setup_port": setup_port, "max_clients": 3,
                                "avatar_size": 48}))
    relay = start_relay(home=home, args=["--max-clients", "2", "--log-level", "debug"])
    assert relay.port != file_port  # the fixture passed its own --port
    err = relay.stderr_text()
    assert f"Will listen on 127.0.0.1:{relay.port} " in err
    assert f"Relay running on 127.0.0.1:{relay.port} (max 2 clients)" in err
    assert connects(relay.port)
    assert not connects(file_port)
    # Each option that differs from the file is named, with what the file keeps.
    assert f"--port {relay.port} is used for this run; {path} keeps {file_port}" in err
    assert f"--max-clients 2 is used for this run; {path} keeps 3" in err
    assert f"--log-level debug is used for this run; {path} keeps info" in err
    assert "[DEBUG]" in err
    assert "--bind" not in err  # the same as the file: nothing to say
    assert relay.stop() == 0

    # The file holds what it held, completed with the defaults.
    saved = json.loads(path.read_text())
    assert list(saved) == DEFAULT_KEYS
    assert saved == {**default_settings(home), "bind_host": "127.0.0.1", "port": file_port,
                     "setup_port": setup_port, "max_clients": 3, "avatar_size": 48}

    # So a plain start listens where the file says.
    again = start_relay(home=home, listen_args=False, token=False)
    assert f"Relay running on 127.0.0.1:{file_port} (max 3 clients)" in again.stderr_text()
    assert connects(file_port)


def test_trial_token_path_is_not_saved(start_relay, tmp_path):
    """A demo's --token-path is used for its run only: a later plain start
    neither finds that token nor remembers the path."""
    home = make_home(tmp_path, "trial")
    port, setup_port = free_port(), free_port()
    path = config_dir(home) / "config.json"
    path.parent.mkdir()
    path.write_text(json.dumps({"bind_host": "127.0.0.1", "port": port,
                                "setup_port": setup_port}))
    trial = tmp_path / "fake-token.json"
    trial.write_text(json.dumps({"token": "trial-token-0123456789", "username": "Demo"}))
    relay = start_relay(home=home, token=False, listen_args=False,
                        args=["--token-path", str(trial)])
    assert "Found saved token for Demo" in relay.stderr_text()
    assert relay.stop() == 0
    assert json.loads(path.read_text())["token_path"] == str(config_dir(home) / "token.json")

    plain = run_relay(home, [], timeout=60)
    assert plain.returncode == 1  # no token of its own: the login runs and fails
    assert "Found saved token" not in plain.stderr
    assert "No saved token. Starting QR authentication..." in plain.stderr
    assert trial.exists()


def test_out_of_range_max_clients_in_the_file_is_served_as_four(start_relay, tmp_path):
    home = make_home(tmp_path, "maxfile")
    path = config_dir(home) / "config.json"
    path.parent.mkdir()
    path.write_text(json.dumps({"max_clients": 7}))
    relay = start_relay(home=home)
    err = relay.stderr_text()
    assert f"max_clients 7 in {path} is outside 1-4; serving at most 4 Macs" in err
    assert f":{relay.port} (max 4 clients)" in err
    assert relay.stop() == 0
    # The file keeps its own value: its reading rules are not the options'.
    assert json.loads(path.read_text())["max_clients"] == 7


@pytest.mark.parametrize("word, level", [
    ("error", 0), ("warn", 1), ("info", 2), ("debug", 3), ("DEBUG", 3), ("Warn", 1),
])
def test_log_level_words(tmp_path, word, level):
    home = make_home(tmp_path)
    result = run_relay(home, ["--log-level", word, "--bind", "127.0.0.1", "--port",
                              str(free_port()), "--setup-port", str(free_port())])
    assert result.returncode == 1
    assert "[ERROR] Authentication failed or timed out" in result.stderr
    assert ("[INFO ]" in result.stderr) == (level >= 2), word
    assert ("[DEBUG]" in result.stderr) == (level >= 3), word
    # The level is for this run: the saved file keeps the default.
    assert json.loads((config_dir(home) / "config.json").read_text())["log_level"] == 2


# --- Run and stop ------------------------------------------------------------


def test_without_token_the_login_fails_and_exits_1(tmp_path):
    home = make_home(tmp_path)
    result = run_relay(home, ["--bind", "127.0.0.1", "--port", str(free_port()),
                              "--setup-port", str(free_port())], timeout=60)
    assert result.returncode == 1
    err = result.stderr
    assert "No saved token. Starting QR authentication..." in err
    # The failure says what to do next.
    assert ("[ERROR] Authentication failed or timed out: run vlrelay again for a new code"
            in err)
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
    assert (f"[ERROR] Listen failed on 127.0.0.1:{busy}: the port is already in use (is another "
            "relay running?); stop that program or start with another --port") in result.stderr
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
