"""The encoder's model installed from a server of the test's own, end to end.

A small model of the pinned layout (its configuration, tokenizer and BF16
safetensors weights written here) is served over HTTPS on 127.0.0.1 with a
certificate authority made for the test, and pinned for the opens through
the module's test-only contract hook. Opening with embeddings on downloads,
verifies and installs it under HOME, loads it, and text search and the
automatic semantic indexes then work through the public API.
"""

import hashlib
import http.server
import json
import os
import random
import ssl
import struct
import subprocess
import threading

import pytest

from quorvanta import _native_testing as testing
from conftest import open_db
from resident_compare import RESIDENT_ROADS, answer, assert_same, declined, route_counts, wait_for_publication

REVISION = "113abe4acafa848e77ead9c0623205e511932348"
MODEL_DIR = "nvidia-llama-nemotron-embed-1b-v2"
PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
           r"|\s*[\r\n]+|\s+(?!\S)|\s+")


def byte_alphabet():
    out, n = [], 0
    for b in range(256):
        direct = 0x21 <= b <= 0x7E or 0xA1 <= b <= 0xAC or 0xAE <= b <= 0xFF
        out.append(chr(b if direct else 256 + n))
        if not direct:
            n += 1
    return out


def tokenizer_json():
    alpha = byte_alphabet()
    vocab, merges = {}, []
    for c in alpha:
        vocab.setdefault(c, len(vocab))
    for word in [" the", " and", "ing", " graph", " node", " database", " search", " vector", " passage", "er"]:
        chars = [alpha[b] for b in word.encode()]
        acc = chars[0]
        for c in chars[1:]:
            merged = acc + c
            if merged not in vocab:
                merges.append(acc + " " + c)
                vocab[merged] = len(vocab)
            acc = merged
    base = len(vocab)
    specials = ["<|begin_of_text|>", "<|end_of_text|>", "<|reserved_special_token_0|>",
                "<|reserved_special_token_1|>"]
    added = [{"id": base + i, "content": s, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, s in enumerate(specials)]
    bos = {"SpecialToken": {"id": "<|begin_of_text|>", "type_id": 0}}
    doc = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": PATTERN}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "Sequence", "processors": [
            {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True},
            {"type": "TemplateProcessing",
             "single": [bos, {"Sequence": {"id": "A", "type_id": 0}}],
             "pair": [bos, {"Sequence": {"id": "A", "type_id": 0}},
                      {"SpecialToken": {"id": "<|begin_of_text|>", "type_id": 1}},
                      {"Sequence": {"id": "B", "type_id": 1}}],
             "special_tokens": {"<|begin_of_text|>": {"id": "<|begin_of_text|>", "ids": [base],
                                                      "tokens": ["<|begin_of_text|>"]}}}]},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": True,
                  "vocab": vocab, "merges": merges},
    }
    return json.dumps(doc).encode(), len(vocab) + len(added)


def config_json(vocab):
    return json.dumps({
        "hidden_size": 384, "intermediate_size": 512, "vocab_size": vocab, "num_hidden_layers": 1,
        "num_attention_heads": 6, "num_key_value_heads": 2, "head_dim": 64, "rms_norm_eps": 1e-05,
        "rope_theta": 500000.0, "max_position_embeddings": 8192, "hidden_act": "silu", "attention_bias": False,
        "mlp_bias": False, "pooling": "avg", "use_bidirectional_attention": True, "tie_word_embeddings": True,
        "rope_scaling": {"factor": 32.0, "high_freq_factor": 4.0, "low_freq_factor": 1.0,
                         "original_max_position_embeddings": 8192, "rope_type": "llama3"},
    }, indent=2).encode()


def bf16(values):
    return b"".join(struct.pack("<I", struct.unpack("<I", struct.pack("<f", v))[0])[2:] for v in values)


