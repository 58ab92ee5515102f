"""One running copy per user: real processes contend for the lock; a second start shows the first copy's window."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from corvidel import single_instance

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "package")

COPY = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, sys.argv[1])
    from corvidel import single_instance
    folder, background = sys.argv[2], sys.argv[3] == "1"
    lock = single_instance.claim_single_instance(background, folder, wait=10)
    if lock is None:
        print("outra", flush=True)
        sys.exit(0)
    print("primeira", flush=True)
    while True:
        if single_instance.take_show_request(folder):
            print("mostrar", flush=True)
        time.sleep(0.05)
""")


def start(folder, background=False):
    return subprocess.Popen(
        [sys.executable, "-c", COPY, PACKAGE, str(folder), "1" if background else "0"],
        stdout=subprocess.PIPE,
        text=True,
    )


def test_second_start_hands_over_and_a_crashed_copy_blocks_nothing(tmp_path):
    first = start(tmp_path)
    try:
        assert first.stdout.readline().strip() == "primeira"
        second = start(tmp_path)
        assert second.communicate(timeout=30)[0].strip() == "outra" and second.returncode == 0
        assert first.stdout.readline().strip() == "mostrar"  # asked to show its window
        quiet = start(tmp_path, background=True)  # the logon start just ends
        assert quiet.communicate(timeout=30)[0].strip() == "outra"
        assert not os.path.exists(tmp_path / single_instance.SHOW_REQUEST_NAME)
    finally:
        first.kill()  # as a crash would end it
        first.wait(timeout=30)
    (tmp_path / single_instance.SHOW_REQUEST_NAME).write_text("1234")  # left by a start that met the crashed copy
    after = start(tmp_path)
    try:
        assert after.stdout.readline().strip() == "primeira"
        assert not os.path.exists(tmp_path / single_instance.SHOW_REQUEST_NAME)  # an old request shows nothing
    finally:
        after.kill()
        after.wait(timeout=30)


def test_lock_within_one_process_and_requests(tmp_path):
    lock = single_instance.claim_single_instance(False, str(tmp_path))
    assert lock is not None
    assert single_instance.take_show_request(str(tmp_path)) is False
    (tmp_path / single_instance.SHOW_REQUEST_NAME).write_text("1")
    assert single_instance.take_show_request(str(tmp_path)) is True
    assert single_instance.take_show_request(str(tmp_path)) is False
    lock.release()


@pytest.fixture
def temp_folder(tmp_path, monkeypatch):
    """The temporary folder the guards use, fresh for the test."""
    folder = tmp_path / "temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.mark.parametrize("case", ["lock is a folder", "no data folder", "data folder is a file"])
def test_a_second_copy_is_refused_whatever_happened_to_the_lock_file(tmp_path, temp_folder, case):
    data = tmp_path / "Nimbrela"
    if case == "lock is a folder":
        (data / single_instance.INSTANCE_LOCK_NAME).mkdir(parents=True)
    elif case == "data folder is a file":
        data.write_text("um arquivo no lugar da pasta")
    first = single_instance.claim_single_instance(True, str(data))
    assert first is not None and (first.fds or first.handles)
    assert single_instance.claim_single_instance(True, str(data)) is None  # another copy runs
    first.release()
    again = single_instance.claim_single_instance(True, str(data))
    assert again is not None
    again.release()


def test_no_guard_at_all_refuses_to_start(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "sem-temp"))
    with pytest.raises(single_instance.NoGuardError, match="o monitor não foi iniciado"):
        single_instance.claim_single_instance(False, str(tmp_path / "sem-dados"))


def test_a_show_request_the_data_folder_refuses_goes_through_the_temporary_folder(tmp_path, temp_folder):
    data = tmp_path / "Nimbrela"
    data.mkdir()
    (data / single_instance.SHOW_REQUEST_NAME).mkdir()  # the request cannot be written there
    single_instance._request_show(str(data), wait=0)
    assert single_instance.take_show_request(str(data)) is True
    assert single_instance.take_show_request(str(data)) is False
    os.chmod(temp_folder, 0o500)
    try:
        (temp_folder / "x").write_text("x")
        writable = True  # root writes anyway: model the refusal with a folder in the request's place
    except OSError:
        writable = False
    if writable:
        os.chmod(temp_folder, 0o700)
        (temp_folder / "x").unlink()
        os.mkdir(single_instance._temp_name(str(data), ".pedido"))
    with pytest.raises(single_instance.ShowRequestError, match="Procure o ícone do CORVIDEL na bandeja"):
        single_instance._request_show(str(data), wait=0)
    os.chmod(temp_folder, 0o700)


