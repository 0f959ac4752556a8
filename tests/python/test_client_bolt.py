import pytest

from quorvanta import Client

from bolt_server import RECORD, SUCCESS, BoltServer, Struct, message, node
from client_server import Pki

PROJECT = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"


def answer(**script):
    return lambda run: script


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("bolt-pki"))


def test_a_bolt_query_and_its_result():
    records = [
        [-(2**63), "é", b"\x00\xff", None, node("n:1", ["Person"], {"name": "Ada", "born": 1815})],
        [1.5, [1, "x"], {"b": 1, "a": 2}, Struct(0x44, -1), Struct(0x49, 100, 0, 19800)],
    ]
    summary = {"bookmark": "qv:3:42", "t_last": 2, "stats": {"nodes-created": 2, "properties-set": 3}}
    with BoltServer(answer(fields=["a", "b", "c", "d", "e"], records=records, summary=summary)) as server:
        client = Client.bolt(server.uri("localhost"))
        parameters = {
            "none": None,
            "flag": True,
            "small": -7,
            "big": 2**63 - 1,
            "real": 1.5,
            "text": "é",
            "list": [1, [2, {"k": "v"}]],
            "map": {"y": 1, "x": []},
        }
        result = client.query(
            "MATCH (n) RETURN n",
            project_id=PROJECT,
            parameters=parameters,
            query_options={"bookmark": {"term": 3, "index": 41}, "limits": {"rows": 5}},
        )
        assert result["columns"] == [{"name": k, "value_type": "ANY", "nullable": True} for k in "abcde"]
        assert result["rows"] == [
            [
                {"type": "integer", "value": "-9223372036854775808"},
                {"type": "string", "value": "é"},
                {"type": "bytes", "value": [0, 255]},
                {"type": "null"},
                {
                    "type": "node",
                    "value": {
                        "id": "n:1",
                        "labels": ["Person"],
                        "properties": {
                            "born": {"type": "integer", "value": "1815"},
                            "name": {"type": "string", "value": "Ada"},
                        },
                    },
                },
            ],
            [
                {"type": "float", "value": 1.5},
                {"type": "list", "value": [{"type": "integer", "value": "1"}, {"type": "string", "value": "x"}]},
                {"type": "map", "value": {"a": {"type": "integer", "value": "2"}, "b": {"type": "integer", "value": "1"}}},
                {"type": "date", "value": -1},
                {"type": "date_time", "value": {"seconds": 100, "nanos": 0, "timezone": "+05:30"}},
            ],
        ]
        assert result["catalog"] is None
        assert result["summary"]["bookmark"] == {"term": 3, "index": 42}
        stats = result["summary"]["statistics"]
        assert (stats["elapsed_ms"], stats["updates"], stats["rows"], stats["nodes"]) == (3, 5, 2, 1)

        (run,) = server.runs
        assert run["query"] == "MATCH (n) RETURN n"
        assert run["parameters"] == parameters
        assert run["extra"] == {"db": PROJECT, "bookmarks": ["qv:3:41"]}
        assert server.hellos[0]["user_agent"] == "quorvanta/1.0"


def test_bolt_queries_are_checked_before_anything_is_sent():
    with BoltServer(answer(fields=["x"])) as server:
        client = Client.bolt(server.uri())
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN 1")
        assert e.value.args == ("invalid client configuration: Bolt queries require a project ID",)
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN $p", project_id=PROJECT, parameters={"p": 2**63})
        assert e.value.args == ("invalid client configuration: unsigned parameter exceeds i64",)
        assert server.runs == []