def weights(vocab):
    h, i, q, kv = 384, 512, 6 * 64, 2 * 64
    shapes = [("embed_tokens.weight", [vocab, h])]
    p = "layers.0."
    shapes += [(p + "input_layernorm.weight", [h]), (p + "self_attn.q_proj.weight", [q, h]),
               (p + "self_attn.k_proj.weight", [kv, h]), (p + "self_attn.v_proj.weight", [kv, h]),
               (p + "self_attn.o_proj.weight", [h, q]), (p + "post_attention_layernorm.weight", [h]),
               (p + "mlp.gate_proj.weight", [i, h]), (p + "mlp.up_proj.weight", [i, h]),
               (p + "mlp.down_proj.weight", [h, i]), ("norm.weight", [h])]
    rng = random.Random(11)
    header, data = {"__metadata__": {"format": "pt"}}, bytearray()
    for name, shape in shapes:
        n = 1
        for d in shape:
            n *= d
        if len(shape) == 1:
            block = bf16(1.0 + 0.1 * rng.uniform(-1, 1) for _ in range(n))
        else:
            # A few random values repeated: random enough to tell texts apart, quick to write.
            scale = 1.0 if name.startswith("embed") else 0.06
            pool = bf16(scale * rng.uniform(-1, 1) for _ in range(4099))
            block = (pool * (2 * n // len(pool) + 1))[:2 * n]
        header[name] = {"dtype": "BF16", "shape": shape, "data_offsets": [len(data), len(data) + len(block)]}
        data += block
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + bytes(data)


def make_certificates(directory):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "2", "-subj", "/CN=quorvanta test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
        "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (directory / "san.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "san.cnf")
    return directory / "ca.pem", directory / "server.pem", directory / "server.key"


class ModelServer:
    """Serves the files by path, honouring open-ended Range requests."""

    def __init__(self, directory, files):
        ca, cert, key = make_certificates(directory)
        self.ca = ca
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                outer.requests.append((self.path, self.headers.get("Range")))
                body = files.get(self.path.split("?")[0])
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                start = int(self.headers.get("Range", "bytes=0-")[6:].rstrip("-"))
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")
                self.send_header("Content-Length", str(len(body) - start))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body[start:])

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


