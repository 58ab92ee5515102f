"""The fiscal domain's fixed values: UF codes, XML namespaces, the service's messages, the
manifestations and event types. Uses nothing of the package."""

UF_CODES = {
    "RO": "11",
    "AC": "12",
    "AM": "13",
    "RR": "14",
    "PA": "15",
    "AP": "16",
    "TO": "17",
    "MA": "21",
    "PI": "22",
    "CE": "23",
    "RN": "24",
    "PB": "25",
    "PE": "26",
    "AL": "27",
    "SE": "28",
    "BA": "29",
    "MG": "31",
    "ES": "32",
    "RJ": "33",
    "SP": "35",
    "PR": "41",
    "SC": "42",
    "RS": "43",
    "MS": "50",
    "MT": "51",
    "GO": "52",
    "DF": "53",
}
NS_SOAP = "http://www.w3.org/2003/05/soap-envelope"
NS_NFE = "http://www.portalfiscal.inf.br/nfe"
NS_WS = NS_NFE + "/wsdl/NFeDistribuicaoDFe"
NS_EVENTO_WS = NS_NFE + "/wsdl/NFeRecepcaoEvento4"
NS_DSIG = "http://www.w3.org/2000/09/xmldsig#"
ALG_C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
ALG_RSA_SHA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1"
ALG_ENVELOPED = "http://www.w3.org/2000/09/xmldsig#enveloped-signature"
ALG_SHA1 = "http://www.w3.org/2000/09/xmldsig#sha1"
MSG_BLOQUEIO = "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde e tente novamente mais tarde."
MSG_BLOQUEIO_CHAVE = (
    "A SEFAZ bloqueou temporariamente por consumo indevido. Aguarde uma hora antes de tentar novamente."
)
MSG_A1 = "Não foi possível extrair a chave e o certificado do arquivo A1."
MSG_NAO_LIBERADO = (
    "A Ciência da Operação foi registrada, mas a SEFAZ ainda não liberou o XML completo. "
    "Aguarde alguns minutos e clique novamente em Visualizar DANFE."
)
MSG_DENEGADA_SEM_XML = (
    "Esta NF-e teve o uso denegado pela SEFAZ e o XML completo dela não está disponível. A Ciência da Operação "
    "não é registrada para uma nota denegada; confira com o emitente (e o cadastro da empresa na SEFAZ)."
)
MSG_CANCELADA_SEM_XML = (
    "Esta NF-e foi cancelada e a SEFAZ não entregou o XML completo dela: o XML completo de uma nota cancelada "
    "pode não estar disponível. A Ciência da Operação não é registrada para uma nota cancelada."
)
# the recipient's events: tpEvento -> descEvento as the service writes it, the name shown, with its article
MANIFESTACOES = {
    "210200": ("Confirmacao da Operacao", "Confirmação da Operação", "a Confirmação da Operação"),
    "210210": ("Ciencia da Operacao", "Ciência da Operação", "a Ciência da Operação"),
    "210220": ("Desconhecimento da Operacao", "Desconhecimento da Operação", "o Desconhecimento da Operação"),
    "210240": ("Operacao nao Realizada", "Operação não Realizada", "a Operação não Realizada"),
}
EVENTO_ACEITO = ("135", "136", "573")
TP_CANCELAMENTO = ("110111", "110112")  # cancellation, cancellation by substitution
TP_CCE = "110110"  # correction letter
