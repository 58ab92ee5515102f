"""CORVIDEL: monitor de NF-e destinadas à empresa (distribuição DF-e, DANFE, bandeja)."""