@pytest.fixture
def served_model(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    tokenizer, vocab = tokenizer_json()
    config = config_json(vocab)
    files = {"model.safetensors": weights(vocab), "config.json": config, "tokenizer.json": tokenizer}
    prefix = f"/nvidia/llama-nemotron-embed-1b-v2/resolve/{REVISION}/"
    certs = tmp_path / "certs"
    certs.mkdir()
    server = ModelServer(certs, {prefix + name: body for name, body in files.items()})

    def artifact(name):
        body = files[name]
        return {"url": f"{server.base}{prefix}{name}?download=true", "file_name": name, "size": len(body),
                "sha256": hashlib.sha256(body).hexdigest()}

    testing.embedding_contract({
        "model_directory_name": MODEL_DIR, "revision": REVISION, "trust_anchors": str(server.ca),
        "config_json": config.decode(), "tokenizer_vocab_size": vocab,
        "weights": artifact("model.safetensors"), "config": artifact("config.json"),
        "tokenizer": artifact("tokenizer.json"),
    })
    try:
        yield server, home / ".quorvanta" / "models" / MODEL_DIR / REVISION, files
    finally:
        testing.embedding_contract(None)
        server.close()


def test_model_is_installed_once_and_serves_text_search(served_model, tmp_path):
    server, model_dir, files = served_model
    db = open_db(tmp_path / "db", load_embeddings=True, device="cpu")
    try:
        assert sorted(p.split("?")[0].rsplit("/", 1)[1] for p, _ in server.requests) == \
            ["config.json", "model.safetensors", "tokenizer.json"]
        assert all(r == "bytes=0-" for _, r in server.requests)
        for name, body in files.items():
            assert (model_dir / name).read_bytes() == body
            assert (model_dir / name).stat().st_mode & 0o777 == 0o600
        assert (model_dir / "model.verified").read_text() == hashlib.sha256(files["model.safetensors"]).hexdigest()
        for d in [model_dir, model_dir.parent, model_dir.parent.parent, model_dir.parent.parent.parent]:
            assert d.stat().st_mode & 0o777 == 0o700

        db.query("CREATE PROJECT lib")
        db.query("USE lib CREATE (:Doc {title: 'graph database'}), (:Doc {title: 'vector search'}), "
                 "(:Doc {title: 'passage of the river'})")
        indexes = db.query("USE lib SHOW INDEXES")
        column = [c["name"] for c in indexes["columns"]].index("name")
        names = [row[column]["value"] for row in indexes["rows"]]
        assert "semantic_nodes" in names
        # The text of a node is found first when searched for word for word.
        for title in ["graph database", "vector search", "passage of the river"]:
            found = db.query("USE lib SEARCH d IN (EMBEDDING INDEX semantic_nodes FOR TEXT $q LIMIT 3) SCORE AS s "
                             "RETURN d.title AS title, s ORDER BY s DESC", parameters={"q": title})
            assert len(found["rows"]) == 3
            assert found["rows"][0][0] == {"type": "string", "value": title}
            scores = [row[1]["value"] for row in found["rows"]]
            assert scores == sorted(scores, reverse=True)
    finally:
        db.close()

    # The passages embedded above are kept in the profile's cache file.
    (cache,) = (model_dir.parents[2] / "embeddings").glob("*.vectors")
    assert cache.stat().st_size > 0

    # A second open finds the files installed and verified: nothing is fetched.
    before = len(server.requests)
    db = open_db(tmp_path / "db", load_embeddings=True, device="cpu")
    try:
        found = db.query("USE lib SEARCH d IN (EMBEDDING INDEX semantic_nodes FOR TEXT 'vector search' LIMIT 1) "
                         "SCORE AS s RETURN d.title")
        assert found["rows"] == [[{"type": "string", "value": "vector search"}]]
    finally:
        db.close()
    assert len(server.requests) == before


def test_tampered_file_is_quarantined_and_fetched_again(served_model, tmp_path):
    server, model_dir, files = served_model
    open_db(tmp_path / "db", load_embeddings=True, device="cpu").close()
    tampered = bytearray(files["tokenizer.json"])
    tampered[5] ^= 1
    (model_dir / "tokenizer.json").write_bytes(bytes(tampered))
    (model_dir / "tokenizer.verified").unlink()
    open_db(tmp_path / "db", load_embeddings=True, device="cpu").close()
    assert (model_dir / "tokenizer.json").read_bytes() == files["tokenizer.json"]
    assert (model_dir / "tokenizer.json.invalid").read_bytes() == bytes(tampered)
    assert [p.split("?")[0].rsplit("/", 1)[1] for p, _ in server.requests][-1] == "tokenizer.json"


def test_published_model_refuses_while_its_digests_are_unknown(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(RuntimeError, match="the pinned embedding model's file sizes and digests are not part of "
                                           "this build"):
        open_db(tmp_path / "db", load_embeddings=True, device="cpu")


def test_contract_hook_refuses_an_incomplete_contract():
    with pytest.raises(RuntimeError, match="the contract is incomplete"):
        testing.embedding_contract({"revision": REVISION})


def _search_answer(db, text):
    # Rows in their order, as the host gives them.
    return answer(db, f"USE lib {text}", ordered=True)


def test_searches_over_matched_nodes_agree_on_both_routes(served_model, tmp_path):
    db = open_db(tmp_path / "db", load_embeddings=True, device="cpu")
    try:
        db.query("CREATE PROJECT lib")
        db.query("USE lib CREATE (:Doc {title: 'graph database', tenant: 1}), (:Doc {title: 'vector search', "
                 "tenant: 1}), (:Doc {title: 'passage of the river', tenant: 2}), (:Note {title: 'vector node'})")
    finally:
        db.close()
    # Reopened, the project's image is current, so reads reach the backend.
    db = open_db(tmp_path / "db", load_embeddings=True, device="cpu")
    reads = [
        "MATCH (d:Doc) SEARCH d IN (EMBEDDING INDEX semantic_nodes FOR TEXT 'vector search' LIMIT 2) SCORE AS s "
        "RETURN d.title AS title, s",
        "MATCH (d:Doc {tenant: 1}) SEARCH d IN (EMBEDDING INDEX semantic_nodes FOR TEXT 'graph' LIMIT 5) "
        "SCORE AS s RETURN d.title AS title, s ORDER BY s DESC",
        "MATCH (d:Doc) WHERE d.tenant > 1 SEARCH d IN (EMBEDDING INDEX semantic_nodes FOR TEXT 'river' LIMIT 5) "
        "SCORE AS s RETURN count(*) AS c",
        "MATCH (d:Doc {tenant: 9}) SEARCH d IN (EMBEDDING INDEX nope FOR TEXT 'river' LIMIT 5) SCORE AS s RETURN d",
        "MATCH (d:Doc) SEARCH d IN (EMBEDDING INDEX nope FOR TEXT 'river' LIMIT 5) SCORE AS s RETURN d",
    ]
    try:
        wait_for_publication()
        before = route_counts()
        for text in reads:
            with declined():
                host = _search_answer(db, text)
            assert_same(host, _search_answer(db, text), text)
        after = route_counts()
    finally:
        db.close()
    assert after["vector"] - before["vector"] == len(reads)


def test_searches_on_the_metal_device_answer_as_on_the_cpu(served_model, tmp_path):
    words = ["graph", "vector", "river", "search", "node", "passage", "database", "index"]
    db = open_db(tmp_path / "db", load_embeddings=True, device="cpu")
    try:
        db.query("CREATE PROJECT lib")
        for i in range(40):
            title = " ".join(words[(i * j) % len(words)] for j in range(1, 2 + i % 4))
            db.query("USE lib CREATE (:Doc {title: $t, tenant: $n})", parameters={"t": title, "n": i % 3})
        db.query("USE lib CREATE (:Note {title: 'vector node'})")
    finally:
        db.close()
    # Searches for given vectors need no encoder, so both roads open without
    # one (the encoder itself runs on the CPU only in this build).
    rng = random.Random(5)
    v = {"v": [rng.uniform(-1.0, 1.0) for _ in range(384)]}
    reads = [
        "SEARCH d IN (EMBEDDING INDEX semantic_nodes FOR VECTOR vector.normalize($v) LIMIT 5) SCORE AS s RETURN d.title AS title, s",
        "SEARCH d IN (EMBEDDING INDEX semantic_nodes FOR VECTOR vector.normalize($v) LIMIT 100) SCORE AS s RETURN d.title AS title, s",
        "MATCH (d:Doc {tenant: 1}) SEARCH d IN (EMBEDDING INDEX semantic_nodes FOR VECTOR vector.normalize($v) LIMIT 3) "
        "SCORE AS s RETURN d.title AS title, s ORDER BY s DESC",
        "MATCH (d:Doc) WHERE d.tenant > 0 SEARCH d IN (EMBEDDING INDEX semantic_nodes FOR VECTOR vector.normalize($v) LIMIT 7) "
        "SCORE AS s RETURN count(*) AS c, max(s) AS best",
        "SEARCH d IN (EMBEDDING INDEX semantic_nodes FOR VECTOR vector.normalize($v) LIMIT 0) SCORE AS s RETURN d",
        "SEARCH d IN (EMBEDDING INDEX nope FOR VECTOR vector.normalize($v) LIMIT 5) SCORE AS s RETURN d",
    ]
    answers, counts = {}, {}
    # Each road reopens the directory, so its image is current and reads
    # reach the backend.
    for road in RESIDENT_ROADS:
        db = open_db(tmp_path / "db", device=road)
        try:
            wait_for_publication()
            before = route_counts()
            answers[road] = [answer(db, f"USE lib {text}", v, ordered=True) for text in reads]
            counts[road] = route_counts()["vector"] - before["vector"]
        finally:
            db.close()
    for i, text in enumerate(reads):
        assert_same(answers["cpu"][i], answers["metal"][i], text)
    assert len(answers["metal"][1].rows) == 41
    # The fused MATCH-and-SEARCH family needs the device's node pipelines,
    # which the Metal backend does not run yet: only the CPU road counts it.
    # The other searches reach the backend's search on both roads.
    assert counts["metal"] == 0 and counts["cpu"] == 2
