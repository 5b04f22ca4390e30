"""Accounts on the web: sign-up, sign-in, sign-out, password change, invitations, and the session
check that every signed-in route makes.

    accounts = Accounts(store, ["https://files.example.org"], signup="invite")
    app.add_routes(accounts.routes())
    user = await accounts.user_of(request)              # account_records.User, or None
    user = await accounts.require(request)              # the User, or 401
    user = await accounts.require(request, change=True) # also 403 unless Origin and CSRF are right

A request that changes state (any method but GET, HEAD and OPTIONS, or change=True) counts as
signed in only with an Origin among the account origins and the session's CSRF token in
X-CSRF-Token: require() refuses it with 403, user_of() gives None. Sign-up and sign-in, made
before there is a session, check the Origin alone (the cookie's SameSite=Lax does the rest).

Routes (errors are {"detail": text}; 503 with Retry-After while too many password hashes wait):

    GET  /signin, /signup           the account page (static/account.html), either form
    GET  /api/account/me            {email, name, admin, csrf_token}; 401
    GET  /api/account/signup        {invitation_required}
    POST /api/account/signup        {email, name, password, invitation?}: 201 as "me", with the
                                    cookie; 409 address taken, 403 invitation, 422 input
    POST /api/account/signin        {email, password}: 200 as "me", with the cookie; 401 wrong,
                                    429 with Retry-After while locked out
    POST /api/account/signout       {"ok": true}, the session ended and the cookie cleared
    POST /api/account/password      {current_password, new_password}: {"ok": true}, the user's
                                    other sessions ended; 403 wrong current password, 422, 429
    POST /api/account/invitations   {expires_in?} (seconds, 60 to 30 days; 7 days by default):
                                    201 {code, expires_at, signup_path}; 403 unless admin
"""

import functools
import json
import logging
import time
from dataclasses import dataclass

import yarl
from aiohttp import web

import account_records as records
import web_sessions
from host_pages import static_file
from login_limiter import LoginLimiter
from passwords import Busy, Passwords, password_problem
from registry import json_object

log = logging.getLogger("corvia.accounts")

SAFE_METHODS = frozenset({"GET", "HEAD", "OPTIONS"})
CSRF_HEADER = "X-CSRF-Token"
INVITATION_LIFETIME = 7 * 86400
SHORTEST_INVITATION = 60
LONGEST_INVITATION = 30 * 86400
PAGE_HEADERS = {
    # The forms take passwords: no other site may frame them, and the invitation in the
    # sign-up link goes to no one else in a Referer.
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; object-src 'none';"
                               " base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
    "Referrer-Policy": "no-referrer",
    "X-Content-Type-Options": "nosniff",
}

WRONG_ORIGIN = "This request must come from this service's own pages."
WRONG_CSRF = "The request's CSRF token is missing or wrong: reload the page and try again."
NOT_SIGNED_IN = "Sign in first."
EMAIL_TAKEN = "An account with this e-mail address exists: sign in instead."
INVITATION_NEEDED = "Signing up here needs an invitation code from the administrator."
INVITATION_REFUSED = "This invitation code is unknown, used or expired."


def refused(error_class, detail, retry_after=None):
    """An error answer of any status in the service's form, {"detail": text}, to raise."""
    headers = {"Retry-After": str(retry_after)} if retry_after is not None else None
    return error_class(text=json.dumps({"detail": detail}), content_type="application/json",
                       headers=headers)


def answered(handler):
    """Every failure of a handler becomes an answer in the service's form."""
    @functools.wraps(handler)
    async def guarded(self, request):
        try:
            return await handler(self, request)
        except web.HTTPException:
            raise
        except Busy:
            raise refused(web.HTTPServiceUnavailable, "The service is busy: try again shortly.",
                          retry_after=5) from None
        except Exception:
            log.exception("%s %s failed", request.method, request.path)
            raise refused(web.HTTPInternalServerError, "The service failed to answer.") from None
    return guarded


def origin_of(text):
    """The origin as browsers send it in Origin ("https://host[:port]"); ValueError when text
    is not one."""
    url = yarl.URL(text)
    if (url.scheme not in ("http", "https") or not url.raw_host or url.path not in ("", "/")
            or url.query_string or url.fragment or url.user is not None):
        raise ValueError(f"{text!r} is not an origin such as https://files.example.org")
    host = f"[{url.raw_host}]" if ":" in url.raw_host else url.raw_host
    port = "" if url.is_default_port() else f":{url.port}"
    return f"{url.scheme}://{host}{port}"


@dataclass(frozen=True)
class Session:
    user: records.User
    cookie: str


