"""Settings of corvia-service: a TOML file (--config) with command-line flags over it.

Every setting has one name: `key` in the file, `--key` (dashes) on the command line. Test hooks
are a flag only, so that no configuration file (a packaged unit's) can turn them on.
"""

import argparse
import dataclasses
import pathlib
import re
import tomllib
from dataclasses import dataclass
from urllib.parse import urlsplit

# The secret the tests' coturn is started with; only ever a default under --test-hooks.
TEST_TURN_SECRET = "corvia-dev-turn-secret"
SIGNUP_MODES = ("open", "invite")
WILDCARD_HOSTS = {"", "0.0.0.0", "::"}


class ConfigError(ValueError):
    """A setting that keeps the service from starting; the text says which and why."""


@dataclass(frozen=True)
class Settings:
    host: str = "127.0.0.1"
    port: int = 8000
    port_file: pathlib.Path | None = None
    public_origin: str | None = None  # derived from the listening address when not set
    # The origin of the computers' own pages, which must never run with the account's power.
    content_port: int | None = None  # the port after `port` when not set (free when port is 0)
    content_origin: str | None = None  # derived from the content listener when not set
    data_dir: pathlib.Path | None = None
    turn_secret: str | None = None
    turn_secret_file: pathlib.Path | None = None
    turn_hosts: tuple[str, ...] = ()  # host or host:port; the public origin's host when empty
    tls_cert: pathlib.Path | None = None
    tls_key: pathlib.Path | None = None
    latest: str = "1.2.0"
    signup: str = "invite"
    test_hooks: bool = False

    @property
    def scheme(self):
        return "https" if self.tls_cert else "http"


# --- one check per kind of value; each takes what TOML or argparse gives ---------------------

def text(value):
    if not isinstance(value, str) or not value.strip():
        raise ValueError("must be a non-empty string")
    return value


def port(value):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 65535:
        raise ValueError("must be a whole number from 0 to 65535 (0 picks a free port)")
    return value


def path(value):
    return pathlib.Path(text(value))


def origin(value):
    parts = urlsplit(text(value))
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError("must be an http:// or https:// URL such as https://files.example.org")
    if parts.path not in ("", "/") or parts.query or parts.fragment or parts.username:
        raise ValueError("must be an origin alone: scheme, host and port, no path")
    try:
        parts.port
    except ValueError:
        raise ValueError("has a bad port") from None
    return f"{parts.scheme}://{parts.netloc.lower()}"


def host_and_port(value):
    if not re.fullmatch(r"[A-Za-z0-9.-]+(:\d{1,5})?|\[[0-9A-Fa-f:.]+\](:\d{1,5})?", text(value)):
        raise ValueError("must be a host name or address, optionally with :port")
    return value


def version(value):
    if not re.fullmatch(r"\d+(\.\d+){1,3}", text(value)):
        raise ValueError("must be a version such as 1.2.0")
    return value


def signup(value):
    if value not in SIGNUP_MODES:
        raise ValueError(f"must be one of {', '.join(SIGNUP_MODES)}")
    return value


@dataclass(frozen=True)
class Option:
    key: str
    check: object  # value -> value, ValueError with the reason
    help: str
    flag: str | None = None  # when not --key
    metavar: str | None = None
    number: bool = False  # the flag's text is a whole number
    many: bool = False  # a list in the file; the flag repeats

    @property
    def option(self):
        return self.flag or "--" + self.key.replace("_", "-")


OPTIONS = (
    Option("host", text, "address to listen on"),
    Option("port", port, "port to listen on; 0 picks a free one", number=True),
    Option("port_file", path, "file that receives the bound port (written whole)"),
    Option("public_origin", origin, "the URL users type, e.g. https://files.example.org"),
    Option("content_port", port, "port of the computers' pages; the next port by default", number=True),
    Option("content_origin", origin, "the URL the computers' pages are served from, e.g. "
           "https://content.files.example.org; never the public origin"),
    Option("data_dir", path, "directory of the service's state (created 0700)"),
    Option("turn_secret", text, "secret shared with coturn (its static-auth-secret)"),
    Option("turn_secret_file", path, "file holding that secret (kept off the command line)"),
    Option("turn_hosts", host_and_port, "a TURN server (repeatable)", flag="--turn-host",
           metavar="HOST[:PORT]", many=True),
    Option("tls_cert", path, "TLS certificate chain (PEM); with --tls-key, serves HTTPS"),
    Option("tls_key", path, "TLS private key (PEM)"),
    Option("latest", version, "newest launcher version to announce"),
    Option("signup", signup, "who may create an account: open or invite"),
)
PATH_KEYS = {o.key for o in OPTIONS if o.check is path}


def parser():
    made = argparse.ArgumentParser(prog="corvia-service", description="The Corvia service.")
    made.add_argument("--config", type=pathlib.Path, help="TOML file of settings; flags override it")
    for option in OPTIONS:
        made.add_argument(option.option, dest=option.key, help=option.help, metavar=option.metavar,
                          type=int if option.number else str,
                          action="append" if option.many else "store")
    made.add_argument("--test-hooks", action="store_true",
                      help="load the test hooks (/__test__/...); never on a reachable service")
    return made


