"""A small HTTP server for the Client tests: it answers the query endpoint
with NDJSON event lines, on 127.0.0.1 at an ephemeral port, optionally behind
TLS that requires a client certificate. Certificates are made at run time
with the openssl command."""

import http.server
import json
import pathlib
import ssl
import subprocess
import threading

REQUEST_ID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427"


def schema(*names):
    return {
        "type": "schema",
        "request_id": REQUEST_ID,
        "columns": [{"name": n, "value_type": "ANY", "nullable": True} for n in names],
    }


def batch(*row_values):
    """One batch of one row: each argument a typed value (dict)."""
    return {
        "type": "batch",
        "request_id": REQUEST_ID,
        "sequence": 0,
        "row_count": 1,
        "columns": [
            {"name": f"c{i}", "value_type": "ANY", "values": [v]} for i, v in enumerate(row_values)
        ],
    }


def summary(term=1, index=2):
    return {
        "type": "summary",
        "request_id": REQUEST_ID,
        "bookmark": {"term": term, "index": index},
        "statistics": {"elapsed_ms": 1, "elapsed_us": 1000, "rows": 1, "nodes": 0, "edges": 0, "updates": 0},
        "truncated": False,
        "truncation_reason": None,
    }


def error(code, message):
    return {
        "type": "error",
        "request_id": REQUEST_ID,
        "code": code,
        "message": message,
        "retryable": False,
        "retry_after_ms": None,
    }


def ndjson(*events):
    return b"".join(json.dumps(e, separators=(",", ":")).encode() + b"\n" for e in events)


class NdjsonServer:
    """`respond(request)` returns (status, body): bytes, or an iterable of
    byte pieces sent until the client goes away; `request` is a dict with
    method, path, headers (lower-case names) and body (parsed JSON)."""

    def __init__(self, respond, tls=None):
        self.requests = []
        self._lock = threading.Lock()
        self._closing = False
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length)
                request = {
                    "method": "POST",
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": json.loads(raw),
                }
                with outer._lock:
                    outer.requests.append(request)
                status, body = respond(request)
                self.send_response(status)
                self.send_header("Content-Type", "application/x-ndjson")
                if isinstance(body, bytes):
                    self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                if isinstance(body, bytes):
                    self.wfile.write(body)
                    return
                # Pieces until the client goes away: the body ends at the close.
                for piece in body:
                    if outer._closing:
                        return
                    self.wfile.write(piece)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # refused handshakes and dropped clients are part of the tests

        self._server = Server(("127.0.0.1", 0), Handler)
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls.server_cert, tls.server_key)
            context.load_verify_locations(tls.ca_cert)
            context.verify_mode = ssl.CERT_REQUIRED
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, host="127.0.0.1", scheme="http"):
        return f"{scheme}://{host}:{self.port}"

    def close(self):
        self._closing = True
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Pki:
    """A CA, a server certificate for localhost and 127.0.0.1, a client
    certificate, and an unrelated second CA."""

    def __init__(self, directory):
        d = pathlib.Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        self.dir = d

        def run(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

        def key_and_csr(name, cn):
            run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={cn}")

        def ca(name):
            run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "30", "-subj", f"/CN={name}",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

        def sign(name, ca_name, extensions):
            (d / f"{name}.ext").write_text(extensions)
            run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca_name}.pem", "-CAkey", f"{ca_name}.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "30", "-extfile", f"{name}.ext")

        ca("ca")
        ca("other-ca")
        key_and_csr("server", "localhost")
        sign("server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
        key_and_csr("client", "client")
        sign("client", "ca", "basicConstraints=CA:FALSE\n")
        self.ca_cert = d / "ca.pem"
        self.other_ca_cert = d / "other-ca.pem"
        self.server_cert = d / "server.pem"
        self.server_key = d / "server.key"
        self.client_cert = d / "client.pem"
        self.client_key = d / "client.key"