class Accounts:
    def __init__(self, store, origins, signup="open", passwords=None, limiter=None,
                 clock=time.time):
        """store: store.Store; origins: the account origins, all https (cookies then Secure) or
        all http; signup: "open" or "invite" (a code from an admin needed); passwords,
        limiter: a passwords.Passwords and login_limiter.LoginLimiter other than the default
        ones; clock: Unix time in seconds."""
        if signup not in ("open", "invite"):
            raise ValueError('signup must be "open" or "invite"')
        self.origins = frozenset(origin_of(origin) for origin in origins)
        schemes = {origin.partition(":")[0] for origin in self.origins}
        if len(schemes) != 1:
            raise ValueError("give the account origins, all https or all http")
        self.secure = schemes == {"https"}
        self.store = store
        self.signup = signup
        self.passwords = passwords or Passwords()
        self.limiter = limiter or LoginLimiter()
        self.clock = clock

    def routes(self):
        return [
            web.get("/signin", self.page),
            web.get("/signup", self.page),
            web.get("/api/account/me", self.me),
            web.get("/api/account/signup", self.signup_mode),
            web.post("/api/account/signup", self.sign_up),
            web.post("/api/account/signin", self.sign_in),
            web.post("/api/account/signout", self.sign_out),
            web.post("/api/account/password", self.change_password),
            web.post("/api/account/invitations", self.invite),
        ]

    # For other routes

    async def user_of(self, request):
        """The signed-in User, or None (also for a state-changing request without the right
        Origin and CSRF token)."""
        session = await self.session_of(request)
        if session is None or (request.method not in SAFE_METHODS
                               and self.change_refusal(request, session)):
            return None
        return session.user

    async def require(self, request, change=False):
        """The signed-in User; raises 401 when not signed in, 403 when the request changes
        state (change=True, or its method) without the right Origin and CSRF token."""
        return (await self.signed_in(request, change)).user

    # Handlers

    async def page(self, request):
        """The one page of both forms; its script shows the one of the path."""
        return static_file("account.html", PAGE_HEADERS)

    @answered
    async def me(self, request):
        return self.account_answer(await self.signed_in(request))

    @answered
    async def signup_mode(self, request):
        return web.json_response({"invitation_required": self.signup == "invite"})

    @answered
    async def sign_up(self, request):
        self.check_origin(request)
        body = await json_object(request)
        email, name, password = body.get("email"), body.get("name"), body.get("password")
        problem = (records.email_problem(email) or records.name_problem(name)
                   or password_problem(password))
        if problem:
            raise refused(web.HTTPUnprocessableEntity, problem)
        invitation = await self.open_invitation(body.get("invitation"))
        if await self.store.read(records.find_user, email):
            raise refused(web.HTTPConflict, EMAIL_TAKEN)
        password_hash = await self.passwords.hash(password)
        try:
            user = await self.store.write(records.sign_up, email, name, password_hash,
                                          self.now(), invitation)
        except records.EmailTaken:
            raise refused(web.HTTPConflict, EMAIL_TAKEN) from None
        except records.InvitationRefused:
            raise refused(web.HTTPForbidden, INVITATION_REFUSED) from None
        log.info("new account %s", user.email)
        return await self.open_session(user, status=201)

    @answered
    async def sign_in(self, request):
        self.check_origin(request)
        body = await json_object(request)
        email, password = body.get("email"), body.get("password")
        if not isinstance(password, str):
            raise refused(web.HTTPUnprocessableEntity, "Enter the password.")
        problem = records.email_problem(email)
        if problem:
            raise refused(web.HTTPUnprocessableEntity, problem)
        found = await self.store.read(records.find_user, email)
        verdict = await self.checked_password(request, email, found, password)
        if not verdict.ok:
            raise refused(web.HTTPUnauthorized, "Wrong e-mail address or password.")
        user, old_hash = found
        if verdict.new_hash:
            await self.store.write(records.replace_password_hash, user.id, old_hash,
                                   verdict.new_hash)
        return await self.open_session(user)

    @answered
    async def sign_out(self, request):
        session = await self.signed_in(request, change=True)
        await self.store.write(records.end_session, web_sessions.digest(session.cookie))
        response = web.json_response({"ok": True})
        self.set_cookie(response, "", 0)
        return response

    @answered
    async def change_password(self, request):
        session = await self.signed_in(request, change=True)
        body = await json_object(request)
        current, new = body.get("current_password"), body.get("new_password")
        if not isinstance(current, str):
            raise refused(web.HTTPUnprocessableEntity, "Enter the current password.")
        problem = password_problem(new)
        if problem:
            raise refused(web.HTTPUnprocessableEntity, problem)
        found = await self.store.read(records.find_user, session.user.email)
        verdict = await self.checked_password(request, session.user.email, found, current)
        if not verdict.ok:
            raise refused(web.HTTPForbidden, "The current password is wrong.")
        password_hash = await self.passwords.hash(new)
        # Whoever else holds a session of this account (a stolen cookie, a shared computer)
        # is signed out; this browser stays in.
        await self.store.write(records.set_password, session.user.id, password_hash,
                               web_sessions.digest(session.cookie))
        log.info("password changed for %s", session.user.email)
        return web.json_response({"ok": True})

    @answered
    async def invite(self, request):
        session = await self.signed_in(request, change=True)
        if not session.user.admin:
            raise refused(web.HTTPForbidden, "Only an administrator can invite people.")
        body = await json_object(request)
        lifetime = body.get("expires_in", INVITATION_LIFETIME)
        if (isinstance(lifetime, bool) or not isinstance(lifetime, int)
                or not SHORTEST_INVITATION <= lifetime <= LONGEST_INVITATION):
            raise refused(web.HTTPUnprocessableEntity,
                          "expires_in must be a whole number of seconds from 60 to 30 days.")
        try:
            code, expires_at = await self.store.write(records.new_invitation, session.user.id,
                                                      self.now(), lifetime)
        except records.InvitationRefused:
            raise refused(web.HTTPConflict, "Too many invitations are open: wait until some "
                                            "are used or expire.") from None
        return web.json_response({"code": code, "expires_at": expires_at,
                                  "signup_path": f"/signup?invitation={code}"}, status=201,
                                 headers={"Cache-Control": "no-store"})

    # Sessions

    async def session_of(self, request):
        """The request's live Session, or None; looked up once per request."""
        if "corvia.session" not in request:
            request["corvia.session"] = await self.lookup(request.cookies.get(web_sessions.COOKIE))
        return request["corvia.session"]

    async def lookup(self, cookie):
        token_hash = web_sessions.digest(cookie)
        if token_hash is None:
            return None
        now = self.now()
        found = await self.store.read(records.find_session, token_hash, now)
        if found is None:
            return None
        user, created_at, expires_at = found
        if web_sessions.needs_slide(created_at, expires_at, now):
            await self.store.write(records.extend_session, token_hash,
                                   web_sessions.expiry(created_at, now))
        return Session(user, cookie)

    async def signed_in(self, request, change=False):
        session = await self.session_of(request)
        if session is None:
            raise refused(web.HTTPUnauthorized, NOT_SIGNED_IN)
        if change or request.method not in SAFE_METHODS:
            problem = self.change_refusal(request, session)
            if problem:
                raise refused(web.HTTPForbidden, problem)
        return session

    def change_refusal(self, request, session):
        if request.headers.get("Origin") not in self.origins:
            return WRONG_ORIGIN
        if not web_sessions.csrf_matches(session.cookie, request.headers.get(CSRF_HEADER)):
            return WRONG_CSRF
        return None

    def check_origin(self, request):
        if request.headers.get("Origin") not in self.origins:
            raise refused(web.HTTPForbidden, WRONG_ORIGIN)

    async def open_session(self, user, status=200):
        cookie = web_sessions.new_token()
        now = self.now()
        expires_at = web_sessions.expiry(now, now)
        await self.store.write(records.open_session, user.id, web_sessions.digest(cookie), now,
                               expires_at)
        response = self.account_answer(Session(user, cookie), status)
        # The browser keeps the cookie for the session's longest life; the database says
        # whether it is still good.
        self.set_cookie(response, cookie, web_sessions.MAX_LIFETIME)
        return response

    def set_cookie(self, response, value, max_age):
        response.set_cookie(web_sessions.COOKIE, value, max_age=max_age, path="/",
                            httponly=True, samesite="Lax", secure=self.secure)

    @staticmethod
    def account_answer(session, status=200):
        user = session.user
        return web.json_response({"email": user.email, "name": user.name, "admin": user.admin,
                                  "csrf_token": web_sessions.csrf_token(session.cookie)},
                                 status=status, headers={"Cache-Control": "no-store"})

    # Passwords and invitations

    async def checked_password(self, request, email, found, password):
        """passwords.verify() under the login limits: 429 while the account or the client is
        locked out, without looking at the password."""
        account = records.email_key(email)
        wait = self.limiter.attempt(request, account)
        if wait:
            log.warning("password attempt for %s from %s refused for %d s", account,
                        self.limiter.client_key(request), wait)
            raise refused(web.HTTPTooManyRequests,
                          f"Too many wrong passwords: try again in {wait} seconds.", wait)
        verdict = await self.passwords.verify(found[1] if found else None, password)
        if verdict.ok:
            self.limiter.succeeded(request, account)
        else:
            log.warning("wrong password for %s from %s", account,
                        self.limiter.client_key(request))
        return verdict

    async def open_invitation(self, code):
        """The digest of the sign-up's invitation: None when signing up is open, 403 when the
        code is missing or not open."""
        if self.signup == "open":
            return None
        code_hash = records.invitation_digest(code)
        if code_hash is None:
            raise refused(web.HTTPForbidden, INVITATION_NEEDED)
        if not await self.store.read(records.invitation_open, code_hash, self.now()):
            raise refused(web.HTTPForbidden, INVITATION_REFUSED)
        return code_hash

    def now(self):
        return int(self.clock())
