"""Several desks on one database over time: a desk's flags and manifestations seen by another, a desk killed in the
middle of a page, the database stopped in the middle of a run, and a month of three desks taking turns. Always
against a real PostgreSQL server and the stand-in keeping the service's rules.

Most desks here run in this process, one command at a time (`Mesa`), so that one moved clock serves the desks and
the stand-in (the database's waits and leases, kept in the server's time, moved along with it): each keeps its own
data folder, credential store and connection to the database, and reads its waits afresh at every command, as its
own process would. The runs of desks at once, as separate processes, are in
test_banco.py; the killed desk here is a process too."""
import contextlib
import datetime
import io
import random
import re
import threading
import time

import pytest
from test_banco import FILIAL, MATRIZ, OUTRA, _desk_env, _main, conectar, matar_na_segunda_pagina

from corvidel import arquivos_empresa, banco_pg, certificado, comandos, consumo, settings, store, xml_folder
from corvidel.empresa import empresa_da_config
from corvidel.empresas import lista_empresas, pasta_da_empresa
from corvidel.eventos import registrar_eventos_lote
from pki import leaf_pfx
from sefaz_sim import Delay, Rules, SefazSim, chave_nfe, res_nfe


class Relogio:
    """The one clock of a test: the desks' waits and the stand-in's rules. Without a start it is the real time
    moved by `adiante` (a desk run as a process shares it until the clock is moved).

    The office's database keeps the waits, the marks and the leases in its own time (`now()`), which this clock
    cannot move: the databases it follows (`no_banco`) have every stored time moved instead (`alinhar`, at every
    move of the clock and before every command of a desk), so that what is left of each on the server is what is
    left on this clock."""

    def __init__(self, inicio: datetime.datetime | None = None):
        self.inicio = inicio
        self.adiante = datetime.timedelta(0)
        self._bancos: dict[str, list] = {}  # URL -> [password, connection or None, the mark of the last alignment]

    def __call__(self) -> datetime.datetime:
        return (self.inicio or datetime.datetime.now()) + self.adiante

    def andar(self, **delta) -> None:
        self.adiante += datetime.timedelta(**delta)
        self.alinhar()

    def _marca(self) -> tuple[datetime.timedelta, float]:
        return self.adiante, time.monotonic()

    def no_banco(self, url: str, senha: str) -> None:
        """The times a database stores follow this clock from now on."""
        self._bancos.setdefault(url, [senha, None, self._marca()])

    def alinhar(self) -> None:
        """Moves every time the followed databases store back by the time this clock moved since the last
        alignment, and forward by the real time that passed meanwhile when this clock has a start (the real time
        moves the server's `now()`, not this clock). A lease is only moved back: one freed (expiring at its
        `now()`) never comes back to life. A database away is aligned once it is back."""
        import pg8000.native

        for url, entry in self._bancos.items():
            senha, con, (adiante, t0) = entry
            marca = self._marca()
            s = (marca[0] - adiante).total_seconds() - (marca[1] - t0 if self.inicio is not None else 0.0)
            try:
                if con is None:
                    con = entry[1] = pg8000.native.Connection(password=senha, **banco_pg.ler_url(url))
                if con.run("SELECT to_regclass('vez') IS NOT NULL")[0][0] and s:
                    con.run("BEGIN")
                    con.run("UPDATE consumo SET espera_ate = espera_ate - CAST(:s AS float8) * interval '1 second', "
                            "ciencia_ate = ciencia_ate - CAST(:s AS float8) * interval '1 second', "
                            "enviada_em = enviada_em - CAST(:s AS float8) * interval '1 second'", s=s)
                    con.run("UPDATE consultas_chave SET em = em - CAST(:s AS float8) * interval '1 second'", s=s)
                    con.run("UPDATE vez SET expira = expira - CAST(:s AS float8) * interval '1 second'",
                            s=max(s, 0.0))
                    con.run("COMMIT")
            except (pg8000.native.InterfaceError, OSError):  # the server is away: the whole move waits for it
                with contextlib.suppress(Exception):
                    con.close()
                entry[1] = None
                continue
            entry[2] = marca

    def fechar(self) -> None:
        for entry in self._bancos.values():
            if entry[1] is not None:
                with contextlib.suppress(Exception):
                    entry[1].close()
                entry[1] = None


