"""CORVIDEL: monitor de NF-e destinadas à empresa (distribuição DF-e, DANFE, bandeja)."""

# ---- settings and paths ----

# ---- DANFE ----

# ---- the window ----

# ---- the entry ----
