"""Throw-away certificate authorities for the TLS test doubles.

`make_test_ca(directory)` creates (once per directory) a CA and a server
certificate for 127.0.0.1 and localhost signed by it, using the openssl
command line tool. The relay trusts the CA through VLRELAY_CA_FILE, so
certificate verification stays on in every test. A second CA made with another
`name` gives a certificate the relay must refuse.

    ca = make_test_ca(tmp_dir)
    ssl_ctx = ca.server_ssl_context()
    env["VLRELAY_CA_FILE"] = ca.ca_cert
"""

import os
import ssl
import subprocess
from dataclasses import dataclass

OPENSSL = "openssl"


@dataclass
class TestCA:
    directory: str
    ca_cert: str      # PEM of the CA certificate: what a client trusts
    ca_key: str
    server_cert: str  # PEM chain for 127.0.0.1 / localhost
    server_key: str

    def server_ssl_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.server_cert, self.server_key)
        return ctx

    def client_ssl_context(self) -> ssl.SSLContext:
        ctx = ssl.create_default_context(cafile=self.ca_cert)
        return ctx


def _run(args, cwd):
    subprocess.run([OPENSSL] + args, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_test_ca(directory: str, name: str = "vlrelay-test") -> TestCA:
    """Creates `directory` with the CA and a server certificate unless they
    already exist there; returns the file paths."""
    os.makedirs(directory, exist_ok=True)
    ca = TestCA(
        directory=directory,
        ca_cert=os.path.join(directory, f"{name}-ca.pem"),
        ca_key=os.path.join(directory, f"{name}-ca.key"),
        server_cert=os.path.join(directory, f"{name}-server.pem"),
        server_key=os.path.join(directory, f"{name}-server.key"),
    )
    if all(os.path.exists(p) for p in (ca.ca_cert, ca.ca_key, ca.server_cert, ca.server_key)):
        return ca

    ext = os.path.join(directory, f"{name}-server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    csr = os.path.join(directory, f"{name}-server.csr")
    _run(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
          "-keyout", ca.ca_key, "-out", ca.ca_cert, "-subj", f"/CN={name} CA",
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
    _run(["req", "-newkey", "rsa:2048", "-nodes", "-sha256",
          "-keyout", ca.server_key, "-out", csr, "-subj", "/CN=127.0.0.1"], directory)
    _run(["x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca.ca_key,
          "-CAcreateserial", "-days", "3650", "-sha256", "-extfile", ext,
          "-out", ca.server_cert], directory)
    os.chmod(ca.ca_key, 0o600)
    os.chmod(ca.server_key, 0o600)
    return ca