def test_real_copies_with_a_folder_in_place_of_the_lock_file(tmp_path):
    (tmp_path / single_instance.INSTANCE_LOCK_NAME).mkdir()
    first = start(tmp_path)
    try:
        assert first.stdout.readline().strip() == "primeira"
        second = start(tmp_path)
        assert second.communicate(timeout=30)[0].strip() == "outra"
        assert first.stdout.readline().strip() == "mostrar"
    finally:
        first.kill()
        first.wait(timeout=30)


def visible_windows(name: str) -> list[str]:
    out = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"], capture_output=True, text=True
    ).stdout
    return out.split()


def wait_for(predicate, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


@pytest.mark.skipif(shutil.which("xdotool") is None or not os.environ.get("DISPLAY"), reason="needs X and xdotool")
def test_real_program_second_start_shows_the_hidden_window(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVIDEL_")}
    env["LOCALAPPDATA"] = str(tmp_path)
    script = os.path.join(PACKAGE, "main.py")
    data = tmp_path / "Nimbrela"
    (data / "logs").mkdir(parents=True)
    old_log = data / "logs" / "resposta_20260101_000000_000000.xml"
    old_log.write_text("<velho/>")
    os.utime(old_log, (time.time() - 91 * 86400,) * 2)
    first = subprocess.Popen([sys.executable, script, "--background"], env=env)
    try:

        def lock_taken():
            if not (data / single_instance.INSTANCE_LOCK_NAME).exists():
                return False
            state, fd = single_instance._lock_file(str(data / single_instance.INSTANCE_LOCK_NAME))
            if state == "held":
                os.close(fd)
            return state == "busy"

        def window_built():
            out = subprocess.run(["xdotool", "search", "--name", "^CORVIDEL$"], capture_output=True, text=True)
            return bool(out.stdout.split())

        # the window is built only once the lock is held: probing the lock earlier would race the start
        # (a background start that finds the lock held ends quietly)
        assert wait_for(window_built, 60) and lock_taken()
        assert wait_for(lambda: not old_log.exists(), 10)  # logs past the limit go at start
        time.sleep(1)
        assert visible_windows("CORVIDEL") == []  # the logon start stays in the tray
        quiet = subprocess.run([sys.executable, script, "--background"], env=env, timeout=60)
        assert quiet.returncode == 0
        time.sleep(1)
        assert visible_windows("CORVIDEL") == []
        second = subprocess.run([sys.executable, script], env=env, timeout=60)
        assert second.returncode == 0 and first.poll() is None
        assert wait_for(lambda: visible_windows("CORVIDEL") != [], 10)  # the first copy showed its window
    finally:
        first.kill()
        first.wait(timeout=30)



HOLDER = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, sys.argv[1])
    from corvidel import single_instance
    folder, mode, seconds = sys.argv[2], sys.argv[3], float(sys.argv[4])
    lock = single_instance.claim_single_instance(True, folder)
    print("segura", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if mode == "janela" and single_instance.take_monitor_request(folder):
            print("monitorar", flush=True)
        time.sleep(0.05)
""")


@pytest.mark.parametrize("holder, seconds, outcome, said", [
    ("janela", 30, "handed over", "foi avisado para monitorar"),  # a window running: it monitors
    ("comando", 1.5, "runs", "a outra cópia terminou"),  # an hourly query: waited for, then this start runs
    ("comando", 30, "gives up", "o monitor não foi iniciado"),  # a command that outlasts the retries
])
def test_the_logon_start_that_meets_another_copy_never_ends_silently(tmp_path, monkeypatch, holder, seconds,
                                                                     outcome, said):
    from corvidel import entry, settings

    monkeypatch.setattr(settings, "DATA_DIR", str(tmp_path))
    monkeypatch.setattr(settings, "LOGON_RETRY_SECONDS", 0.3)
    monkeypatch.setattr(settings, "LOGON_RETRY_FOR_SECONDS", 4)
    told = []
    monkeypatch.setattr(entry, "log_tecnico", lambda *parts: told.append(" ".join(parts)))
    other = subprocess.Popen([sys.executable, "-c", HOLDER, PACKAGE, str(tmp_path), holder, str(seconds)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline().strip() == "segura"
        guards = entry._logon_turn()
        assert (guards is not None) == (outcome == "runs")
        if outcome == "handed over":
            assert other.stdout.readline().strip() == "monitorar"
        assert said in told[-1]
        assert not os.path.exists(tmp_path / single_instance.MONITOR_REQUEST_NAME)  # no request left behind
        if guards is not None:
            guards.release()
    finally:
        other.kill()
        other.wait(timeout=30)