def test_bolt_failures_raise_and_leave_the_client_usable():
    replies = [
        {"failure": {"code": "Neo.ClientError.Statement.SyntaxError", "message": "unexpected end of input"}},
        {"fields": ["p"], "records": [[Struct(0x58, 4326, 1.0, 2.0)]]},
        {"fields": ["x"], "records": [[1], [2]]},
        {"raw": b"\x00\x03\xb1\x71\xc4\x00\x00"},
        {"raw": b"\x00\x10\xb1\x70"},
        {"fields": ["x"], "records": [[1]]},
    ]
    with BoltServer(lambda run: replies[len(server.runs) - 1]) as server:
        client = Client.bolt(server.uri())
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN", project_id=PROJECT)
        assert e.value.args == ("Bolt query failed: Neo.ClientError.Statement.SyntaxError: unexpected end of input",)
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN point({x: 1, y: 2})", project_id=PROJECT)
        assert e.value.args == ("unsupported Bolt value: Point2D { srid: 4326, x: 1, y: 2 }",)
        with pytest.raises(RuntimeError) as e:
            client.query("UNWIND [1, 2] AS x RETURN x", project_id=PROJECT, query_options={"limits": {"rows": 1}})
        assert e.value.args == (
            "database query failed with RESULT_BUDGET_EXCEEDED: query result exceeds the caller's rows limit (2/1)",
        )
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN 1", project_id=PROJECT)
        assert e.value.args == ("Bolt query failed: malformed Bolt message: unknown PackStream marker 0xC4 at byte 2",)
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN 1", project_id=PROJECT)
        assert e.value.args == ("Bolt query failed: connection closed by the server",)
        assert client.query("RETURN 1", project_id=PROJECT)["rows"] == [[{"type": "integer", "value": "1"}]]


def test_bolt_limits_stop_records_that_never_end():
    # The server answers RUN and then sends records until the client goes away.
    endless = {"raw": message(SUCCESS, {"fields": ["x"]}), "endless": message(RECORD, [1]) * 64}
    with BoltServer(lambda run: endless) as server:
        client = Client.bolt(server.uri())
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN 1", project_id=PROJECT, query_options={"limits": {"rows": 1000}})
        assert e.value.args == (
            "database query failed with RESULT_BUDGET_EXCEEDED: query result exceeds the caller's rows limit (1001/1000)",
        )


def test_bolt_endpoint_policy():
    cases = [
        (lambda: Client.bolt("bolt://db.example.com"),
         "invalid client configuration: plain remote connections are forbidden; use mutual TLS"),
        (lambda: Client.bolt("bolt+s://localhost"), "invalid client configuration: plain local endpoint must use bolt"),
        (lambda: Client.bolt_mtls("bolt://localhost", "a", "b", "c"),
         "invalid client configuration: mutual-TLS Bolt URLs must use bolt+s or neo4j+s"),
    ]
    for make, message in cases:
        with pytest.raises(RuntimeError) as e:
            make()
        assert e.value.args == (message,)


def test_bolt_mutual_tls(pki, tmp_path):
    with BoltServer(answer(fields=["x"], records=[[True]]), tls=pki) as server:
        for scheme, host in (("bolt+s", "localhost"), ("neo4j+s", "127.0.0.1")):
            client = Client.bolt_mtls(
                server.uri(host, scheme),
                certificate=pki.client_cert,  # path-like
                private_key=str(pki.client_key),
                certificate_authority=pki.ca_cert,
            )
            assert client.query("RETURN true", project_id=PROJECT)["rows"] == [[{"type": "boolean", "value": True}]]

        wrong_ca = Client.bolt_mtls(server.uri("localhost", "bolt+s"), pki.client_cert, pki.client_key,
                                    pki.other_ca_cert)
        with pytest.raises(RuntimeError) as e:
            wrong_ca.query("RETURN 1", project_id=PROJECT)
        assert str(e.value).startswith(f"Bolt query failed: TLS handshake with localhost:{server.port} failed: ")
        assert len(server.runs) == 2

    missing = tmp_path / "missing.pem"
    with pytest.raises(RuntimeError) as e:
        Client.bolt_mtls("bolt+s://db.example.com", pki.client_cert, pki.client_key, missing)
    assert str(e.value).startswith(f"invalid client configuration: cannot inspect TLS file {missing}: ")
