"""A small Bolt server for the Client tests, on 127.0.0.1 at an ephemeral
port, optionally behind TLS that requires a client certificate. It speaks the
version handshake (answering 5.4), HELLO, LOGON, RUN, PULL and RESET, and
answers each RUN with what `respond(run)` returns:

  {"fields": [...], "records": [[...], ...], "summary": {...}}  an answer
  {"failure": {"code": ..., "message": ...}}                    a FAILURE
  {"raw": b"..."}                        these bytes, then the connection closes

Values are Python objects; `Struct(tag, *fields)` is a PackStream structure."""

import socket
import ssl
import struct
import threading


class Struct:
    def __init__(self, tag, *fields):
        self.tag = tag
        self.fields = list(fields)

    def __eq__(self, other):
        return isinstance(other, Struct) and (self.tag, self.fields) == (other.tag, other.fields)

    def __repr__(self):
        return f"Struct(0x{self.tag:02X}, {self.fields!r})"


def node(element_id, labels=(), properties=None):
    return Struct(0x4E, 0, list(labels), properties or {}, element_id)


def _sized(out, tiny, base, n):
    if tiny is not None and n < 16:
        out.append(bytes([tiny | n]))
    elif n < 0x100:
        out.append(bytes([base]) + struct.pack(">B", n))
    elif n < 0x10000:
        out.append(bytes([base + 1]) + struct.pack(">H", n))
    else:
        out.append(bytes([base + 2]) + struct.pack(">I", n))


def pack(value):
    out = []

    def go(v):
        if v is None:
            out.append(b"\xc0")
        elif v is True:
            out.append(b"\xc3")
        elif v is False:
            out.append(b"\xc2")
        elif isinstance(v, int):
            if -16 <= v < 128:
                out.append(struct.pack(">b", v))
            elif -(2**7) <= v < 2**7:
                out.append(b"\xc8" + struct.pack(">b", v))
            elif -(2**15) <= v < 2**15:
                out.append(b"\xc9" + struct.pack(">h", v))
            elif -(2**31) <= v < 2**31:
                out.append(b"\xca" + struct.pack(">i", v))
            else:
                out.append(b"\xcb" + struct.pack(">q", v))
        elif isinstance(v, float):
            out.append(b"\xc1" + struct.pack(">d", v))
        elif isinstance(v, (bytes, bytearray)):
            _sized(out, None, 0xCC, len(v))
            out.append(bytes(v))
        elif isinstance(v, str):
            b = v.encode()
            _sized(out, 0x80, 0xD0, len(b))
            out.append(b)
        elif isinstance(v, list):
            _sized(out, 0x90, 0xD4, len(v))
            for x in v:
                go(x)
        elif isinstance(v, dict):
            _sized(out, 0xA0, 0xD8, len(v))
            for k, x in v.items():
                go(k)
                go(x)
        elif isinstance(v, Struct):
            out.append(bytes([0xB0 | len(v.fields), v.tag]))
            for x in v.fields:
                go(x)
        else:
            raise TypeError(f"cannot pack {v!r}")

    go(value)
    return b"".join(out)


def unpack(data):
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise ValueError("truncated")
        b = data[pos : pos + n]
        pos += n
        return b

    def size(width):
        return int.from_bytes(take(width), "big")

    def go():
        m = take(1)[0]
        if m < 0x80:
            return m
        if m >= 0xF0:
            return m - 0x100
        hi, lo = m & 0xF0, m & 0x0F
        if hi == 0x80:
            return take(lo).decode()
        if hi == 0x90:
            return [go() for _ in range(lo)]
        if hi == 0xA0:
            return {go(): go() for _ in range(lo)}
        if hi == 0xB0:
            tag = take(1)[0]
            return Struct(tag, *[go() for _ in range(lo)])
        if m == 0xC0:
            return None
        if m in (0xC2, 0xC3):
            return m == 0xC3
        if m == 0xC1:
            return struct.unpack(">d", take(8))[0]
        if 0xC8 <= m <= 0xCB:
            w = 1 << (m - 0xC8)
            return int.from_bytes(take(w), "big", signed=True)
        if 0xCC <= m <= 0xCE:
            return take(size(1 << (m - 0xCC)))
        if 0xD0 <= m <= 0xD2:
            return take(size(1 << (m - 0xD0))).decode()
        if 0xD4 <= m <= 0xD6:
            return [go() for _ in range(size(1 << (m - 0xD4)))]
        if 0xD8 <= m <= 0xDA:
            return {go(): go() for _ in range(size(1 << (m - 0xD8)))}
        raise ValueError(f"marker {m:#x}")

    return go()