class Mesa:
    """A desk run in this process: each `rodar` is one command as its own process would run it."""

    def __init__(self, root, nome: str, patch, relogio: Relogio):
        from keyrings.alt.file import PlaintextKeyring

        self.nome = nome
        self.dir = root / nome / "Nimbrela"
        self.dir.mkdir(parents=True)
        self.patch = patch
        self.relogio = relogio
        self.keyring = PlaintextKeyring()
        self.keyring.file_path = str(root / nome / "keyring_pass.cfg")
        self.bancos: dict = {}  # this desk's connection, kept between its commands

    @contextlib.contextmanager
    def ativa(self):
        """Everything of this desk's process in place: its data folder, credentials, connection; a consumption state
        that knows only what was stored."""
        import keyring

        self.relogio.alinhar()  # the database's waits as this desk's clock finds them
        p = self.patch
        p(settings, "DATA_DIR", str(self.dir))
        p(settings, "CONFIG_FILE", str(self.dir / "config.json"))
        for name, value in {"_unwritable": {}, "_load_notices": [], "_noticed": set(), "_held_back": {},
                            "_set_aside": set()}.items():
            p(store, name, value)
        p(consumo, "CONSUMO", consumo.ConsumoSefaz(self.relogio))
        p(banco_pg, "_bancos", self.bancos)
        with xml_folder._index_lock:
            xml_folder._close_index()
        previous = keyring.get_keyring()
        keyring.set_keyring(self.keyring)
        try:
            yield self
        finally:
            keyring.set_keyring(previous)
            with xml_folder._index_lock:
                xml_folder._close_index()

    def rodar(self, *args: str, stdin: str = "") -> tuple[int, str, str]:
        """One command line: (exit code, standard output, standard error)."""
        out, err = io.StringIO(), io.StringIO()
        with self.ativa(), contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = comandos.run(list(args), stdin=io.StringIO(stdin))
        return code, out.getvalue(), err.getvalue()

    def empresa(self, cnpj: str):
        """The company's object as this desk's window holds it (call inside `ativa`)."""
        cfg = store.load_config()
        return empresa_da_config(cfg, next(c for c in lista_empresas(cfg) if c["cnpj"] == cnpj))

    def fechar(self) -> None:
        for banco in self.bancos.values():
            banco.fechar()


@pytest.fixture
def mesas(tmp_path, monkeypatch):
    """Makes desks run in this process (`mesas(nome, relogio)`); their connections are closed at the end."""
    made: list[Mesa] = []
    monkeypatch.setattr(comandos, "dormir", lambda s: None)

    def make(nome: str, relogio: Relogio) -> Mesa:
        m = Mesa(tmp_path, nome, monkeypatch.setattr, relogio)
        made.append(m)
        return m

    yield make
    for m in made:
        m.fechar()
        m.relogio.fechar()


def _preparar(mesa: Mesa, url: str, senha: str, sim, empresas: dict, ciencia: str | dict = "nao") -> None:
    """Adds a desk's companies ({CNPJ: certificate}; the automatic acknowledgment "sim" or "nao", or {CNPJ: that})
    and connects it to the database."""
    for cnpj, cert in empresas.items():
        code, out, err = mesa.rodar("--adicionar-empresa", "--cnpj", cnpj, "--certificado", cert, "--uf", "MS",
                                    "--ciencia-automatica",
                                    ciencia.get(cnpj, "nao") if isinstance(ciencia, dict) else ciencia,
                                    stdin=sim.password + "\n")
        assert code == comandos.OK, out + err
    code, out, err = mesa.rodar("--conectar-banco", url, stdin=senha + "\n")
    assert code == comandos.OK, out + err
    mesa.relogio.no_banco(url, senha)


def _label(cnpj: str) -> str:
    return f"{cnpj[:2]}.{cnpj[2:5]}.{cnpj[5:8]}/{cnpj[8:12]}-{cnpj[12:]}"


def _pedidos(sim, cnpj: str) -> list[int]:
    """The NSUs a CNPJ's queries by NSU asked for, in order."""
    return [int(re.search(rb"<ultNSU>(\d+)</ultNSU>", r.body).group(1)) for r in sim.requests
            if r.op == "nsu" and f"<CNPJ>{cnpj}</CNPJ>".encode() in r.body]


