import inspect
import pathlib
import threading
import time

import pytest

import quorvanta
from quorvanta import Client

from client_server import NdjsonServer, Pki, batch, error, ndjson, schema, summary

PROJECT = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"


def answer(body, status=200):
    return lambda request: (status, body)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def test_the_class_is_made_only_by_its_constructors():
    assert quorvanta.Client is Client
    with pytest.raises(TypeError):
        Client()
    with pytest.raises(TypeError):
        type("Sub", (Client,), {})
    assert Client.__bases__ == (object,)
    assert str(inspect.signature(Client.api)) == "(base_url)"
    assert str(inspect.signature(Client.api_mtls)) == "(base_url, certificate, private_key, certificate_authority)"
    assert str(inspect.signature(Client.bolt_mtls)) == "(uri, certificate, private_key, certificate_authority)"
    assert str(inspect.signature(Client.query)) == (
        "(self, /, cypher, *, project_id=None, parameters=None, query_options=None)"
    )
    with NdjsonServer(answer(b"")) as server:
        assert isinstance(Client.api(server.url()), Client)
        assert isinstance(Client.api(base_url=server.url()), Client)
        with pytest.raises(TypeError):
            Client.api()
        with pytest.raises(TypeError):
            Client.api(server.url(), 1)


def test_a_query_and_its_result():
    body = ndjson(
        schema("n", "s"),
        batch({"type": "integer", "value": "-9223372036854775808"}, {"type": "string", "value": "é"}),
        batch({"type": "bytes", "value": [0, 255]}, {"type": "null"}),
        summary(3, 41),
    )
    with NdjsonServer(answer(body)) as server:
        client = Client.api(server.url("localhost") + "/some/path?x=1#f")
        parameters = {
            "none": None,
            "flag": True,
            "small": -7,
            "big": 2**64 - 1,
            "real": 1.5,
            "text": "é\u0000",
            "list": [1, [2, {"k": "v"}]],
            "map": {"y": 1, "x": []},
        }
        result = client.query(
            "RETURN $x",
            project_id=PROJECT,
            parameters=parameters,
            query_options={"bookmark": {"term": 3, "index": 40}, "limits": {"rows": 5}},
        )
        assert result["columns"] == [
            {"name": "n", "value_type": "ANY", "nullable": True},
            {"name": "s", "value_type": "ANY", "nullable": True},
        ]
        assert result["rows"] == [
            [{"type": "integer", "value": "-9223372036854775808"}, {"type": "string", "value": "é"}],
            [{"type": "bytes", "value": [0, 255]}, {"type": "null"}],
        ]
        assert result["summary"]["bookmark"] == {"term": 3, "index": 41}
        assert result["catalog"] is None

        (request,) = server.requests
        assert request["path"] == "/api/query"
        assert request["headers"]["accept"] == "application/x-ndjson"
        assert request["headers"]["content-type"] == "application/json"
        sent = request["body"]
        assert list(sent) == ["request_id", "project_id", "query", "parameters", "consistency", "bookmark", "limits"]
        assert sent["project_id"] == PROJECT
        assert sent["parameters"] == parameters
        assert list(sent["parameters"]) == sorted(parameters)
        assert sent["consistency"] == "PUBLISHED"
        assert sent["bookmark"] == {"term": 3, "index": 40}
        assert sent["limits"] == {"rows": 5}


def test_project_and_options_are_checked_before_anything_is_sent():
    with NdjsonServer(answer(b"")) as server:
        client = Client.api(server.url())
        client.query("RETURN 1", project_id=None, parameters=None, query_options=None)
        assert server.requests[-1]["body"]["project_id"] is None
        assert server.requests[-1]["body"]["limits"] == {}
        sent = len(server.requests)
        with pytest.raises(RuntimeError):
            client.query("RETURN 1", project_id="not-a-uuid")
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN 1", query_options={"limits": {"rows": 0}})
        assert e.value.args == ("invalid client configuration: query result limits must be non-zero",)
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN 1", query_options={"colour": 1})
        assert str(e.value).startswith("query event decoding failed: ")
        with pytest.raises(RuntimeError) as e:
            client.query("  \u3000")
        assert str(e.value) == "invalid client configuration: Cypher is empty"
        with pytest.raises(TypeError):
            client.query("RETURN 1", project_id=5)
        assert len(server.requests) == sent


