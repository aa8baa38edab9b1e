"""The client adapters of examples/clients against the relay stand-in, which
answers 401 to any ``Authorization`` header as the relay does.

Every adapter, plain and streamed, sync and async, must get the reply with
one request that carries the attribution headers and no ``Authorization``,
nor the openai SDK's telemetry, also when the environment holds credentials
that the clients would pick up by themselves (``OPENAI_*`` variables, a
``.netrc`` entry for the relay's host, a shared client or session that
carries another service's bearer token).
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from client_helpers import require

from routes import free_models as fm

MODEL_INDEX = fm.FREE_MODEL_BASE + 1
MESSAGES = [{"role": "user", "content": "Say hello to the relay"}]
# The one header of the SDK's own that stays: it reads it back from the sent
# request to know what a raw-response call returns (litellm's calls all are).
SDK_CONTROL_HEADER = "x-stainless-raw-response"


@pytest.fixture(
    params=["clean", "credentials"], ids=["clean-environment", "credentials-in-environment"]
)
def environment(
    request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> str:
    """A clean environment, or one full of credentials that the clients would send."""
    for name in (
        "OPENAI_API_KEY",
        "OPENAI_ADMIN_KEY",
        "OPENAI_ORG_ID",
        "OPENAI_PROJECT_ID",
        "OPENAI_CUSTOM_HEADERS",
        "OPENAI_BASE_URL",
        "NETRC",
    ):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))  # no ~/.netrc of the machine's
    if request.param == "credentials":
        netrc = tmp_path / "netrc"
        netrc.write_text("machine 127.0.0.1 login someone password netrc-secret\n")
        netrc.chmod(0o600)
        monkeypatch.setenv("NETRC", str(netrc))
        monkeypatch.setenv("OPENAI_API_KEY", "sk-from-the-environment")
        monkeypatch.setenv("OPENAI_ORG_ID", "org-from-the-environment")
        monkeypatch.setenv("OPENAI_PROJECT_ID", "proj-from-the-environment")
        monkeypatch.setenv("OPENAI_CUSTOM_HEADERS", "Authorization: Bearer sk-custom-header")
    return str(request.param)


def other_service_headers(environment: str) -> dict[str, str]:
    """The default headers of a client or session the host shares with another service."""
    return {"Authorization": "Bearer other-service-token"} if environment == "credentials" else {}


# -- one chat call per adapter: (relay base, model id, environment) -> reply text --


def openai_plain(base: str, model: str, environment: str) -> str:
    with require("openai_client").keyless_openai(base) as client:
        reply = client.chat.completions.create(model=model, messages=MESSAGES)
        return str(reply.choices[0].message.content)


def openai_stream(base: str, model: str, environment: str) -> str:
    with require("openai_client").keyless_openai(base) as client:
        chunks = client.chat.completions.create(model=model, messages=MESSAGES, stream=True)
        return "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)


def openai_raw_response(base: str, model: str, environment: str) -> str:
    with require("openai_client").keyless_openai(base) as client:
        raw = client.chat.completions.with_raw_response.create(model=model, messages=MESSAGES)
        assert raw.status_code == 200
        return str(raw.parse().choices[0].message.content)


def openai_derived_client_and_per_call_credential(base: str, model: str, environment: str) -> str:
    """A client derived with with_options shares the hook, and a credential a
    careless call passes in extra_headers is removed too."""
    with require("openai_client").keyless_openai(base) as client:
        derived = client.with_options(timeout=5.0, max_retries=0)
        reply = derived.chat.completions.create(
            model=model, messages=MESSAGES, extra_headers={"authorization": "Bearer sk-per-call"}
        )
        return str(reply.choices[0].message.content)


def openai_async_plain(base: str, model: str, environment: str) -> str:
    async def call() -> str:
        async with require("openai_client").keyless_async_openai(base) as client:
            reply = await client.chat.completions.create(model=model, messages=MESSAGES)
            return str(reply.choices[0].message.content)

    return asyncio.run(call())


def openai_async_stream(base: str, model: str, environment: str) -> str:
    async def call() -> str:
        async with require("openai_client").keyless_async_openai(base) as client:
            chunks = await client.chat.completions.create(
                model=model, messages=MESSAGES, stream=True
            )
            return "".join([c.choices[0].delta.content or "" async for c in chunks if c.choices])

    return asyncio.run(call())


def litellm_plain(base: str, model: str, environment: str) -> str:
    relay = require("litellm_client").KeylessLiteLLM(base)
    try:
        return str(relay.completion(model, MESSAGES).choices[0].message.content)
    finally:
        relay.close()


def litellm_stream(base: str, model: str, environment: str) -> str:
    relay = require("litellm_client").KeylessLiteLLM(base)
    try:
        return "".join(
            c.choices[0].delta.content or "" for c in relay.completion(model, MESSAGES, stream=True)
        )
    finally:
        relay.close()


def litellm_async_plain(base: str, model: str, environment: str) -> str:
    async def call() -> str:
        relay = require("litellm_client").KeylessLiteLLM(base)
        try:
            return str((await relay.acompletion(model, MESSAGES)).choices[0].message.content)
        finally:
            await relay.aclose()

    return asyncio.run(call())


def litellm_async_stream(base: str, model: str, environment: str) -> str:
    async def call() -> str:
        relay = require("litellm_client").KeylessLiteLLM(base)
        try:
            chunks = await relay.acompletion(model, MESSAGES, stream=True)
            return "".join([c.choices[0].delta.content or "" async for c in chunks])
        finally:
            await relay.aclose()

    return asyncio.run(call())


def with_provider(base: str, call: Callable[[], str]) -> str:
    """Run a call with the relay provider registered in litellm, then unregister it."""
    litellm = require("litellm")
    saved = list(litellm.custom_provider_map)
    try:
        require("litellm_client").FreeRelayProvider.register(base)
        return call()
    finally:
        litellm.custom_provider_map = saved


def litellm_provider_plain(base: str, model: str, environment: str) -> str:
    litellm = require("litellm")
    return with_provider(
        base,
        lambda: str(
            litellm.completion(model="free-relay/" + model, messages=MESSAGES)
            .choices[0]
            .message.content
        ),
    )


def litellm_provider_stream(base: str, model: str, environment: str) -> str:
    litellm = require("litellm")
    return with_provider(
        base,
        lambda: "".join(
            c.choices[0].delta.content or ""
            for c in litellm.completion(model="free-relay/" + model, messages=MESSAGES, stream=True)
        ),
    )


def litellm_provider_async_plain(base: str, model: str, environment: str) -> str:
    litellm = require("litellm")

    async def call() -> str:
        reply = await litellm.acompletion(model="free-relay/" + model, messages=MESSAGES)
        return str(reply.choices[0].message.content)

    return with_provider(base, lambda: asyncio.run(call()))


def litellm_provider_async_stream(base: str, model: str, environment: str) -> str:
    litellm = require("litellm")

    async def call() -> str:
        chunks = await litellm.acompletion(
            model="free-relay/" + model, messages=MESSAGES, stream=True
        )
        return "".join([c.choices[0].delta.content or "" async for c in chunks])

    return with_provider(base, lambda: asyncio.run(call()))


def _payload(model: str) -> dict[str, Any]:
    recipes = require("http_recipes")
    llm_config = fm.resolve_free_model(MODEL_INDEX)
    assert llm_config is not None and llm_config["model"] == model
    payload: dict[str, Any] = recipes.chat_payload(llm_config, MESSAGES)
    return payload


def httpx_plain(base: str, model: str, environment: str) -> str:
    httpx = require("httpx")
    with httpx.Client(headers=other_service_headers(environment), timeout=10) as client:
        return str(require("http_recipes").httpx_complete(client, base, _payload(model)))


def httpx_stream(base: str, model: str, environment: str) -> str:
    httpx = require("httpx")
    with httpx.Client(headers=other_service_headers(environment), timeout=10) as client:
        return "".join(require("http_recipes").httpx_stream(client, base, _payload(model)))


def httpx_async_plain(base: str, model: str, environment: str) -> str:
    httpx = require("httpx")

    async def call() -> str:
        async with httpx.AsyncClient(
            headers=other_service_headers(environment), timeout=10
        ) as client:
            return str(await require("http_recipes").httpx_acomplete(client, base, _payload(model)))

    return asyncio.run(call())


def httpx_async_stream(base: str, model: str, environment: str) -> str:
    httpx = require("httpx")

    async def call() -> str:
        async with httpx.AsyncClient(
            headers=other_service_headers(environment), timeout=10
        ) as client:
            stream = require("http_recipes").httpx_astream(client, base, _payload(model))
            return "".join([text async for text in stream])

    return asyncio.run(call())


def requests_plain(base: str, model: str, environment: str) -> str:
    requests = require("requests")
    with requests.Session() as session:
        session.headers.update(other_service_headers(environment))
        return str(
            require("http_recipes").requests_complete(session, base, _payload(model), timeout=10)
        )


def requests_stream(base: str, model: str, environment: str) -> str:
    requests = require("requests")
    with requests.Session() as session:
        session.headers.update(other_service_headers(environment))
        return "".join(
            require("http_recipes").requests_stream(session, base, _payload(model), timeout=10)
        )


ADAPTER_CALLS: list[tuple[Callable[[str, str, str], str], bool]] = [
    # (call, whether the relay is asked for a stream)
    (openai_plain, False),
    (openai_stream, True),
    (openai_raw_response, False),
    (openai_derived_client_and_per_call_credential, False),
    (openai_async_plain, False),
    (openai_async_stream, True),
    (litellm_plain, False),
    (litellm_stream, True),
    (litellm_async_plain, False),
    (litellm_async_stream, True),
    (litellm_provider_plain, False),
    (litellm_provider_stream, True),
    (litellm_provider_async_plain, False),
    (litellm_provider_async_stream, True),
    (httpx_plain, False),
    (httpx_stream, True),
    (httpx_async_plain, False),
    (httpx_async_stream, True),
    (requests_plain, False),
    (requests_stream, True),
]


def assert_keyless(record: Any) -> None:
    """The relay saw the attribution headers and no credential, telemetry or
    organisation of the caller."""
    names = [name.lower() for name in record.raw_header_names]
    assert "authorization" not in names, record.headers
    for name, value in fm.FREE_ATTRIBUTION_HEADERS.items():
        assert record.headers.get(name) == value, (name, record.headers)
    about_the_caller = [
        name
        for name in names
        if (name.startswith("x-stainless-") and name != SDK_CONTROL_HEADER)
        or name in ("openai-organization", "openai-project")
    ]
    assert not about_the_caller, record.headers


@pytest.mark.parametrize(
    ("call", "streamed"), [pytest.param(c, s, id=c.__name__) for c, s in ADAPTER_CALLS]
)
def test_adapter_gets_the_reply_without_a_credential(
    relay: Any, environment: str, call: Callable[[str, str, str], str], streamed: bool
) -> None:
    model = fm.resolve_free_model(MODEL_INDEX)["model"]

    reply = call(relay.base, model, environment)

    assert reply == relay.reply_text(model, MESSAGES)
    [record] = relay.completions()
    assert_keyless(record)
    assert record.path == "/zen/v1/chat/completions"
    assert record.body["model"] == model and record.body["messages"][-1] == MESSAGES[-1]
    assert bool(record.body.get("stream")) is streamed


def test_openai_retries_stay_keyless(relay: Any, environment: str) -> None:
    """Each retry builds its headers afresh; the hook sees every one."""
    openai = require("openai")
    model = fm.resolve_free_model(MODEL_INDEX)["model"]
    relay.statuses[model] = 500
    with require("openai_client").keyless_openai(relay.base, max_retries=1) as client:
        with pytest.raises(openai.InternalServerError):
            client.chat.completions.create(model=model, messages=MESSAGES)
    records = relay.completions()
    assert len(records) == 2
    for record in records:
        assert_keyless(record)


def test_default_relay_url_is_build_endpoints() -> None:
    relay_base_url = require("openai_client").relay_base_url
    for api_base in (None, "", fm.FREE_API_BASE, fm.FREE_API_BASE + "//", "http://127.0.0.1:1/zen"):
        base_url, attribution = relay_base_url(api_base)
        url, headers = fm.build_endpoint(api_base, None)
        assert base_url + "/chat/completions" == url
        assert attribution == headers == dict(fm.FREE_ATTRIBUTION_HEADERS)


# -- what the adapters guard against: the same clients, configured the plain way --


def sdk_configured_plainly(base: str, model: str) -> None:
    openai = require("openai")
    llm_config = fm.resolve_free_model(MODEL_INDEX)
    _, attribution = fm.build_endpoint(base, None)
    with openai.OpenAI(
        base_url=base, api_key=llm_config["api_key"], default_headers=attribution, max_retries=0
    ) as client:
        client.chat.completions.create(model=model, messages=MESSAGES)


def requests_without_auth(base: str, model: str) -> None:
    requests = require("requests")
    url, headers = fm.build_endpoint(base, {"Content-Type": "application/json"})
    response = requests.post(
        url, json={"model": model, "messages": MESSAGES}, headers=headers, timeout=10
    )
    response.raise_for_status()


@pytest.mark.parametrize(
    ("call", "leaked"),
    [
        pytest.param(
            sdk_configured_plainly,
            f"Bearer {fm.FREE_KEYLESS_PLACEHOLDER}",
            id="openai-api_key-placeholder",
        ),
        pytest.param(requests_without_auth, "Basic ", id="requests-netrc"),
    ],
)
def test_without_the_adapter_the_relay_sees_a_credential(
    relay: Any,
    monkeypatch: pytest.MonkeyPatch,
    tmp_path: Path,
    call: Callable[[str, str], None],
    leaked: str,
) -> None:
    """The stand-in refuses what the adapters prevent: the SDK's bearer token
    made from the placeholder, and requests' credential from ``.netrc``."""
    netrc = tmp_path / "netrc"
    netrc.write_text("machine 127.0.0.1 login someone password netrc-secret\n")
    netrc.chmod(0o600)
    monkeypatch.setenv("NETRC", str(netrc))
    model = fm.resolve_free_model(MODEL_INDEX)["model"]

    with pytest.raises(Exception) as failure:
        call(relay.base, model)

    assert "401" in str(failure.value) or getattr(failure.value, "status_code", None) == 401
    [record] = relay.completions()
    assert record.headers["Authorization"].startswith(leaked)