def test_flags_and_manifestations_of_one_desk_are_known_to_another(banco, mesas, monkeypatch):
    """Desk A queries (acknowledging the new notes), posts a note and confirms another; desk B, querying the next
    hour, shows A's work and acknowledges only the note that is new to the office, never A's notes again."""
    url, senha = banco
    relogio = Relogio(datetime.datetime.now().replace(microsecond=0))
    with SefazSim(rules=Rules(clock=relogio)) as sim:
        sim.apply(monkeypatch)
        k1, k2, k3 = (sim.add_note(numero=n) for n in (1, 2, 3))
        a, b = mesas("mesaA", relogio), mesas("mesaB", relogio)
        for mesa in (a, b):
            _preparar(mesa, url, senha, sim, {MATRIZ: sim.pfx}, ciencia="sim")
        code, out, err = a.rodar("--consultar")
        assert code == comandos.OK and "3 NF-e nova(s)" in out and "Ciência da Operação registrada para 3 NF-e" in out, out + err
        with a.ativa():  # as the window records them: the flag, then the event of the note's menu
            emp = a.empresa(MATRIZ)
            emp.lancamentos[k1] = True
            emp.loja.save_lancamentos(emp.lancamentos)
            answers = registrar_eventos_lote(emp.loja, MATRIZ, sim.pfx, sim.password, [k2], "210200", "")
            assert answers[k2][0] == "135"
            emp.registrar_manifestacao(k2, "210200", *answers[k2], relogio())
            emp.loja.save_eventos(emp.eventos)
            estacao_a = emp.loja.banco.estacao
        k4 = sim.add_note(numero=4)
        relogio.andar(minutes=61)
        code, out, err = b.rodar("--consultar")
        assert code == comandos.OK, out + err
        assert "1 NF-e nova(s)" in out and "Ciência da Operação registrada para 1 NF-e" in out, out
        with b.ativa():
            emp = b.empresa(MATRIZ)
            assert emp.lancamentos == {k1: True}
            assert emp.loja.lancamentos_detalhados()[k1]["por"] == estacao_a
            assert emp.eventos[k2]["manifestacao"]["tpEvento"] == "210200"
            assert all(emp.eventos[k]["manifestacao"]["tpEvento"] == "210210" for k in (k1, k3, k4))
            assert set(emp.historico) == {k1, k2, k3, k4}
        # each note acknowledged once in the office: B sent only the new note's
        sent = [body.count(b"<tpEvento>210210</tpEvento>") for body in sim.events]
        assert sum(sent) == 4 and sim.manifests == {k1: ["210210"], k2: ["210210", "210200"], k3: ["210210"],
                                                    k4: ["210210"]}
        assert not sim.rules.violations and not sim.answered_656


def test_a_desk_killed_in_the_middle_of_a_page_and_the_other_desk_goes_on_from_the_stored_nsu(banco, mesas, tmp_path,
                                                                                             monkeypatch):
    """Desk 1 (a process) is killed while the stand-in holds its second page, its first page committed; once its
    lease expired, desk 2 waits out the hour the unanswered request may have started, then fetches the rest once
    from the NSU the first page left in the database."""
    url, senha = banco
    relogio = Relogio()
    with SefazSim(rules=Rules(clock=relogio)) as sim:
        sim.apply(monkeypatch)
        for i in range(120):
            sim.add_doc(res_nfe(chave_nfe(numero=i + 1)), "resNFe_v1.01.xsd", cnpj=MATRIZ)
        env = _desk_env(tmp_path, "mesa1", sim)
        assert _main(env, "--adicionar-empresa", "--cnpj", MATRIZ, "--certificado", sim.pfx, "--uf", "MS",
                     "--ciencia-automatica", "nao", stdin=sim.password + "\n").returncode == 0
        assert _main(env, "--conectar-banco", url, stdin=senha + "\n").returncode == 0
        outra = mesas("mesa2", relogio)
        _preparar(outra, url, senha, sim, {MATRIZ: sim.pfx})
        b = matar_na_segunda_pagina(sim, env, banco)
        # the first page whole (committed before the second request), nothing of the second
        assert b.run("SELECT count(*), count(DISTINCT chave) FROM notas") == [[50, 50]]
        assert b.run("SELECT ult_nsu FROM nsu") == [["000000000000050"]]
        assert b.run("SELECT count(*) FROM documentos") == [[50]]
        assert b.run("SELECT count(*) FROM consumo WHERE enviada_em IS NOT NULL") == [[1]]  # the request out
        code, out, err = outra.rodar("--consultar")
        assert code == comandos.OK and "aguardando a SEFAZ" in out, out + err
        relogio.andar(minutes=61)
        code, out, err = outra.rodar("--consultar")
        assert code == comandos.OK and "70 NF-e nova(s), NSU 000000000000120" in out, out + err
        assert not sim.rules.violations and not sim.answered_656
        # the killed desk's pages, then the rest after the hour from the NSU its first page stored
        assert _pedidos(sim, MATRIZ) == [0, 50, 50, 100]
    assert b.run("SELECT count(*), count(DISTINCT chave) FROM notas") == [[120, 120]]
    assert b.run("SELECT ult_nsu FROM nsu") == [["000000000000120"]]
    assert b.run("SELECT count(*) FROM documentos") == [[120]]
    b.fechar()


