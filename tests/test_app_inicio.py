"""The window's start: what waits until the window is on the screen (the saved password, the rest of the list),
the list's NSU order, and the totals under the list read as each record's amount is read."""

import decimal
import tkinter as tk

import pytest

from app_fixtures import full_config, history, record, release_tk_garbage, write_json
from corvidel import formats, settings, store
from corvidel.notas_empresa import nsu_number
from corvidel.window import app as app_mod


@pytest.fixture
def built(env, monkeypatch):
    """Builds the window as the start does (before the event loop runs), counting the credential store's reads."""
    reads = []
    real = store.cred_get
    monkeypatch.setattr(store, "cred_get", lambda account: (reads.append(account), real(account))[1])
    roots = []

    def build(config, background=False, notes=0):
        write_json(env.data_dir / "config.json", config)
        if notes:
            write_json(env.data_dir / "historico_notas.json", history(*(record(n, n) for n in range(1, notes + 1))))
        root = tk.Tk()
        roots.append(root)
        return app_mod.App(root, background_mode=background), reads

    yield build
    for root in roots:
        root.destroy()
    release_tk_garbage()


@pytest.mark.parametrize(
    "autostart, background, read_at_build",
    [
        (False, False, False),  # the shortcut's window without monitoring to begin: read once it is shown
        (True, False, True),  # monitoring begins by itself: the credential store is read for that anyway
        (False, True, True),  # the logon start: nothing is shown
    ],
)
def test_saved_password_read_before_or_after_the_window_is_shown(built, env, autostart, background, read_at_build):
    env.keyring.set_password(settings.KEYRING_SERVICE, "12345678000195", "segredo")
    app, reads = built(full_config(env, autostart=autostart), background=background)
    assert (app.password.get() == "segredo") is read_at_build
    assert bool(reads) is read_at_build
    app.root.update()  # shown: the tray starts, and what waited for it
    assert app.password.get() == "segredo"
    assert app.cert_info.get()  # the certificate read with it, as at any start with a saved password


def test_password_typed_or_another_company_before_the_read_is_kept(built, env):
    env.keyring.set_password(settings.KEYRING_SERVICE, "12345678000195", "segredo")
    env.keyring.set_password(settings.KEYRING_SERVICE, "99999999000191", "outra")
    app, _reads = built(full_config(env, autostart=False))
    app.password.set("digitada")
    app.root.update()
    assert app.password.get() == "digitada"

    app, _reads = built(full_config(env, autostart=False))
    app.cnpj.set("99.999.999/0001-91")  # the panel shows another company before the window is up
    app.root.update()
    assert app.password.get() == ""


def test_rest_of_the_list_waits_for_the_window_to_be_shown(built, env, monkeypatch):
    monkeypatch.setattr(settings, "FIRST_ROWS", 10)
    monkeypatch.setattr(settings, "FILL_STEP", 1000)
    app, _reads = built(full_config(env, autostart=False), notes=50)
    assert len(app.tree.get_children()) == 10 and app._fill_job is not None
    app.root.after_cancel(app._fill_job)
    app._fill_rows()  # its time came while the start was still busy: the window is not on the screen yet
    assert not app.root.winfo_ismapped()
    assert len(app.tree.get_children()) == 10 and app._fill_job is not None  # asked again later
    app.root.update()
    app.root.after_cancel(app._fill_job)
    app._fill_rows()
    assert len(app.tree.get_children()) == 50 and app._fill_job is None
    assert app.totais_text.get().startswith("50 NF-e exibida(s)")


@pytest.mark.parametrize(
    "values",
    [
        [],
        ["1.50", "2", "1234567.89"],
        ["1,50", "2"],  # a decimal comma
        [" 3.1 ", ""],  # blanks; empty is 0
        ["NaN", "1"], ["Infinity", "-Infinity", "2"], ["abc", "1"],  # no numbers: left out
        [None, "2"], [True, "2"], [[1, 2], "2"],  # not texts: read as their text
        [0.1, "0.2"], [5, "1.25"], ["1e3"],
    ],
)
def test_sum_of_amounts_reads_each_as_one_amount_is_read(values):
    expected = sum(n for n in map(formats.valor_decimal, values) if n is not None)
    got = formats.soma_valores(values)
    assert got == expected and type(got) is type(expected)
    assert formats.money_br(got) == formats.money_br(expected)
    assert not isinstance(got, float) and (got == 0 or isinstance(got, decimal.Decimal))


@pytest.mark.parametrize(
    "nsus",
    [
        ["000000000000003", "000000000000010", "000000000000002", "000000000000010", "000000000000001"],  # as stored
        ["3", "10", "2", "010", "1"],  # widths differ: "10" and "010" are one number
        ["000000000000003", "abc", None, "000000000000002", ""],  # no number sorts as 0
        ["000000000000003", 7, "000000000000002"],
        ["٣٣٣", "111", "222"],  # digits that are not ASCII
    ],
)
def test_history_listed_newest_nsu_first(make_app, nsus):
    recs = [record(n + 1, n + 1, emissao="01/01/2024 10:00") for n in range(len(nsus))]
    for rec, nsu in zip(recs, nsus):
        rec["nsu"] = nsu
    app = make_app(historico=history(*recs))
    got = [r["numero"] for _k, r in app._historico_items()]
    assert got == [r["numero"] for r in sorted(recs, key=nsu_number, reverse=True)]
