"""The operator's command line: an administrator made from it signs in on the web and invites,
an invitation printed by it lets someone sign up, a password reset by it signs the account out
everywhere; passwords come from standard input only."""

import argparse
import io
import re

import pytest

from admin import add_admin_commands, run_admin
from conftest import PASSWORD

NEW_PASSWORD = "reset by the operator"


def parse(*argv):
    parser = argparse.ArgumentParser(prog="corvia-service")
    add_admin_commands(parser.add_subparsers(dest="command", required=True))
    return parser.parse_args(argv)


def admin(store, passwords, *argv, stdin=""):
    """(exit status, what it printed) of `corvia-service admin ...`."""
    out = io.StringIO()
    status = run_admin(parse("admin", *argv), store, passwords, io.StringIO(stdin), out)
    return status, out.getvalue()


async def test_an_administrator_from_the_command_line_invites_on_the_web(service, store, passwords):
    status, _ = admin(store, passwords, "create-admin", "--email", "Root@Example.org",
                      "--name", "Root", stdin=PASSWORD + "\n")
    assert status == 0
    svc = await service(signup="invite")
    browser = svc.browser()
    answer = await browser.sign_in("root@example.org")
    assert answer.status == 200 and answer.body["admin"] is True
    assert (await browser.post("/api/account/invitations", {})).status == 201


async def test_a_printed_invitation_lets_one_person_sign_up(service, store, passwords):
    status, printed = admin(store, passwords, "invite", "--days", "2")
    assert status == 0
    code = re.search(r"code: (\S+)", printed).group(1)
    assert f"/signup?invitation={code}" in printed
    svc = await service(signup="invite")
    assert (await svc.browser().sign_up("a@example.org", invitation=code)).status == 201
    assert (await svc.browser().sign_up("b@example.org", invitation=code)).status == 403


async def test_a_reset_password_signs_the_account_out_everywhere(service, store, passwords):
    svc = await service()
    browser = svc.browser()
    await browser.sign_up("u@example.org")
    status, _ = admin(store, passwords, "reset-password", "--email", "U@example.org",
                      stdin=NEW_PASSWORD + "\r\n")
    assert status == 0
    assert (await browser.get("/api/account/me")).status == 401
    assert (await svc.browser().sign_in("u@example.org")).status == 401
    # The line's end, \r\n included, is not part of the password.
    assert (await svc.browser().sign_in("u@example.org", NEW_PASSWORD + "\r")).status == 401
    assert (await svc.browser().sign_in("u@example.org", NEW_PASSWORD)).status == 200


@pytest.mark.parametrize("argv, stdin", [
    (("create-admin", "--email", "a@example.org", "--name", "A"), "short\n"),
    (("create-admin", "--email", "a@example.org", "--name", "A"), "x" * 2000 + "\n"),
    (("create-admin", "--email", "a@example.org", "--name", "A"), ""),
    (("create-admin", "--email", "not an address", "--name", "A"), PASSWORD + "\n"),
    (("create-admin", "--email", "taken@example.org", "--name", "A"), PASSWORD + "\n"),
    (("reset-password", "--email", "nobody@example.org"), PASSWORD + "\n"),
    (("reset-password", "--email", "taken@example.org"), "short\n"),
    (("invite", "--days", "0"), ""),
    (("invite", "--days", "31"), ""),
])
def test_refusals_change_nothing(store, passwords, capsys, argv, stdin):
    admin(store, passwords, "create-admin", "--email", "taken@example.org", "--name", "T",
          stdin=PASSWORD + "\n")
    before = store.read_now(lambda conn: conn.execute(
        "SELECT (SELECT group_concat(password_hash) FROM users), (SELECT count(*) FROM invitations)"
    ).fetchone()[:])
    status, _ = admin(store, passwords, *argv, stdin=stdin)
    assert status == 1 and capsys.readouterr().err.strip()
    after = store.read_now(lambda conn: conn.execute(
        "SELECT (SELECT group_concat(password_hash) FROM users), (SELECT count(*) FROM invitations)"
    ).fetchone()[:])
    assert after == before


def test_a_password_is_never_an_argument():
    with pytest.raises(SystemExit):
        parse("admin", "create-admin", "--email", "a@example.org", "--name", "A",
              "--password", PASSWORD)

