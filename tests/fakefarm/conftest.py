import http.client
import os
import time
from urllib.parse import urlencode, quote

import pytest

from testing.fakefarm.fixture import fakefarm  # noqa: F401  (the fixture)


@pytest.fixture
def library():
    """The built engine, for the tests that host it in a child process."""
    path = os.environ.get("TRANSFER_LIB")
    if not path or not os.path.exists(path):
        pytest.skip("TRANSFER_LIB does not name the built engine")
    return path


class Reply(object):
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body


def call(port, method, path, params=None, body=None, headers=None):
    """One request on a fresh connection; returns a Reply (the body as far as it arrived is in `body`)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        target = path + ("?" + urlencode(params, quote_via=quote) if params else "")
        connection.request(method, target, body=body, headers=headers or {})
        response = connection.getresponse()
        return Reply(response.status, dict(response.getheaders()), response.read())
    finally:
        connection.close()


@pytest.fixture
def rest(fakefarm):
    """call() bound to the REST port under the /api prefix."""
    def send(name, params=None, method="GET", body=None, headers=None):
        return call(fakefarm.rest_port, method, "/api/" + name, params, body, headers)
    return send


@pytest.fixture
def download(fakefarm):
    """A signed GET of a server path on the download port."""
    def send(path, token="tok", sign="1", ts=None, headers=None):
        params = {"token": token, "path": path, "ts": int(time.time()) if ts is None else ts, "sign": sign}
        return call(fakefarm.download_port, "GET", "/dl", params, headers=headers)
    return send
