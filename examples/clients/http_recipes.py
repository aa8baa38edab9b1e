"""Plain HTTP clients against the keyless relay: httpx (sync and async) and requests.

Copy the parts a host needs.  Every call sends ``build_endpoint``'s URL and
headers: the attribution headers, and no ``Authorization``.  The one trap is
a credential that the HTTP client adds by itself after the headers are
built: ``requests`` takes one from ``~/.netrc`` (or ``$NETRC``) for the
relay's host when the call has no ``auth``, and a shared session or client
may carry an ``Authorization`` header for another service.  So every call
here passes ``auth=`` an authentication step that removes the header (in any
letter case) from the finished request: that also keeps ``requests`` from
reading ``.netrc``.

Usage::

    payload = chat_payload(llm_config, messages)            # llm_config from resolve_free_model
    text = httpx_complete(client, llm_config["api_base"], payload)
    for delta in httpx_stream(client, llm_config["api_base"], payload): ...
    text = requests_complete(session, llm_config["api_base"], payload)
"""

from __future__ import annotations

import json
from collections.abc import AsyncIterator, Generator, Iterable, Iterator
from typing import Any

import httpx
import requests

from routes import free_models as fm

__all__ = [
    "chat_payload",
    "relay_endpoint",
    "NoCredential",
    "NoCredentialRequests",
    "httpx_complete",
    "httpx_stream",
    "httpx_acomplete",
    "httpx_astream",
    "requests_complete",
    "requests_stream",
]


def relay_endpoint(api_base: str | None) -> tuple[str, dict[str, str]]:
    """The chat-completions URL and headers for a JSON body (never ``Authorization``)."""
    url, headers = fm.build_endpoint(api_base, {"Content-Type": "application/json"})
    return url, dict(headers)


def chat_payload(
    llm_config: dict[str, Any], messages: list[dict[str, str]], *, stream: bool = False
) -> dict[str, Any]:
    """The request body for a resolved free model, its parameters filled."""
    llm_config = fm.apply_optimal_params(dict(llm_config))
    system_prompt = llm_config.get("system_prompt")
    head = [{"role": "system", "content": system_prompt}] if system_prompt else []
    return {
        "model": llm_config["model"],
        "messages": head + list(messages),
        "temperature": llm_config["temperature"],
        "top_p": llm_config.get("_free_top_p", llm_config["top_p"]),
        "max_tokens": llm_config["max_tokens"],
        "stream": stream,
    }


def _without_credentials(headers: Any) -> None:
    for name in [name for name in headers if name.lower() == "authorization"]:
        del headers[name]


class NoCredential(httpx.Auth):
    """httpx authentication that removes any ``Authorization`` header."""

    def auth_flow(self, request: httpx.Request) -> Generator[httpx.Request, httpx.Response, None]:
        _without_credentials(request.headers)
        yield request


class NoCredentialRequests(requests.auth.AuthBase):
    """requests authentication that removes any ``Authorization`` header (and
    so keeps requests from taking one from ``.netrc``)."""

    def __call__(self, request: requests.PreparedRequest) -> requests.PreparedRequest:
        _without_credentials(request.headers)
        return request


def _content(body: dict[str, Any]) -> str:
    return str(body["choices"][0]["message"]["content"])


def _event_texts(line: str) -> list[str] | None:
    """The text deltas of one line of a chat-completions event stream; None at ``[DONE]``."""
    if not line.startswith("data:"):
        return []
    data = line[len("data:") :].strip()
    if data == "[DONE]":
        return None
    texts = [
        (choice.get("delta") or {}).get("content")
        for choice in json.loads(data).get("choices") or []
    ]
    return [text for text in texts if text]


def _deltas(lines: Iterable[str]) -> Iterator[str]:
    for line in lines:
        texts = _event_texts(line)
        if texts is None:
            return
        yield from texts


# -- httpx -----------------------------------------------------------------------


def httpx_complete(client: httpx.Client, api_base: str | None, payload: dict[str, Any]) -> str:
    url, headers = relay_endpoint(api_base)
    response = client.post(
        url, json={**payload, "stream": False}, headers=headers, auth=NoCredential()
    )
    response.raise_for_status()
    return _content(response.json())


def httpx_stream(
    client: httpx.Client, api_base: str | None, payload: dict[str, Any]
) -> Iterator[str]:
    url, headers = relay_endpoint(api_base)
    with client.stream(
        "POST", url, json={**payload, "stream": True}, headers=headers, auth=NoCredential()
    ) as response:
        response.raise_for_status()
        yield from _deltas(response.iter_lines())


async def httpx_acomplete(
    client: httpx.AsyncClient, api_base: str | None, payload: dict[str, Any]
) -> str:
    url, headers = relay_endpoint(api_base)
    response = await client.post(
        url, json={**payload, "stream": False}, headers=headers, auth=NoCredential()
    )
    response.raise_for_status()
    return _content(response.json())


async def httpx_astream(
    client: httpx.AsyncClient, api_base: str | None, payload: dict[str, Any]
) -> AsyncIterator[str]:
    url, headers = relay_endpoint(api_base)
    async with client.stream(
        "POST", url, json={**payload, "stream": True}, headers=headers, auth=NoCredential()
    ) as response:
        response.raise_for_status()
        async for line in response.aiter_lines():
            texts = _event_texts(line)
            if texts is None:
                return
            for text in texts:
                yield text


# -- requests --------------------------------------------------------------------


def requests_complete(
    session: requests.Session,
    api_base: str | None,
    payload: dict[str, Any],
    *,
    timeout: float = 60.0,
) -> str:
    url, headers = relay_endpoint(api_base)
    response = session.post(
        url,
        json={**payload, "stream": False},
        headers=headers,
        auth=NoCredentialRequests(),
        timeout=timeout,
    )
    response.raise_for_status()
    return _content(response.json())


def requests_stream(
    session: requests.Session,
    api_base: str | None,
    payload: dict[str, Any],
    *,
    timeout: float = 60.0,
) -> Iterator[str]:
    url, headers = relay_endpoint(api_base)
    with session.post(
        url,
        json={**payload, "stream": True},
        headers=headers,
        auth=NoCredentialRequests(),
        stream=True,
        timeout=timeout,
    ) as response:
        response.raise_for_status()
        yield from _deltas(response.iter_lines(decode_unicode=True))
