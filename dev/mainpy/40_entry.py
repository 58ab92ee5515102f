# ---- the entry ----
