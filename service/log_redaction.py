"""Keeps secrets out of the logs: device secrets, tokens, passwords, cookies, invitation and link
codes, wherever a log line quotes a query string, a JSON body, a dict or a header.

    logging.basicConfig(...)
    log_redaction.install()        # on the root logger's handlers, which every logger reaches

A filter on a handler sees the records of every logger that propagates to it; a filter on a
logger would see only that logger's own.
"""

import logging
import re

# Names whose values are secret, as query parameters, JSON keys or header names.
SECRET_NAME = (r"(?:[\w-]*[_-](?:password|secret|token)|password|passwd|secret|token|code"
               r"|link_code|invitation|invitation_code|credential|cookie|set-cookie"
               r"|authorization|corvia_session)")
NAME_START = r"(?<![\w-])"
RULES = [
    # "password": "…", 'token': '…', "code": 1234
    (re.compile(rf"""(["'])({SECRET_NAME})\1(\s*:\s*)"""
                r"""("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^,}\]\s]+)""", re.IGNORECASE),
     r'\1\2\1\3"***"'),
    # Cookie: …, Authorization: Bearer … up to the end of the line
    (re.compile(rf"{NAME_START}(cookie|set-cookie|authorization|x-csrf-token)(:[ \t]*)"
                r"[^\r\n]+", re.IGNORECASE),
     r"\1\2***"),
    # device_secret=…, ?invitation=…, corvia_session=… (queries, forms, cookie strings)
    (re.compile(rf"{NAME_START}({SECRET_NAME})=[^&\s;,'\"]*", re.IGNORECASE),
     r"\1=***"),
    (re.compile(r"\bBearer\s+[^\s,;'\"]+"), "Bearer ***"),
    # Shared links: the token in the path is the link's whole secret.
    (re.compile(r"/s/[^/\s?#'\"]+"), "/s/***"),
]


def redact(text):
    """The text with every secret value it quotes replaced by ***."""
    for pattern, replacement in RULES:
        text = pattern.sub(replacement, text)
    return text


class SecretFilter(logging.Filter):
    """Rewrites each record's message, traceback and stack with their secrets masked."""

    def filter(self, record):
        try:
            message = record.getMessage()
        except Exception:
            # The handler reports a message that does not format; it must not quote secrets.
            message = f"{record.msg!r} {record.args!r}"
        record.msg = redact(message)
        record.args = None
        if record.exc_info and not record.exc_text:
            record.exc_text = logging.Formatter().formatException(record.exc_info)
        if record.exc_text:
            record.exc_text = redact(record.exc_text)
        if record.stack_info:
            record.stack_info = redact(record.stack_info)
        return True


def install(logger=None):
    """Adds the filter to every handler of the logger (the root logger unless given); call it
    once the handlers are set up. Returns the filter."""
    secret_filter = SecretFilter()
    for handler in (logger or logging.getLogger()).handlers:
        handler.addFilter(secret_filter)
    return secret_filter
