"""Months of a bookkeeper's monitor on an accelerated clock: the real window against the stand-in in rules mode.

`simulate(patch, folder, days, seed)` runs the real `App` monitoring cycle (its ticks, `consultar`, the
automatic acknowledgment, restarts at logon with `--background`) against `SefazSim` in rules mode, with
one clock for the window, the app's consumption rules and the stand-in. The world is drawn from a seeded
random generator, so a run is repeatable: notes issued at random times (summaries whose full document
comes after the acknowledgment, full documents, denied ones), cancellations hours or days later, outages
of the service (resets, time-outs, HTTP 5xx with an HTML page, trickling answers, some on a later page of
a query), one block (656) the app did not cause, the computer shut down some evenings and started the
next morning, restarts at random times, and the person pressing "ATUALIZAR NOTAS" now and then.

Workers run inline, one after the other, right after the tick or the press that started them, so time
stands still during a query; the HTTPS exchanges are real (a request's deadline is real time, shortened).
`patch(obj, name, value)` sets an attribute for the run (pytest's monkeypatch.setattr, or `Patches`).
The result holds the figures and what the run found wrong (`problems`, empty when all held).
"""
from __future__ import annotations

import datetime
import gc
import heapq
import itertools
import json
import os
import random
import re
import shutil
import time
import tkinter as tk
import tkinter.messagebox
from dataclasses import dataclass, field

from app_fixtures import FakePystray
from corvidel import arquivos_empresa, certificado, consumo, empresas, helpers, settings, store, xml_folder
from corvidel.window import app as app_mod
from corvidel.window import state_writer, tray
from sefaz_sim import (
    SUPPLIER_CNPJ,
    SUPPLIER_CNPJ_ALFA,
    BadDocZip,
    Cstat,
    Delay,
    EventAnswer,
    Reset,
    Rules,
    SefazSim,
    Status,
    Trickle,
    chave_nfe,
    cnpj_com_dv,
    denied_res_nfe,
    proc_nfe,
    res_nfe,
)

START = datetime.datetime(2027, 3, 1, 7, 0)  # a Monday
FORNECEDORES = ["METALÚRGICA SÃO JOÃO LTDA", "DISTRIBUIDORA CENTRO-OESTE S.A.", "PAPELARIA ÁGUA CLARA ME",
                "ELÉTRICA PANTANAL LTDA", "TRANSPORTES RÁPIDOS LTDA"]
DEADLINE = 1.0  # seconds of real time for each exchange (the outages below take longer)


def principal():
    """The store of the company whose files are in the data folder itself."""

    return arquivos_empresa.ArquivosEmpresa(settings.DATA_DIR)


class Patches:
    """`patch` outside pytest: sets attributes and puts them back with `undo`."""

    def __init__(self):
        self._undo = []

    def __call__(self, obj, name, value):
        self._undo.append((obj, name, getattr(obj, name)))
        setattr(obj, name, value)

    def undo(self):
        while self._undo:
            obj, name, value = self._undo.pop()
            setattr(obj, name, value)


@dataclass
class Result:
    days: int = 0
    issued: int = 0  # authorised notes issued to the company
    denied: int = 0
    cancelled: int = 0
    summaries_first: int = 0
    queries: int = 0  # queries by NSU the window started (automatic and manual)
    requests: dict = field(default_factory=dict)  # by op, as the stand-in saw them
    failures: int = 0
    damaged: int = 0  # notes whose document arrived damaged twice (kept aside, never listed)
    kept_partial: int = 0  # failures after which earlier pages were kept
    outages: int = 0
    blocks_injected: int = 0
    restarts: int = 0
    switches: int = 0  # the person looked at another company (several companies only)
    presses: int = 0
    presses_refused: int = 0  # inside the service's wait: nothing sent
    answered_656: int = 0
    violations: list = field(default_factory=list)
    full_documents: int = 0
    faults: dict = field(default_factory=dict)  # the desktop's faults injected, by kind
    recovered_nsus: int = 0  # NSUs the monitor listed to fetch one by one (consNSU)
    arrivals: list = field(default_factory=list)  # minutes from a note's issue to its listing (the shown company)
    seconds: float = 0.0
    problems: list = field(default_factory=list)