def read_file(config):
    """The file's settings as given, relative paths taken from the file's own folder."""
    try:
        with open(config, "rb") as stream:
            table = tomllib.load(stream)
    except OSError as error:
        raise ConfigError(f"cannot read {config}: {error.strerror}") from None
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{config}: {error}") from None
    unknown = sorted(set(table) - {o.key for o in OPTIONS})
    if unknown:
        raise ConfigError(f"{config}: unknown setting {', '.join(unknown)} "
                          f"(known: {', '.join(o.key for o in OPTIONS)})")
    for key in PATH_KEYS & set(table):
        if isinstance(table[key], str) and table[key]:
            table[key] = str(config.parent / table[key])
    return table


def checked(option, value, where):
    try:
        if option.many:
            if not isinstance(value, list):
                raise ValueError("must be a list")
            return tuple(option.check(item) for item in value)
        return option.check(value)
    except ValueError as error:
        raise ConfigError(f"{where} {error} (got {value!r})") from None


def layer(values, where):
    """The checked settings among `values` (a file's table, or the flags given)."""
    options = {o.key: o for o in OPTIONS}
    return {key: checked(options[key], value, where(options[key]))
            for key, value in values.items() if value is not None}


def merge(from_file, from_flags):
    # The two ways of giving the TURN secret are one setting: a flag of either kind wins over
    # both of the file's.
    if {"turn_secret", "turn_secret_file"} & set(from_flags):
        from_file = {k: v for k, v in from_file.items() if k not in ("turn_secret", "turn_secret_file")}
    return {**from_file, **from_flags}


def turn_secret(values, test_hooks):
    if "turn_secret" in values and "turn_secret_file" in values:
        raise ConfigError("give turn_secret or turn_secret_file, not both")
    if "turn_secret_file" in values:
        try:
            secret = values["turn_secret_file"].read_text().strip()
        except (OSError, UnicodeDecodeError) as error:
            raise ConfigError(f"cannot read the TURN secret file {values['turn_secret_file']}: {error}") from None
        if not secret:
            raise ConfigError(f"the TURN secret file {values['turn_secret_file']} is empty")
        return secret
    if "turn_secret" in values:
        return values["turn_secret"]
    if test_hooks:
        return TEST_TURN_SECRET
    raise ConfigError("a TURN secret is required: turn_secret_file (or turn_secret) in the "
                      "config file, or --turn-secret-file")


def load(argv):
    """Settings from the command line `argv` and the file it names; ConfigError when they
    cannot start a service. Bad flags exit with status 2, as argparse does."""
    args = vars(parser().parse_args(argv))
    config, test_hooks = args.pop("config"), args.pop("test_hooks")
    from_file = layer(read_file(config), lambda o: f"{config}: {o.key}") if config else {}
    values = merge(from_file, layer(args, lambda o: o.option))
    values["turn_secret"] = turn_secret(values, test_hooks)
    if "data_dir" not in values:
        raise ConfigError("a data directory is required: data_dir in the config file, or --data-dir")
    if ("tls_cert" in values) != ("tls_key" in values):
        raise ConfigError("give both tls_cert and tls_key, or neither")
    return Settings(**values, test_hooks=test_hooks)


def admin_parser(add_actions):
    """The parser of "corvia-service admin ACTION": where the data is, and the actions that
    add_actions(subparsers) puts in."""
    where = argparse.ArgumentParser(add_help=False)
    where.add_argument("--config", type=pathlib.Path, help="the service's TOML file, for its data_dir")
    where.add_argument("--data-dir", type=pathlib.Path, help="the service's data directory")
    made = argparse.ArgumentParser(prog="corvia-service", description="The Corvia service's accounts.")
    add_actions(made.add_subparsers(dest="command", required=True, metavar="COMMAND"), parents=[where])
    return made


def admin_data_dir(args):
    """The data directory an admin command works on: --data-dir, else the config file's."""
    if args.data_dir:
        return args.data_dir
    if args.config:
        found = layer(read_file(args.config), lambda o: f"{args.config}: {o.key}").get("data_dir")
        if found:
            return found
    raise ConfigError("name the service's data directory: --data-dir, or --config with data_dir in it")


def url_host(host):
    return f"[{host}]" if ":" in host else host


def content_port(settings):
    """The port the content listener binds."""
    if settings.content_port is not None:
        return settings.content_port
    return settings.port + 1 if settings.port else 0


def resolved(settings, bound_port, bound_content_port):
    """The settings with what depends on the bound listeners filled in: the public and content
    origins, by default the listeners' own URLs, and the TURN hosts, by default the public
    origin's host."""
    host = url_host("localhost" if settings.host in WILDCARD_HOSTS else settings.host)
    public = settings.public_origin or f"{settings.scheme}://{host}:{bound_port}"
    content = settings.content_origin or f"{settings.scheme}://{host}:{bound_content_port}"
    if content == public:
        raise ConfigError("content_origin must differ from public_origin: the computers' pages "
                          "must not run with the account's power")
    turn_hosts = settings.turn_hosts or (url_host(urlsplit(public).hostname),)
    return dataclasses.replace(settings, public_origin=public, content_origin=content,
                               turn_hosts=turn_hosts)
