"""A simulated month of monitoring: the real window, the real query, the stand-in enforcing the service's rules."""
import month_sim


def test_a_month_of_monitoring(tmp_path, monkeypatch):
    r = month_sim.simulate(monkeypatch.setattr, str(tmp_path / "Nimbrela"), days=30, seed=2027)
    assert r.problems == []
    # the month held what it is meant to prove
    assert r.issued > 100 and r.cancelled > 3 and r.summaries_first > 40 and r.blocks_injected == 1
    assert r.outages > 10 and r.kept_partial >= 1 and r.restarts > 5 and r.presses_refused > 0
    assert r.answered_656 == 1 and r.violations == []
    # and the desktop's faults: logs and xml folders removed, certificate away for a while, an acknowledgment
    # batch refused, killed between receiving documents and storing their NSU, the history held by another
    # program at a start, the clock set back a day, a document that arrived damaged
    kinds = ("logs_removed", "cert_away", "ack_refused", "kill", "xml_removed", "history_held", "clock_back",
             "damaged_doc")
    assert all(r.faults.get(kind, 0) >= 1 for kind in kinds), r.faults
    assert r.damaged >= 1  # a note whose document arrived damaged twice: kept aside and reported, its page stored
    # only what was passed over or arrived damaged was fetched one NSU at a time
    assert 1 <= r.requests["consnsu"] <= r.recovered_nsus


def test_a_month_of_three_companies(tmp_path, monkeypatch):
    """Two branches sharing a certificate and another company, the person switching between them: each holds what
    it was issued, as one company does."""
    r = month_sim.simulate(monkeypatch.setattr, str(tmp_path / "Nimbrela"), days=30, seed=2028, companies=3)
    assert r.problems == []
    assert r.switches > 20
    assert r.issued > 100 and r.cancelled > 3 and r.summaries_first > 40 and r.blocks_injected == 1
    assert r.answered_656 == 1 and r.violations == []