@pytest.mark.parametrize("quando", ["entre", "dentro"])
def test_the_database_stopped_in_the_middle_of_a_run_and_started_again(mesas, tmp_path, monkeypatch, quando):
    """One run over three companies; the server stops after the first company ("entre") or while the stand-in holds
    the second company's page ("dentro"). The companies after it fail with the database's line and nothing is
    asked for them; with the server back, the next runs go on and every note is in the database once (the lease of a
    company whose page the server's stop cut short could not be freed: it holds until it expires)."""
    import pg_server as pg

    server = pg.PgServer().start()
    try:
        url = server.novo_banco()
        relogio = Relogio(datetime.datetime.now().replace(microsecond=0))
        with SefazSim(rules=Rules(clock=relogio)) as sim:
            sim.apply(monkeypatch)
            outra = leaf_pfx(sim.pki, tmp_path / "outra.pfx", cn=f"OUTRA EMPRESA SA:{OUTRA}")
            docs = {MATRIZ: 30, FILIAL: 20, OUTRA: 10}
            for base, (cnpj, n) in enumerate(docs.items(), start=1):
                for i in range(n):
                    sim.add_doc(res_nfe(chave_nfe(numero=1000 * base + i)), "resNFe_v1.01.xsd", cnpj=cnpj)
            mesa = mesas("mesa1", relogio)
            _preparar(mesa, url, pg.SENHA, sim, {MATRIZ: sim.pfx, FILIAL: sim.pfx, OUTRA: outra})
            parado = threading.Event()
            real = comandos._consultar_uma
            if quando == "entre":

                def depois_da_primeira(cfg, emp):
                    done = real(cfg, emp)
                    if not parado.is_set():
                        server.parar()
                        parado.set()
                    return done

                monkeypatch.setattr(comandos, "_consultar_uma", depois_da_primeira)
            else:
                sim.queue("nsu", Delay(0), Delay(6))  # time enough for the server to stop

                def parar_quando_a_segunda_espera():
                    while sum(r.op == "nsu" for r in sim.requests) < 2:
                        time.sleep(0.02)
                    server.parar()
                    parado.set()

                threading.Thread(target=parar_quando_a_segunda_espera, daemon=True).start()
            code, out, err = mesa.rodar("--consultar")
            assert parado.is_set()
            assert code == comandos.FALHOU, out + err
            assert f"{_label(MATRIZ)}: 30 NF-e nova(s), NSU 000000000000030." in out, out + err
            assert f"{_label(FILIAL)}: falha: " in err, out + err
            assert (f"{_label(OUTRA)}: falha: O banco de dados do escritório não respondeu (127.0.0.1:{server.port}). "
                    "Verifique se o servidor está ligado e acessível desta estação.\n") in err, err
            assert not _pedidos(sim, OUTRA) and len(_pedidos(sim, FILIAL)) == (1 if quando == "dentro" else 0)
            with mesa.ativa():  # never on the desk's own files
                cfg = store.load_config()
                assert all(arquivos_empresa.ArquivosEmpresa(pasta_da_empresa(cfg, c), c).load_historico() == {} for c in docs)
            server.iniciar()
            monkeypatch.setattr(comandos, "_consultar_uma", real)
            code, out, err = mesa.rodar("--consultar")
            assert code == comandos.OK, out + err
            assert f"{_label(MATRIZ)}: aguardando a SEFAZ" in out and f"{_label(OUTRA)}: 10 NF-e nova(s)" in out, out
            if quando == "dentro":
                # the lease the failed run took could not be freed with the server away: it holds until it expires
                assert f"{_label(FILIAL)}: consultada por outra estação" in out, out
                assert not sim.rules.violations and len(_pedidos(sim, FILIAL)) == 1
                relogio.andar(seconds=settings.BANCO_VEZ_SECONDS + 1)
                code, out, err = mesa.rodar("--consultar")
                assert code == comandos.OK, out + err
                # its page was delivered and never stored: the service's hour is waited out
                assert f"{_label(FILIAL)}: aguardando a SEFAZ" in out, out
                relogio.andar(minutes=61)
                code, out, err = mesa.rodar("--consultar")
                assert code == comandos.OK, out + err
            assert f"{_label(FILIAL)}: 20 NF-e nova(s)" in out and "NSU 000000000000020." in out, out
            if quando == "dentro":
                # the page the failed run had received is taken from the desk's xml folder at once; the office's NSU
                # never got it, so after the hour the stream is read again from the NSU the database kept
                assert f"{_label(FILIAL)}: 20 NF-e nova(s) (20 recuperada(s))" in out, out
            assert _pedidos(sim, FILIAL) == ([0, 0] if quando == "dentro" else [0]), _pedidos(sim, FILIAL)
            assert not sim.rules.violations and not sim.answered_656
        b = conectar((url, pg.SENHA), "verificacao")
        assert dict(b.run("SELECT cnpj, count(DISTINCT chave) FROM notas GROUP BY cnpj")) == docs
        assert dict(b.run("SELECT cnpj, count(*) FROM notas GROUP BY cnpj")) == docs
        assert dict(b.run("SELECT cnpj, ult_nsu FROM nsu")) == {c: f"{n:015d}" for c, n in docs.items()}
        assert dict(b.run("SELECT cnpj, count(*) FROM documentos GROUP BY cnpj")) == docs  # any desk opens them
        b.fechar()
    finally:
        server.stop()


