"""The operator's account actions on the command line: the program's "admin" subcommand.

    admin = add_admin_commands(subparsers)      # corvia-service admin {create-admin,invite,...}
    ...
    sys.exit(run_admin(args, store))

    corvia-service admin create-admin --email a@example.org --name "A. Admin"
    corvia-service admin invite [--days 7]
    corvia-service admin reset-password --email a@example.org

Passwords are read from standard input (one line) or, on a terminal, prompted for twice; never
from the arguments, which other users of the machine can see.
"""

import getpass
import sys
import time

import account_records as records
from passwords import MAX_BYTES, Passwords, password_problem


class AdminError(Exception):
    """A refusal to show the operator as it stands."""


def create_admin(store, passwords, email, name, password):
    """A new account with the admin flag; AdminError when the input or the address is refused."""
    problem = (records.email_problem(email) or records.name_problem(name)
               or password_problem(password))
    if problem:
        raise AdminError(problem)
    try:
        return store.write_now(records.insert_user, email, name, passwords.hash_now(password),
                               True, int(time.time()))
    except records.EmailTaken:
        raise AdminError(f"{email.strip()} already has an account.") from None


def make_invitation(store, days=7):
    """(code, expires_at) of an invitation to sign up, good for that many days."""
    if not 1 <= days <= 30:
        raise AdminError("An invitation lasts from 1 to 30 days.")
    try:
        return store.write_now(records.new_invitation, None, int(time.time()), days * 86400)
    except records.InvitationRefused:
        raise AdminError("Too many invitations are open: wait until some are used or expire.") \
            from None


def reset_password(store, passwords, email, password):
    """Sets the account's password and ends all its sessions."""
    problem = password_problem(password)
    if problem:
        raise AdminError(problem)
    found = store.read_now(records.find_user, email)
    if found is None:
        raise AdminError(f"No account has the address {email.strip()}.")
    store.write_now(records.set_password, found[0].id, passwords.hash_now(password))


def read_password(stdin=None):
    """The password from a terminal prompt (asked twice) or one line of standard input."""
    stdin = stdin or sys.stdin
    if stdin.isatty():
        first = getpass.getpass("Password: ")
        if getpass.getpass("Password again: ") != first:
            raise AdminError("The two passwords differ.")
        return first
    # More than any password and its line end take, so a longer one is seen and refused.
    line = stdin.readline(MAX_BYTES + 3)
    return line.removesuffix("\n").removesuffix("\r")


def add_admin_commands(subparsers, parents=()):
    """Adds the "admin" command, with its actions, to an argparse subparsers object; each
    action takes the options of the `parents` parsers too."""
    admin = subparsers.add_parser("admin", help="manage accounts")
    actions = admin.add_subparsers(dest="admin_action", required=True, metavar="ACTION")
    create = actions.add_parser("create-admin", parents=parents, help="create an administrator's account "
                                                                      "(password from standard input)")
    create.add_argument("--email", required=True)
    create.add_argument("--name", required=True)
    invite = actions.add_parser("invite", parents=parents, help="print a one-time code to sign up with")
    invite.add_argument("--days", type=int, default=7, help="days the code stays good (1-30)")
    reset = actions.add_parser("reset-password", parents=parents, help="set an account's password (from "
                                                                       "standard input) and sign it out everywhere")
    reset.add_argument("--email", required=True)
    return admin


def run_admin(args, store, passwords=None, stdin=None, out=None):
    """Runs the parsed admin action against the store; the exit status (0, or 1 with the
    reason on standard error)."""
    out = out or sys.stdout
    passwords = passwords or Passwords()
    try:
        if args.admin_action == "create-admin":
            user = create_admin(store, passwords, args.email, args.name, read_password(stdin))
            print(f"Administrator {user.email} created.", file=out)
        elif args.admin_action == "invite":
            code, expires_at = make_invitation(store, args.days)
            until = time.strftime("%Y-%m-%d %H:%M %Z", time.localtime(expires_at))
            print(f"Invitation code: {code} (sign up at /signup?invitation={code} before "
                  f"{until})", file=out)
        elif args.admin_action == "reset-password":
            reset_password(store, passwords, args.email, read_password(stdin))
            print(f"Password of {args.email.strip()} set; its sessions are ended.", file=out)
    except AdminError as error:
        print(f"corvia-service admin: {error}", file=sys.stderr)
        return 1
    return 0