BRANCH = "12345678000276"  # a branch of the certificate's company: the same certificate serves it
OTHER = cnpj_com_dv("9Y8XW7V60001")  # another company, with a certificate of its own and letters in its CNPJ


class _World:
    def __init__(self, patch, folder, days, seed, companies=1):
        self.companies = companies
        self.owner: dict[str, str] = {}  # note key -> the company it was issued to
        self.patch = patch
        self.folder = folder
        self.rng = random.Random(seed)
        self.seed = seed
        self.days = days
        self.t = START
        self.end = START + datetime.timedelta(days=days)
        self.events: list = []  # (when, order, kind, data)
        self._order = itertools.count()
        self.pending: list = []  # workers started and not yet run
        self.app = None
        self.root = None
        self.numero = itertools.count(1)
        self.expected: set[str] = set()  # notes issued: authorised, and those denied (listed as such)
        self.denied: set[str] = set()
        self.cancelled: set[str] = set()
        self.summary_first: set[str] = set()
        self.result = Result(days=days)
        self.boxes: list = []
        self.left = None  # the state the window left when it was last ended
        self.status_log: list[str] = []  # every text the status line showed
        self.offset = datetime.timedelta(0)  # how far the computer's clock is from the true time
        self.history_stale = False  # the window runs with a history it could not read at its start
        self.kill_armed = False  # the next query that stores documents is killed before its end is stored
        self.full_gone: set[str] = set()  # notes whose full document went with a removed xml folder
        self.to_recover: set[str] = set()
        self.rng_damage = random.Random(seed + 3)  # every NSU the monitor put on its list to fetch one by one
        self.issued_at: dict[str, datetime.datetime] = {}  # notes issued and not yet seen in the history shown
        # restarts inside a wait draw from a generator of their own: how often the monitor waits never changes the
        # notes, outages and faults of the world, so runs of two versions of the monitor meet the same month
        self.rng_restart = random.Random(seed + 4)

    def shown_loja(self):
        """The store of the company the window shows (the data folder's before a window exists)."""
        return self.app.loja if self.app is not None else principal()

    def pc(self):
        """The computer's clock: the true time, unless it was set wrong."""
        return self.t + self.offset

    def elapsed(self) -> float:
        """The monotonic clock: seconds of true time since the start."""
        return (self.t - START).total_seconds()

    # -- setting up

    def setup(self, sim):
        p, d = self.patch, self.folder
        for sub in ("xml", "logs", "danfe_pdf"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        p(settings, "DATA_DIR", d)  # each company's files follow: the first one's in the data folder itself
        p(settings, "CONFIG_FILE", os.path.join(d, "config.json"))
        for name, value in {"_unwritable": {}, "_load_notices": [], "_noticed": set(), "_held_back": {}, "_set_aside": set()}.items():
            p(store, name, value)
        p(consumo, "CONSUMO", consumo.ConsumoSefaz(self.pc, self.elapsed))
        p(app_mod.App, "now", lambda app: self.pc())
        p(app_mod.App, "monotonic", lambda app: self.elapsed())
        p(app_mod.App, "_spawn", lambda app, target, *args: self.pending.append((target, args)))
        p(settings, "TICK_MS", 10**8)  # the driver fires the ticks itself
        p(settings, "HTTP_TIMEOUT", DEADLINE)
        p(tray, "_load_pystray", lambda: FakePystray)
        for kind in ("showinfo", "showwarning", "showerror"):
            p(tk.messagebox, kind, lambda title=None, message=None, _k=kind, **kw: self.boxes.append((_k, title,
                                                                                                         message)))
        p(tk.messagebox, "askyesno", lambda title=None, message=None, **kw: self.boxes.append(("askyesno", title,
                                                                                                  message)) or True)
        # the certificate is opened once per run instead of at every query (the PKCS#12 key derivation and the
        # trust store are most of a query's time here); every exchange still does its own TLS handshake
        opened, contexts = {}, {}
        read, context = certificado.open_certificado_a1, certificado.a1_ssl_context
        p(certificado, "open_certificado_a1", lambda path, pw: opened.get((path, pw)) or opened.setdefault(
            (path, pw), read(path, pw)))
        p(certificado, "a1_ssl_context", lambda a1: contexts.get(id(a1)) or contexts.setdefault(id(a1), context(a1)))
        p(settings, "URL_PRODUCAO", sim.url_distribuicao)
        p(settings, "URL_EVENTO_PRODUCAO", sim.url_evento)
        p(settings, "CA_BUNDLE", sim.ca_pem)
        self.certs = {sim.cnpj: sim.pfx}
        if self.companies > 1:  # two branches sharing a certificate and another company
            from pki import leaf_pfx

            self.certs[BRANCH] = sim.pfx
            self.certs[OTHER] = leaf_pfx(sim.pki, os.path.join(os.path.dirname(d), "outra.pfx"),
                                         cn=f"OUTRA EMPRESA SA:{OTHER}")
        config = {"cnpj": sim.cnpj, "cert": sim.pfx, "ult_nsu": "0", "uf": "MS", "autostart": True,
                  "ciencia_automatica": True}
        if self.companies > 1:
            config["empresas"] = [{"cnpj": c, "nome": f"EMPRESA {i + 1}", "cert": cert, "uf": "MS"}
                                  for i, (c, cert) in enumerate(self.certs.items())]
        with open(os.path.join(d, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)

    # -- the world's events

    def at(self, when, kind, data=None):
        heapq.heappush(self.events, (when, next(self._order), kind, data))

    def plan(self):
        rng = self.rng
        day = START.replace(hour=0)
        block_day = rng.randrange(max(1, self.days // 3), max(2, self.days - 2))
        more = random.Random(self.seed + 1)
        clock_day = more.randrange(0, max(1, self.days - 2))
        xml_day = more.randrange(0, max(1, self.days - 2))
        damage = random.Random(self.seed + 2)  # damaged documents: a generator of their own too
        looks = random.Random(self.seed + 4)  # which company the person looks at, and when
        for n in range(self.days):
            base = day + datetime.timedelta(days=n)
            weekday = base.weekday() < 5
            for _ in range(rng.randint(4, 12) if weekday else rng.randint(0, 3)):
                hour = rng.uniform(7, 19) if rng.random() < 0.85 else rng.uniform(0, 24)
                self.at(base + datetime.timedelta(hours=hour), "note")
            for _ in range(rng.choice((0, 0, 1, 1, 2))):
                self.at(base + datetime.timedelta(hours=rng.uniform(0, 24)), "outage")
            if rng.random() < 0.15:
                self.at(base + datetime.timedelta(hours=rng.uniform(0, 24)), "outage_evento")
            if n == block_day:
                self.at(base + datetime.timedelta(hours=rng.uniform(8, 17)), "block")
            for _ in range(rng.choice((0, 1, 1, 2, 3)) if weekday else 0):
                self.at(base + datetime.timedelta(hours=rng.uniform(8, 18)), "press")
            if rng.random() < 0.05:
                self.at(base + datetime.timedelta(hours=rng.uniform(8, 18)), "restart")
            # faults a desktop produces over months
            if rng.random() < 0.1:
                self.at(base + datetime.timedelta(hours=rng.uniform(0, 24)), "logs_removed")
            if rng.random() < 0.1:
                self.at(base + datetime.timedelta(hours=rng.uniform(0, 24)), "cert_away")
            if rng.random() < 0.07:
                self.at(base + datetime.timedelta(hours=rng.uniform(0, 24)), "ack_refused")
            # later faults draw from a generator of their own: the world above stays as it was
            if more.random() < 0.1:
                self.at(base + datetime.timedelta(hours=more.uniform(7, 19)), "kill")
            if damage.random() < 0.08:  # the next page's first document arrives damaged
                self.at(base + datetime.timedelta(hours=damage.uniform(7, 19)), "damaged_doc")
            if more.random() < 0.05 or n == xml_day:
                self.at(base + datetime.timedelta(hours=more.uniform(0, 24)), "xml_removed")
            if more.random() < 0.05 and n < self.days - 2:
                self.at(base + datetime.timedelta(hours=more.uniform(7, 12)), "history_held")
            if n == clock_day:  # the clock set back a day (a dead battery, a wrong time server) for some hours
                self.at(base + datetime.timedelta(hours=more.uniform(8, 12)), "clock_back")
            for _ in range(looks.randint(1, 4) if weekday and self.companies > 1 else 0):
                self.at(base + datetime.timedelta(hours=looks.uniform(8, 18)), "switch", looks.random())
            if weekday and rng.random() < 0.5:  # shut down in the evening, started the next morning
                self.at(base + datetime.timedelta(hours=rng.uniform(18, 20)), "shutdown")
                self.at(base + datetime.timedelta(days=1, hours=rng.uniform(7, 9)), "boot")

    def note(self, sim):
        rng = self.rng
        n = next(self.numero)
        emitente = SUPPLIER_CNPJ_ALFA if n % 3 == 0 else SUPPLIER_CNPJ  # a third from a supplier with letters
        chave = chave_nfe(numero=n, cnpj=emitente)
        cnpj = rng.choice(list(self.certs)) if self.companies > 1 else sim.cnpj
        self.owner[chave] = cnpj
        nome = rng.choice(FORNECEDORES)
        valor = f"{rng.uniform(10, 25000):.2f}"
        dh = self.t.strftime("%Y-%m-%dT%H:%M:%S-04:00")
        kind = rng.random()
        if kind < 0.03:  # denied: listed as such, never acknowledged
            sim.add_doc(denied_res_nfe(chave, cnpj=emitente, nome=nome, valor=valor, dh_emi=dh), "resNFe_v1.01.xsd",
                        cnpj=cnpj)
            self.result.denied += 1
            self.denied.add(chave)
            self.expected.add(chave)
            return
        if kind < 0.60:  # its summary now, the full document once the acknowledgment is registered
            full = proc_nfe(chave, emit_nome=nome, valor=valor, dh_emi=dh, dest_cnpj=cnpj)
            summary = res_nfe(chave, cnpj=emitente, nome=nome, valor=valor, dh_emi=dh)
            sim.set_key(chave, summary, full, release="event")
            sim.add_doc(summary, "resNFe_v1.01.xsd", cnpj=cnpj)
            self.summary_first.add(chave)
        else:
            full = proc_nfe(chave, emit_nome=nome, valor=valor, dh_emi=dh, dest_cnpj=cnpj)
            sim.set_key(chave, res_nfe(chave, cnpj=emitente, nome=nome, valor=valor, dh_emi=dh), full, release="always")
            sim.add_doc(full, "procNFe_v4.00.xsd", cnpj=cnpj)
        self.expected.add(chave)
        self.issued_at[chave] = self.t
        if rng.random() < 0.08:
            self.at(self.t + datetime.timedelta(hours=rng.uniform(0.5, 72)), "cancel", chave)

    def outage(self, sim, op="nsu"):
        rng = self.rng
        item = rng.choice([Reset(), Delay(DEADLINE + 0.5), Trickle(interval=0.05),
                           Status(503, b"<html><body><h1>Service Unavailable</h1></body></html>"),
                           Status(500, b"<html><head><title>Erro</title></head><body>Runtime Error</body></html>")])
        if op == "nsu" and rng.random() < 0.35:  # a supplier's batch of notes, and the outage on its second page
            for _ in range(rng.randint(5, 10)):
                self.note(sim)
            sim.queue(op, None, item)
        else:
            sim.queue(op, item)
        self.result.outages += 1

    # -- the window

    def start_app(self, background=True, before=None, history_held=False):
        """Starts the window as the logon start does; `before`: the state it must find as it was left;
        `history_held`: another program holds the history file while the window starts."""
        self.root = tk.Tk()
        self.root.withdraw()
        read = store.read_whole

        def held(path):
            if os.path.basename(path) == "historico_notas.json":
                raise PermissionError(13, "O arquivo já está sendo usado por outro processo", path)
            return read(path)

        if history_held:
            store.read_whole = held
        try:
            self.app = app_mod.App(self.root, background_mode=background)
        finally:
            store.read_whole = read
        real_set = self.app.status.set

        def set_status(value, _real=real_set):  # every text the status line shows, not only the last one
            self.status_log.append(str(value))
            _real(value)

        self.app.status.set = set_status
        problems = store.take_load_notices()
        if history_held and len(problems) == 1 and "historico_notas.json" in problems[0]:
            problems = []
        if problems or self.app.loja.skipped_records():
            self.result.problems.append(f"{self.t}: data files not loaded at start: {problems}")
        # a run whose history was held at its start could not write it: the start after finds the older file
        if before is not None and self.snapshot() != before and not self.history_stale:
            differs = [name for name, a, b in zip(("NSU", "history", "events"), self.snapshot(), before) if a != b]
            self.result.problems.append(f"{self.t}: the state found at start is not the one left ({differs})")
        self.history_stale = history_held
        # with the computer's clock wrong, a new process judges the waits written in its time by that clock: never
        # more than their hour from now, but possibly longer than what was left of them
        if before is not None and not self.offset and consumo.CONSUMO.exportar() != self.left_waits.exportar():
            self.result.problems.append(f"{self.t}: the service's waits in force were not kept "
                                        f"({consumo.CONSUMO.exportar()} for {self.left_waits.exportar()})")
        self.app.catch_up_from_xml_folder()  # as the entry does
        if self.app.can_autostart():
            self.app.auto_begin()  # its timer would run it 800 ms after the start
        self.drain()

    def snapshot(self):
        a = self.app
        return a.ult_nsu.get(), json.dumps(a.historico, sort_keys=True), json.dumps(a.eventos, sort_keys=True)

    def stop_app(self):
        """Ends the window between two queries (a shutdown, "Encerrar monitor"); the state it leaves."""
        before = self.snapshot()
        for job in self.root.tk.splitlist(self.root.tk.call("after", "info")):
            self.root.after_cancel(job)  # the start's timers die with the process
        self.root.destroy()
        self.app = self.root = None
        gc.collect()  # the window is freed now, on this thread: Tcl aborts when another thread frees it
        self.left_waits = consumo.CONSUMO  # judged at the next start, by the clock of then
        consumo.CONSUMO = consumo.ConsumoSefaz(self.pc, self.elapsed)  # a new process knows only what was stored
        for name in ("_unwritable", "_load_notices", "_noticed", "_held_back", "_set_aside"):
            setattr(store, name, type(getattr(store, name))())  # nor what the store learnt about files this run
        return before

    def restart(self):
        self.start_app(before=self.stop_app())
        self.result.restarts += 1

    def drain(self):
        """Runs the workers started so far, inline, and then what they posted, until none is left."""
        while True:
            if self.app is not None:
                self.root.update()
            if not self.pending:
                return
            self.arrived()
            target, args = self.pending.pop(0)
            if getattr(target, "__name__", "") == "worker":
                self.result.queries += 1
                if self.kill_armed and self.app is not None:
                    xml_dir = args[0].loja.xml_dir  # the company the query works for
                    stored = len(os.listdir(xml_dir)) if os.path.isdir(xml_dir) else 0
                    target(*args)
                    if os.path.isdir(xml_dir) and len(os.listdir(xml_dir)) > stored:
                        # killed between storing the documents and storing their NSU: the end it posted never runs
                        self.kill_armed = False
                        self.pending.clear()
                        self.left = self.stop_app()
                        self.at(self.t + datetime.timedelta(minutes=5), "boot")
                        self.fault("kill")
                        return
                    continue
            target(*args)

    def arrived(self):
        """Notes issued that the window's history now holds: how long after their issue they came."""
        if self.app is None or not self.issued_at:
            return
        for key in [k for k in self.issued_at if k in self.app.historico]:
            self.result.arrivals.append((self.t - self.issued_at.pop(key)).total_seconds() / 60)

    def tick(self):
        """The one-second tick, fired now (the armed one is taken as fired)."""
        app = self.app
        if app.timer_job is not None:
            self.root.after_cancel(app.timer_job)
        mark = len(self.status_log)
        app.schedule_tick()
        self.drain()
        self.note_outcome(mark)
        if self.app is None:  # killed
            return
        self.to_recover.update(n for emp in app.objetos.values() for n in emp.a_recuperar)
        wait = consumo.CONSUMO.espera(helpers.alnum(app.cnpj.get()))
        if wait is not None and wait[0] - self.pc() == datetime.timedelta(hours=1) and self.rng_restart.random() < 0.03:
            self.at(self.t + datetime.timedelta(minutes=self.rng_restart.uniform(1, 59)), "restart")  # inside the wait

    def note_outcome(self, mark):
        failed = [t for t in self.status_log[mark:] if t.startswith("Falha na consulta")]
        if failed:
            self.result.failures += 1
            if any("foi guardado" in t or "foram guardados" in t or "já tinha chegado" in t for t in failed):
                self.result.kept_partial += 1

    def press(self):
        boxes = len(self.boxes)
        mark = len(self.status_log)
        self.app.start_query(manual=True)
        self.drain()
        self.note_outcome(mark)
        if self.app is not None:
            self.to_recover.update(n for emp in self.app.objetos.values() for n in emp.a_recuperar)
        self.result.presses += 1
        if any(b[1] == "Aguarde para consultar" for b in self.boxes[boxes:]):
            self.result.presses_refused += 1

    # -- the run

    def run(self, sim):
        self.plan()
        self.start_app(background=False)
        if not self.app.monitoring:  # the first start, by the person (a complete configuration starts by itself)
            self.app.toggle_monitoring()
        self.drain()
        settle = self.end + datetime.timedelta(days=2)  # no new events: what was issued reaches the window
        stuck = 0
        while stuck < 100:
            due = self.app.next_query_at if self.app is not None and self.app.monitoring else None
            if due is not None:
                due -= self.offset  # the window counts on the computer's clock
            event = self.events[0][0] if self.events else None
            candidates = [c for c in (due, event) if c is not None]
            if not candidates:
                break
            nxt = min(candidates)
            if nxt > settle:
                break
            stuck = stuck + 1 if nxt <= self.t else 0
            self.t = max(self.t, nxt)
            if event is not None and event <= self.t:
                _, _, kind, data = heapq.heappop(self.events)
                self.handle(sim, kind, data)
                continue
            if self.app is not None:
                self.tick()
        if stuck:
            self.result.problems.append(f"{self.t}: the cycle stopped moving on")
        if self.app is None:
            self.start_app(before=self.left)

    def handle(self, sim, kind, data):
        if self.t >= self.end and kind not in ("boot", "cancel", "cert_back", "clock_right", "restart_unchecked"):
            return
        if kind == "note":
            self.note(sim)
        elif kind == "cancel":
            sim.cancel(data, doc=self.rng.choice(["resEvento", "procEventoNFe"]), cnpj=self.owner[data])
            self.cancelled.add(data)
        elif kind == "outage":
            self.outage(sim)
        elif kind == "outage_evento":
            self.outage(sim, "evento")
        elif kind == "block":
            sim.queue("nsu", Cstat("656", "Rejeicao: Consumo Indevido (Tente apos 1 hora)"))
            self.result.blocks_injected += 1
        elif kind == "logs_removed":  # a cleaning tool
            shutil.rmtree(self.shown_loja().log_dir, ignore_errors=True)
            self.fault(kind)
        elif kind == "cert_away":  # a network drive away for a quarter of an hour
            if os.path.exists(sim.pfx):
                os.rename(sim.pfx, sim.pfx + ".fora")
                self.at(self.t + datetime.timedelta(minutes=15), "cert_back")
                self.fault(kind)
        elif kind == "cert_back":
            os.rename(sim.pfx + ".fora", sim.pfx)
        elif kind == "ack_refused":  # the service refuses the next acknowledgment batch as a whole
            sim.queue("evento", EventAnswer(batch_cstat="650", batch_motivo="Rejeicao: lote recusado", with_ret=False))
            self.fault(kind)
        elif kind == "kill":
            self.kill_armed = True
        elif kind == "damaged_doc":
            world_rng, self.rng = self.rng, self.rng_damage  # a note of its own, the world's draws untouched
            try:
                self.note(sim)
            finally:
                self.rng = world_rng
            sim.queue("nsu", BadDocZip(self.rng_damage.choice(["base64", "gzip", "xml"])))
            if not self.result.faults.get(kind):  # the first one comes damaged again when asked by its NSU: kept aside
                sim.queue("consnsu", BadDocZip("gzip"))
            self.fault(kind)
        elif kind == "xml_removed":  # a cleaning tool; the full documents on disk go with it
            self.full_gone |= {k for k in self.summary_first if xml_folder.find_full_xml(self.shown_loja(), k)}
            shutil.rmtree(self.shown_loja().xml_dir, ignore_errors=True)
            self.fault(kind)
        elif kind == "history_held" and self.app is not None:  # an antivirus holds the history at a start
            self.stop_app()
            self.start_app(history_held=True)
            self.at(self.t + datetime.timedelta(hours=self.rng.uniform(2, 6)), "restart_unchecked")
            self.fault(kind)
        elif kind == "restart_unchecked" and self.app is not None:
            # the history of the run before could not be written: the new start finds the older file and merges
            # what the xml folder holds beyond it
            self.stop_app()
            self.start_app()
            self.result.restarts += 1
        elif kind == "clock_back":
            self.offset = -datetime.timedelta(days=1)
            self.at(self.t + datetime.timedelta(hours=self.rng.uniform(2, 8)), "clock_right")
            self.fault(kind)
        elif kind == "clock_right":
            self.offset = datetime.timedelta(0)
        elif kind == "switch" and self.app is not None:  # between cycles, or with a worker still pending
            cnpjs = list(self.certs)
            if self.app.switch_company(cnpjs[int(data * len(cnpjs))]):
                self.result.switches += 1
        elif kind == "press" and self.app is not None:
            self.press()
        elif kind == "restart" and self.app is not None:
            self.restart()
        elif kind == "shutdown" and self.app is not None:
            self.left = self.stop_app()
        elif kind == "boot" and self.app is None:
            self.start_app(before=self.left)
            self.result.restarts += 1

    def fault(self, kind):
        self.result.faults[kind] = self.result.faults.get(kind, 0) + 1

    def check(self, sim):
        r = self.result
        r.issued, r.cancelled, r.summaries_first = len(self.expected), len(self.cancelled), len(self.summary_first)
        with open(settings.CONFIG_FILE, encoding="utf-8") as f:
            cfg = json.load(f)
        r.full_documents = 0
        for cnpj in self.certs:  # every company holds what it was issued, and nothing of another
            loja = arquivos_empresa.ArquivosEmpresa(empresas.pasta_da_empresa(cfg, cnpj))
            self.check_company(sim, cnpj, {k for k in self.expected if self.owner[k] == cnpj}, loja)
        r.answered_656 = len(sim.answered_656)
        r.violations = list(sim.rules.violations)
        if r.violations:
            r.problems.append(f"the window broke the service's rules: {r.violations[:3]}")
        if r.answered_656 != r.blocks_injected:
            r.problems.append(f"{r.answered_656} answers 656 for {r.blocks_injected} block(s) injected")
        r.requests = {op: sum(1 for q in sim.requests if q.op == op) for op in ("nsu", "consnsu", "chave", "evento")}
        r.recovered_nsus = len(self.to_recover)
        if r.requests["consnsu"] > len(self.to_recover):
            r.problems.append(f"{r.requests['consnsu']} queries of one NSU for {len(self.to_recover)} NSUs to recover")

    def check_company(self, sim, cnpj, expected, loja):
        r, app = self.result, self.app
        label = f"{cnpj}: " if self.companies > 1 else ""
        # a document that arrived damaged is asked once more by its NSU; damaged again, it is kept as received and
        # reported, never listed: its note may be missing
        damaged = self.damaged_keys(sim, cnpj, loja)
        r.damaged += len(damaged & expected)
        with open(loja.historico_file, encoding="utf-8") as f:
            on_disk = json.load(f)
        if cnpj == app.empresa_atual or self.companies == 1:  # the company the window shows: its list too
            listed = [helpers.alnum(app._row_values(iid)[-1]) for iid in app._order]
            if len(listed) != len(set(listed)):
                r.problems.append(f"{label}a note is listed twice")
            if not expected - damaged <= set(listed) <= expected:
                r.problems.append(f"{label}listed notes differ: missing {sorted(expected - set(listed))[:5]}, "
                                  f"extra {sorted(set(listed) - expected)[:5]}")
            wrong = [k for k in expected - damaged if app.nota_cancelada(k) != (k in self.cancelled)]
            if wrong:
                r.problems.append(f"{label}cancellation marks wrong in the window for {wrong[:5]}")
        if not expected - damaged <= set(on_disk) <= expected:
            r.problems.append(f"{label}the history file does not hold exactly the notes issued: missing "
                              f"{sorted(expected - set(on_disk))[:5]}, extra {sorted(set(on_disk) - expected)[:5]}")
        with open(loja.eventos_file, encoding="utf-8") as f:
            json.load(f)
        wrong = [k for k in expected - damaged
                 if (on_disk.get(k, {}).get("situacao") == "Cancelada") != (k in self.cancelled)]
        if wrong:
            r.problems.append(f"{label}cancellation marks wrong for {wrong[:5]}")
        wrong = [k for k in expected - damaged if (on_disk.get(k, {}).get("situacao") == "Denegada") != (k in self.denied)]
        if wrong:
            r.problems.append(f"{label}denied marks wrong for {wrong[:5]}")
        acknowledged = [k for k in self.denied & expected if sim.manifests.get(k)]
        if acknowledged:
            r.problems.append(f"{label}a denied note was acknowledged: {acknowledged[:5]}")
        waiting = [k for k in (self.summary_first & expected) - self.cancelled - self.full_gone - damaged
                   if not xml_folder.find_full_xml(loja, k)]
        if waiting:
            r.problems.append(f"{label}full document never came for {len(waiting)} acknowledged notes")
        r.full_documents += sum(1 for k in expected if xml_folder.find_full_xml(loja, k))
        stream = sim.stream(cnpj)
        stored = app.objeto(cnpj).ult_nsu
        last = stream[-1][0] if stream else 0
        if int(stored or "0") != last:
            r.problems.append(f"{label}stored NSU {stored} is not the last one, {last}")

    def damaged_keys(self, sim, cnpj, loja) -> set[str]:
        """The notes whose document (summary, full note or event) the company's quarantine folder holds."""
        try:
            names = os.listdir(loja.quarantine_dir)
        except OSError:
            return set()
        nsus = {int(n.split("_", 1)[0]) for n in names if n.split("_", 1)[0].isdigit()}
        found = set()
        for nsu, _schema, xml in sim.stream(cnpj):
            m = re.search(rb"<chNFe>([0-9A-Z]{44})</chNFe>|Id=\"NFe([0-9A-Z]{44})\"", xml) if nsu in nsus else None
            if m:
                found.add((m.group(1) or m.group(2)).decode())
        return found


def simulate(patch, folder: str, days: int = 30, seed: int = 2027, companies: int = 1) -> Result:
    """Runs the simulated stretch in `folder` (the data folder); the run's figures and problems. With three
    `companies`: the certificate's company, a branch sharing its certificate and another company, the notes
    issued to one or another at random."""
    import keyring
    from keyrings.alt.file import PlaintextKeyring

    t0 = time.perf_counter()
    world = _World(patch, folder, days, seed, companies)
    previous = keyring.get_keyring()
    kr = PlaintextKeyring()
    kr.file_path = os.path.join(folder, "keyring_pass.cfg")
    keyring.set_keyring(kr)
    try:
        # small pages: a night's or a weekend's notes take several, and outages meet later pages too; the
        # events' signatures are judged by xmlsec1 in the tests of the event itself, not a thousand times here
        with SefazSim(rules=Rules(clock=lambda: world.t), page_size=4, verify_signatures=False) as sim:
            # the window's ends run inline here, as its workers do: the history is written at once too
            patch(state_writer.StateWriter, "background", False)
            world.setup(sim)
            for cnpj in world.certs:
                kr.set_password(settings.KEYRING_SERVICE, cnpj, sim.password)
            world.run(sim)
            world.check(sim)
            if world.root is not None:
                world.root.destroy()
    finally:
        keyring.set_keyring(previous)
    world.result.seconds = time.perf_counter() - t0
    return world.result