def test_server_errors_raise_and_leave_the_client_usable():
    replies = [
        (200, ndjson(schema("x"), batch({"type": "null"}), error("QUERY_SYNTAX", "unexpected end of input"))),
        (200, ndjson(error("RESULT_BUDGET_EXCEEDED", "query result exceeds the caller's rows limit (2/1)"))),
        (500, b"boom"),
        (200, b'{"type":"schema"\n'),
        (200, ndjson(schema("x"))),
    ]
    with NdjsonServer(lambda request: replies[len(server.requests) - 1]) as server:
        client = Client.api(server.url())
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN")
        assert e.value.args == ("database query failed with QUERY_SYNTAX: unexpected end of input",)
        with pytest.raises(RuntimeError) as e:
            client.query("UNWIND [1, 2] AS x RETURN x", query_options={"limits": {"rows": 1}})
        assert str(e.value) == (
            "database query failed with RESULT_BUDGET_EXCEEDED: query result exceeds the caller's rows limit (2/1)"
        )
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN 1")
        assert str(e.value).startswith("HTTP query failed: HTTP status 500")
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN 1")
        assert str(e.value).startswith("query event decoding failed: ")
        assert client.query("RETURN 1")["columns"][0]["name"] == "x"


def test_threads_sharing_one_client_take_turns():
    active = 0
    most = 0
    lock = threading.Lock()

    def respond(request):
        nonlocal active, most
        with lock:
            active += 1
            most = max(most, active)
        time.sleep(0.1)
        with lock:
            active -= 1
        return 200, ndjson(schema("x"))

    with NdjsonServer(respond) as server:
        client = Client.api(server.url())
        results = []
        threads = [threading.Thread(target=lambda: results.append(client.query("RETURN 1"))) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(results) == 3
        assert most == 1
        # Other clients are not held up by the first one's lock.
        assert Client.api(server.url()).query("RETURN 1")


def test_limits_stop_an_answer_that_never_ends():
    def respond(request):
        def pieces():
            yield ndjson(schema("x"))
            while True:
                yield ndjson(*[batch({"type": "integer", "value": "1"})] * 64)

        return 200, pieces()

    with NdjsonServer(respond) as server:
        client = Client.api(server.url())
        with pytest.raises(RuntimeError) as e:
            client.query("RETURN 1", query_options={"limits": {"rows": 1000}})
        assert e.value.args == (
            "database query failed with RESULT_BUDGET_EXCEEDED: query result exceeds the caller's rows limit (1001/1000)",
        )


def test_endpoint_policy():
    cases = [
        (lambda: Client.api("https://localhost/"), "invalid client configuration: plain local endpoint must use http"),
        (lambda: Client.api("http://db.example.com/"),
         "invalid client configuration: plain remote connections are forbidden; use mutual TLS"),
        (lambda: Client.api("http://localhost./"),
         "invalid client configuration: plain remote connections are forbidden; use mutual TLS"),
        (lambda: Client.api("localhost"), "invalid client configuration: relative URL without a base"),
        (lambda: Client.api_mtls("http://localhost/", "a", "b", "c"),
         "invalid client configuration: mutual-TLS API URLs must use https"),
    ]
    for make, message in cases:
        with pytest.raises(RuntimeError) as e:
            make()
        assert e.value.args == (message,)


def test_mutual_tls(pki, tmp_path):
    body = ndjson(schema("x"), batch({"type": "boolean", "value": True}))
    with NdjsonServer(answer(body), tls=pki) as server:
        client = Client.api_mtls(
            server.url("localhost", "https"),
            certificate=pki.client_cert,  # path-like
            private_key=str(pki.client_key),
            certificate_authority=pki.ca_cert,
        )
        assert client.query("RETURN true")["rows"] == [[{"type": "boolean", "value": True}]]

        wrong_ca = Client.api_mtls(server.url("127.0.0.1", "https"), pki.client_cert, pki.client_key,
                                   pki.other_ca_cert)
        with pytest.raises(RuntimeError) as e:
            wrong_ca.query("RETURN 1")
        assert str(e.value).startswith("HTTP query failed: ")

    missing = tmp_path / "missing.pem"
    with pytest.raises(RuntimeError) as e:
        Client.api_mtls("https://db.example.com/", missing, pki.client_key, pki.ca_cert)
    assert str(e.value).startswith(f"invalid client configuration: cannot inspect TLS file {missing}: ")
    link = tmp_path / "link.pem"
    link.symlink_to(pki.ca_cert)
    with pytest.raises(RuntimeError) as e:
        Client.api_mtls("https://db.example.com/", pki.client_cert, pki.client_key, link)
    assert e.value.args == (f"invalid client configuration: TLS material is not a bounded regular file: {link}",)


def test_local_queries_stay_on_the_host(monkeypatch):
    # Neither a redirect nor a proxy from the environment carries a plain
    # query anywhere else.
    with NdjsonServer(answer(b"")) as proxy, NdjsonServer(lambda request: (302, b"")) as server:
        for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
            monkeypatch.setenv(name, proxy.url())
        monkeypatch.delenv("no_proxy", raising=False)
        monkeypatch.delenv("NO_PROXY", raising=False)
        with pytest.raises(RuntimeError) as e:
            Client.api(server.url()).query("RETURN 1")
        assert str(e.value).startswith("HTTP query failed: HTTP status 302")
        assert len(server.requests) == 1
        assert proxy.requests == []