INICIO_DO_MES = datetime.datetime(2027, 3, 1, 7, 0)  # a Monday


def test_a_month_of_three_desks_on_one_database(banco, mesas, tmp_path, monkeypatch):
    """A month of office days: three desks each run the hourly --consultar of the logon start at a minute of their
    own (drawn each hour) while their computer is on (from the bookkeeper's arrival to their leaving, and not every
    day), the stand-in issuing notes to three companies through the day (the head office on the three desks, with the
    automatic acknowledgment; the branch on two; another company on one) and the bookkeepers posting notes on the
    desks that are on. The desks run in this process one command at a time on one moved clock (a process per desk and
    hour would take minutes); each keeps its own data folder, credentials and connection, and reads its waits from
    the database at every run as its own process would.

    At the end: no 656, each company's NSUs asked exactly as the answers before delivered them, whichever desk asked,
    every note and document once in the database, every note acknowledged once, every flag set kept, and the companies
    on several desks queried by more than one of them."""
    rng = random.Random(2029)
    relogio = Relogio(INICIO_DO_MES)
    monkeypatch.setattr(comandos, "dormir", lambda s: relogio.andar(seconds=s))
    # the certificate is opened once per run of the test instead of at every query (the PKCS#12 key derivation is most
    # of a query's time here); every exchange still does its own TLS handshake
    opened: dict = {}
    read = certificado.open_certificado_a1
    monkeypatch.setattr(certificado, "open_certificado_a1",
                        lambda path, pw: opened.get((path, pw)) or opened.setdefault((path, pw), read(path, pw)))
    url, senha = banco
    with SefazSim(rules=Rules(clock=relogio), page_size=10, verify_signatures=False) as sim:
        sim.apply(monkeypatch)
        entregues: list[tuple[str, str]] = []  # (CNPJ, ultNSU) of every answer by NSU that reached a desk
        delivered = sim.rules.delivered

        def anotar(cnpj, cstat, ult, now, mx=""):
            entregues.append((cnpj, ult))
            delivered(cnpj, cstat, ult, now, mx)

        sim.rules.delivered = anotar
        outra = leaf_pfx(sim.pki, tmp_path / "outra.pfx", cn=f"OUTRA EMPRESA SA:{OUTRA}")
        certs = {MATRIZ: sim.pfx, FILIAL: sim.pfx, OUTRA: outra}
        empresas = {"mesa1": (MATRIZ, FILIAL), "mesa2": (MATRIZ, FILIAL, OUTRA), "mesa3": (MATRIZ,)}
        desks = {}
        for nome, held in empresas.items():
            desks[nome] = mesas(nome, relogio)
            _preparar(desks[nome], url, senha, sim, {c: certs[c] for c in held}, ciencia={MATRIZ: "sim"})
        numero = iter(range(1, 10**6))
        emitidas: dict[str, set] = {c: set() for c in certs}
        lancadas: set[tuple[str, str]] = set()
        consultou: dict[str, set] = {c: set() for c in certs}  # the desks that brought each company's notes

        def rodar(nome: str) -> None:
            code, out, err = desks[nome].rodar("--consultar")
            assert code == comandos.OK, (relogio(), nome, out + err)
            for cnpj in empresas[nome]:
                line = next(line for line in out.splitlines() if line.startswith(_label(cnpj)))
                if "NF-e nova(s)" in line and not line.split(": ", 1)[1].startswith("0 "):
                    consultou[cnpj].add(nome)

        for day in range(30):
            dia = INICIO_DO_MES + datetime.timedelta(days=day)
            if dia.weekday() >= 5:
                continue
            # each desk's computer is on from its bookkeeper's arrival to their leaving, and some days not at all
            horas = {nome: range(rng.choice((8, 9, 9, 10)), rng.choice((16, 17, 17, 18))) for nome in desks
                     if rng.random() > 0.1}
            for hour in range(8, 18):
                for cnpj in certs:  # the notes issued in the hour before
                    for _ in range(rng.choice((0, 0, 1, 1, 2, 3))):
                        if cnpj == MATRIZ:
                            key = sim.add_note(numero=next(numero))
                        else:
                            key = chave_nfe(numero=next(numero))
                            sim.add_doc(res_nfe(key), "resNFe_v1.01.xsd", cnpj=cnpj)
                        emitidas[cnpj].add(key)
                minutes = sorted((rng.randrange(60), nome) for nome, on in horas.items() if hour in on)
                for minute, nome in minutes:
                    relogio.adiante = max(relogio.adiante, dia.replace(hour=hour, minute=minute) - INICIO_DO_MES)
                    rodar(nome)
                if minutes and rng.random() < 0.4:  # a bookkeeper posts a note on the desk in front of them
                    nome = rng.choice([nome for _minute, nome in minutes])
                    cnpj = rng.choice(empresas[nome])
                    with desks[nome].ativa():
                        emp = desks[nome].empresa(cnpj)
                        if emp.historico:
                            key = rng.choice(sorted(emp.historico))
                            emp.lancamentos[key] = True
                            emp.loja.save_lancamentos(emp.lancamentos)
                            lancadas.add((cnpj, key))
        relogio.andar(hours=2)  # the next morning: every desk once more, what was issued last is fetched
        for nome in desks:
            rodar(nome)
        assert not sim.rules.violations and not sim.answered_656
        for cnpj in certs:  # one sequence per company: each query from the NSU the answer before delivered
            asked = _pedidos(sim, cnpj)
            got = [int(ult) for c, ult in entregues if c == cnpj]
            assert len(asked) == len(got) and asked[0] == 0, cnpj
            assert asked[1:] == got[:-1], cnpj
            assert got[-1] == max(n for n, _schema, _xml in sim.stream(cnpj)), cnpj
        # each note acknowledged once, by whichever desk brought it
        assert set(sim.manifests) == emitidas[MATRIZ] and all(v == ["210210"] for v in sim.manifests.values())
        assert all(len(by) > 1 for cnpj, by in consultou.items() if cnpj != OUTRA), consultou
    b = conectar(banco, "verificacao")
    notas = b.run("SELECT cnpj, chave FROM notas")
    assert len(notas) == len({tuple(r) for r in notas})
    assert {c: {k for cc, k in notas if cc == c} for c in certs} == emitidas  # every note once
    assert {(c, k) for c, k in b.run("SELECT cnpj, chave FROM lancamentos WHERE lancada")} == lancadas
    # every document of the streams once, and the acknowledgment sent for each of the head office's notes
    assert dict(b.run("SELECT cnpj, count(*) FROM documentos GROUP BY cnpj")) == {
        c: len(sim.stream(c)) + (len(sim.manifests) if c == MATRIZ else 0) for c in certs}
    assert sum(map(len, emitidas.values())) > 500 and len(lancadas) > 50
    b.fechar()
