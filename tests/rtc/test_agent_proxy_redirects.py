"""The agent's proxy and the local application's redirects: followed on the application's own
origin; handed to the browser as they are when they lead to another host, port or scheme, so
that neither the remote user's identity headers nor a request body leave for a host the device
never chose."""

import urllib.parse

from support_proxy import FakeUpstream, RemoteSession, needs_agent, upstream, with_agent  # noqa: F401
from support_agent import devservice, service  # noqa: F401

pytestmark = needs_agent


def test_only_redirects_within_the_local_application_are_followed(tmp_path, service, upstream):  # noqa: F811
    other = FakeUpstream()
    elsewhere = [
        f"{other.url}/final",
        f"//127.0.0.1:{other.port}/final",
        f"http://localhost:{upstream.port}/final",
        f"https://127.0.0.1:{upstream.port}/final",
        f"/\\127.0.0.1:{other.port}/final",
    ]

    async def scenario(agent):
        async with RemoteSession(service) as session:
            for status in (302, 307, 308):
                for location in elsewhere:
                    target = f"/redirect?status={status}&to={urllib.parse.quote(location, safe='')}"
                    upstream.exchanges.clear()
                    reply = await session.fetch(target, method="POST", body=b"a form")
                    assert reply.status == status, (location, reply)
                    # The relay's own rewriting may put the device's prefix in front of a path.
                    assert reply.headers.get("Location", "").endswith(location), (location, reply.headers)
                    assert [e.target for e in upstream.exchanges] == [target]
            assert other.exchanges == [], "nothing reached the other host"
            upstream.exchanges.clear()
            reply = await session.fetch(f"/redirect?status=307&to={urllib.parse.quote(upstream.url + '/final')}",
                                        method="POST", body=b"a form")
            assert (reply.status, reply.body) == (200, b"final page"), reply
            assert bytes(upstream.exchanges[-1].body) == b"a form"

    try:
        with_agent(tmp_path, service, upstream.url, scenario)
    finally:
        other.close()
