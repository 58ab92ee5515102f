# ---- settings and paths ----
