"""An openai SDK client for the keyless relay that never sends ``Authorization``.

Copy this file into a host.  Usage::

    from openai_client import keyless_openai, keyless_async_openai

    client = keyless_openai(llm_config["api_base"])          # llm_config from resolve_free_model
    reply = client.chat.completions.create(model=llm_config["model"], messages=[...])
    for chunk in client.chat.completions.create(model=..., messages=[...], stream=True): ...

    aclient = keyless_async_openai(llm_config["api_base"])   # the same, with await / async for

Why a client of its own: the SDK insists on a credential.  An empty or
missing ``api_key`` is refused ("Missing credentials"), and a client-wide
``default_headers={"Authorization": omit}`` fails every call ("Could not
resolve authentication method"); only a per-call ``extra_headers`` can omit
the header.  So the client is given the module's placeholder
``FREE_KEYLESS_PLACEHOLDER`` as its ``api_key``, which the SDK turns into a
bearer token, and the SDK's own HTTP client (``openai.DefaultHttpxClient``,
with the SDK's timeouts and connection limits) is given a request hook that
removes that header, in any letter case, from every request before it is
sent: every call, every retry and every redirect.  The relay answers any
bearer token it does not know with 401, and a real key must never reach a
third party.

The same hook leaves out what the SDK sends about the caller: its telemetry
headers (``X-Stainless-Lang``, ``-Package-Version``, ``-OS``, ``-Arch``,
``-Runtime``, ``-Runtime-Version``, ``-Async``, ``-Retry-Count``,
``-Read-Timeout``), and ``OpenAI-Organization``/``OpenAI-Project``, which the
SDK reads from ``OPENAI_ORG_ID``/``OPENAI_PROJECT_ID``.  The SDK has no
setting that leaves the telemetry headers out for a whole client: the six
platform headers could be omitted through ``default_headers`` (typed ``str``
there), but the retry-count and read-timeout headers only per call; hence the
hook.  ``User-Agent`` (``OpenAI/Python <version>``) stays.

The attribution headers (``HTTP-Referer``, ``X-Title``) are the client's
default headers, and its ``base_url`` is the relay base that
``build_endpoint`` derives, so the SDK's ``<base_url>/chat/completions`` is
exactly ``build_endpoint``'s URL.
"""

from __future__ import annotations

from collections.abc import MutableMapping
from typing import Protocol

import openai

from routes import free_models as fm

__all__ = [
    "keyless_openai",
    "keyless_async_openai",
    "relay_base_url",
    "withheld",
    "drop_withheld_headers",
]

_CHAT_COMPLETIONS = "/chat/completions"
# The SDK marks a call made through with_raw_response or with_streaming_response
# (litellm makes every call so) with this header and reads it back from the sent
# request to decide what the call returns: it must stay.
_SDK_RAW_RESPONSE = "x-stainless-raw-response"


class _Request(Protocol):
    @property
    def headers(self) -> MutableMapping[str, str]: ...


def withheld(name: str) -> bool:
    """True for a header that must not reach the relay: a credential, the SDK's
    telemetry, the caller's organisation and project."""
    lower = name.lower()
    if lower == _SDK_RAW_RESPONSE:
        return False
    return lower in ("authorization", "openai-organization", "openai-project") or lower.startswith(
        "x-stainless-"
    )


def drop_withheld_headers(request: _Request) -> None:
    """The request hook: remove every withheld header from the request, in place."""
    for name in [name for name in request.headers if withheld(name)]:
        del request.headers[name]


async def _drop_withheld_headers_async(request: _Request) -> None:
    drop_withheld_headers(request)


def relay_base_url(api_base: str | None = None) -> tuple[str, dict[str, str]]:
    """The SDK's ``base_url`` for this relay base, and the attribution headers.

    ``<base_url>/chat/completions`` is ``build_endpoint(api_base, ...)``'s URL.
    """
    url, headers = fm.build_endpoint(api_base, None)
    if not url.endswith(_CHAT_COMPLETIONS):  # build_endpoint always ends it so
        raise ValueError(f"unexpected relay URL {url!r}")
    return url[: -len(_CHAT_COMPLETIONS)], dict(headers)


def keyless_openai(
    api_base: str | None = None, *, timeout: float = 60.0, max_retries: int = 2
) -> openai.OpenAI:
    """A synchronous client for the relay at ``api_base`` (None: the default relay)."""
    base_url, attribution = relay_base_url(api_base)
    return openai.OpenAI(
        api_key=fm.FREE_KEYLESS_PLACEHOLDER,  # the SDK wants one; the hook removes the header it makes
        base_url=base_url,
        default_headers=attribution,
        timeout=timeout,
        max_retries=max_retries,
        http_client=openai.DefaultHttpxClient(event_hooks={"request": [drop_withheld_headers]}),
    )


def keyless_async_openai(
    api_base: str | None = None, *, timeout: float = 60.0, max_retries: int = 2
) -> openai.AsyncOpenAI:
    """An asynchronous client for the relay at ``api_base`` (None: the default relay)."""
    base_url, attribution = relay_base_url(api_base)
    return openai.AsyncOpenAI(
        api_key=fm.FREE_KEYLESS_PLACEHOLDER,
        base_url=base_url,
        default_headers=attribution,
        timeout=timeout,
        max_retries=max_retries,
        http_client=openai.DefaultAsyncHttpxClient(
            event_hooks={"request": [_drop_withheld_headers_async]}
        ),
    )
