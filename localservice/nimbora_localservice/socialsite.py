"""The web site's social-login pages, on the HTTPS listener, standing in for the services'
authorisation: the client opens "/client/login/<network>?client=ID" in the user's browser, the
user answers the page's form with the e-mail of an account on that network's allow-list, and the
client's poll of "/client/auth-complete?client=ID" then gets the account's e-mail and identifier
at the network, once.

The allow-list and the authorisations live in memory. An identifier is a password-equivalent
(the account's verifier is derived from it): it is never logged.
"""

import html
import json
import logging
import re
import urllib.parse
from collections import OrderedDict

from . import ids
from .httpserver import HttpError, response

log = logging.getLogger("nimbora.social")

NETWORKS = ("facebook", "twitter")
MAX_IDENTIFIER = 256
MAX_FORM_BODY = 4096
# Authorisations not yet fetched; past this the oldest is dropped.
MAX_PENDING = 1024

LOGIN_PREFIX = "/client/login/"
COMPLETE_PATH = "/client/auth-complete"

_BRACED_UUID = re.compile(r"\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                          r"[0-9a-fA-F]{12}\}")
_FORM_TYPE = "application/x-www-form-urlencoded"


def is_identifier(value) -> bool:
    """An identifier at a network: 1 to MAX_IDENTIFIER printable characters."""
    return (isinstance(value, str) and 0 < len(value) <= MAX_IDENTIFIER and value.isprintable())


class SocialLogins:
    def __init__(self):
        self._allowed: dict[tuple[str, str], tuple[str, str]] = {}  # (network, e-mail lowered)
        self._pending: OrderedDict[str, tuple[str, str]] = OrderedDict()  # client id: answer

    def allow(self, network: str, email: str, identifier: str) -> None:
        self._allowed[(network, email.lower())] = (email, identifier)

    def authorise(self, network: str, email: str, client: str) -> bool:
        entry = self._allowed.get((network, email.lower()))
        if entry is None:
            return False
        self._pending.pop(client, None)
        self._pending[client] = entry
        while len(self._pending) > MAX_PENDING:
            self._pending.popitem(last=False)
        return True

    def take(self, client: str) -> tuple[str, str] | None:
        """(e-mail, identifier) of an authorisation of client, once."""
        return self._pending.pop(client, None)

    def describe(self) -> dict:
        return {"allowed": [{"network": n, "email": e} for (n, _), (e, _) in self._allowed.items()],
                "pending": len(self._pending)}


def handles(path: str) -> bool:
    return path.startswith(LOGIN_PREFIX) or path == COMPLETE_PATH


def _single_fields(text: str, names: tuple[str, ...]) -> dict[str, str]:
    """The fields of a query or form that holds exactly `names`, each once; else 400."""
    try:
        pairs = urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=True,
                                       max_num_fields=len(names), errors="strict")
    except (ValueError, UnicodeDecodeError):
        raise HttpError(400, "malformed fields")
    fields = dict(pairs)
    if len(pairs) != len(names) or set(fields) != set(names):
        raise HttpError(400, "expected the fields " + ", ".join(names))
    return fields


def _client(request) -> str:
    client = _single_fields(request.query, ("client",))["client"]
    if _BRACED_UUID.fullmatch(client) is None:
        raise HttpError(400, "client must be a braced uuid")
    return client.lower()


def _page(title: str, body: str) -> bytes:
    return (f"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{html.escape(title)}"
            f"</title></head>\n<body>\n{body}\n</body></html>\n").encode("utf-8")


def _login_form(network: str, client: str) -> bytes:
    action = html.escape(LOGIN_PREFIX + network + "?" + urllib.parse.urlencode({"client": client}))
    return _page(f"Sign in with {network}",
                 f"<h1>Sign in with {network}</h1>\n"
                 f"<form method=\"post\" action=\"{action}\">\n"
                 "<label>E-mail <input type=\"email\" name=\"email\" required></label>\n"
                 "<button type=\"submit\">Authorise</button>\n</form>")


def route(socials: SocialLogins, request) -> bytes:
    if request.path == COMPLETE_PATH:
        if request.method != "GET":
            raise HttpError(405)
        answer = socials.take(_client(request))
        if answer is None:
            return response(200, b"", "application/json")
        email, identifier = answer
        # The poller's layout: exactly these two keys in this order, one blank after each ":"
        # and ",".
        body = ("{\"third_party_id\": " + json.dumps(identifier) + ", \"email\": " +
                json.dumps(email) + "}")
        log.info("social login handed over to a client for %s", email)
        return response(200, body.encode("ascii"), "application/json")
    network = request.path[len(LOGIN_PREFIX):]
    if network not in NETWORKS:
        raise HttpError(404)
    if request.method == "GET":
        return response(200, _login_form(network, _client(request)), "text/html; charset=utf-8")
    if request.method != "POST":
        raise HttpError(405)
    client = _client(request)
    content_type = request.headers.get("content-type", "").split(";", 1)[0].strip().lower()
    if content_type != _FORM_TYPE:
        raise HttpError(400, "the form must be sent as " + _FORM_TYPE)
    if len(request.body) > MAX_FORM_BODY:
        raise HttpError(413)
    try:
        form_text = request.body.decode("ascii")
    except UnicodeDecodeError:
        raise HttpError(400, "malformed fields")
    email = _single_fields(form_text, ("email",))["email"]
    if not ids.is_email(email) or not socials.authorise(network, email, client):
        log.info("refused a %s authorisation", network)
        return response(403, _page("Not authorised", "<p>This account may not sign in here.</p>"),
                        "text/html; charset=utf-8")
    log.info("%s authorised a client for %s", network, email)
    return response(200, _page("Authorised", "<p>Nimbora is authorised. You can close this page."
                               "</p>"), "text/html; charset=utf-8")
