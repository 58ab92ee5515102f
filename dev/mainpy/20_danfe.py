# ---- DANFE ----