def frame(body):
    out = b""
    while body:
        chunk, body = body[:0xFFFF], body[0xFFFF:]
        out += struct.pack(">H", len(chunk)) + chunk
    return out + b"\x00\x00"


def message(tag, *fields):
    return frame(pack(Struct(tag, *fields)))


SUCCESS, RECORD, IGNORED, FAILURE = 0x70, 0x71, 0x7E, 0x7F


class BoltServer:
    def __init__(self, respond, tls=None):
        self.respond = respond
        self.runs = []
        self.hellos = []
        self._lock = threading.Lock()
        self._stop = False
        self._threads = []
        self._conns = []
        self._context = None
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.minimum_version = ssl.TLSVersion.TLSv1_3
            context.load_cert_chain(tls.server_cert, tls.server_key)
            context.load_verify_locations(tls.ca_cert)
            context.verify_mode = ssl.CERT_REQUIRED
            self._context = context
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(8)
        self._socket.settimeout(0.05)
        self.port = self._socket.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def uri(self, host="127.0.0.1", scheme="bolt"):
        return f"{scheme}://{host}:{self.port}"

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self._socket.accept()
            except OSError:
                continue
            with self._lock:
                self._conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn):
        try:
            conn.settimeout(None)  # however slow the client; stop() shuts every connection down
            if self._context is not None:
                conn = self._context.wrap_socket(conn, server_side=True)
                with self._lock:
                    self._conns.append(conn)
            self._session(conn)
        except (OSError, ValueError):
            pass  # refused handshakes and dropped clients are part of the tests
        finally:
            conn.close()

    def _session(self, conn):
        buffer = b""

        def need(n):
            nonlocal buffer
            while len(buffer) < n:
                data = conn.recv(65536)
                if not data:
                    raise ValueError("closed")
                buffer += data
            out, buffer = buffer[:n], buffer[n:]
            return out

        def receive():
            body = b""
            while True:
                n = int.from_bytes(need(2), "big")
                if n == 0:
                    if body:
                        return unpack(body)
                    continue
                body += need(n)

        if need(4) != b"\x60\x60\xb0\x17":
            return
        need(16)
        conn.sendall(b"\x00\x00\x04\x05")
        pending = None
        failed = False
        while True:
            m = receive()
            if failed and m.tag != 0x0F:
                conn.sendall(message(IGNORED))
            elif m.tag == 0x01:
                with self._lock:
                    self.hellos.append(m.fields[0])
                conn.sendall(message(SUCCESS, {"server": "qv-test/1.0"}))
            elif m.tag in (0x6A, 0x0F):
                failed = False
                conn.sendall(message(SUCCESS, {}))
            elif m.tag == 0x10:
                run = {"query": m.fields[0], "parameters": m.fields[1], "extra": m.fields[2]}
                with self._lock:
                    self.runs.append(run)
                pending = self.respond(run)
                if "raw" in pending:
                    conn.sendall(pending["raw"])
                    # An answer that never ends: its piece again and again,
                    # until the client goes away or the server closes.
                    while "endless" in pending and not self._stop:
                        conn.sendall(pending["endless"])
                    return
                if "failure" in pending:
                    failed = True
                    conn.sendall(message(FAILURE, pending["failure"]))
                else:
                    conn.sendall(message(SUCCESS, {"fields": pending.get("fields", []), "t_first": 1}))
            elif m.tag == 0x3F:
                out = b"".join(message(RECORD, r) for r in pending.get("records", []))
                conn.sendall(out + message(SUCCESS, pending.get("summary", {})))
            else:
                return

    def close(self):
        self._stop = True
        self._acceptor.join()
        self._socket.close()
        with self._lock:
            for c in self._conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
