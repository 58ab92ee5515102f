# ---- the window ----
