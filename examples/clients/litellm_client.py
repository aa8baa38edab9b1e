"""litellm over the keyless relay, without ``Authorization``, two ways.

Copy this file with ``openai_client.py`` and ``http_recipes.py`` into a
host.  The client way (litellm's OpenAI-compatible provider, through the
keyless openai clients)::

    from litellm_client import KeylessLiteLLM

    relay = KeylessLiteLLM(llm_config["api_base"])       # once; llm_config from resolve_free_model
    reply = relay.completion(llm_config["model"], messages)
    for chunk in relay.completion(llm_config["model"], messages, stream=True): ...
    reply = await relay.acompletion(llm_config["model"], messages)

The provider way (a litellm provider of its own that sends
``build_endpoint``'s request with httpx, no openai SDK in between)::

    FreeRelayProvider.register(llm_config["api_base"])
    reply = litellm.completion(model="free-relay/" + llm_config["model"], messages=messages)

None of litellm's own settings keeps the header out: an omit marker in
``extra_headers`` fails its header check, an empty ``api_key`` is refused, an
empty ``Authorization`` header is still sent, and its self-hosted providers
send ``Bearer fake-api-key``.  What litellm does offer is the ``client``
argument of its OpenAI-compatible provider (model ``openai/<model id>``): it
then makes every call through the client it is given.  So this adapter hands
it the keyless clients of ``openai_client.py`` (one synchronous, one
asynchronous, made once and reused), whose request hook removes
``Authorization`` and the SDK's telemetry headers and whose default headers
carry the attribution.  litellm's calls all go through the SDK's raw-response
path, so the relay also sees ``X-Stainless-Raw-Response: true`` (see
``openai_client.py``).

At import litellm fetches its model cost map from the network unless
``LITELLM_LOCAL_MODEL_COST_MAP`` is ``True``; this module sets that (when the
host has not) before it imports litellm, so that a host that only talks to
the relay makes no other outside request.
"""

from __future__ import annotations

import json
import os
from collections.abc import AsyncIterator, Iterator
from typing import Any

os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

import httpx  # noqa: E402
import litellm  # noqa: E402  (after the setting above)
import openai  # noqa: E402
from http_recipes import NoCredential  # noqa: E402
from litellm import ModelResponse  # noqa: E402
from litellm.llms.custom_llm import CustomLLM, CustomLLMError  # noqa: E402
from litellm.types.utils import GenericStreamingChunk  # noqa: E402
from openai_client import keyless_async_openai, keyless_openai  # noqa: E402

from routes import free_models as fm  # noqa: E402

__all__ = ["KeylessLiteLLM", "FreeRelayProvider"]


class KeylessLiteLLM:
    """litellm's ``completion``/``acompletion`` against one relay base, keyless."""

    def __init__(
        self, api_base: str | None = None, *, timeout: float = 60.0, max_retries: int = 2
    ) -> None:
        self.client: openai.OpenAI = keyless_openai(
            api_base, timeout=timeout, max_retries=max_retries
        )
        self.async_client: openai.AsyncOpenAI = keyless_async_openai(
            api_base, timeout=timeout, max_retries=max_retries
        )

    @staticmethod
    def model_name(model: str) -> str:
        """litellm's name for a relay model id: its OpenAI-compatible provider."""
        return "openai/" + model

    def completion(self, model: str, messages: list[dict[str, Any]], **kwargs: Any) -> Any:
        """``litellm.completion``: a ``ModelResponse``, or with ``stream=True`` an iterator of chunks."""
        return litellm.completion(
            model=self.model_name(model), messages=messages, client=self.client, **kwargs
        )

    async def acompletion(self, model: str, messages: list[dict[str, Any]], **kwargs: Any) -> Any:
        """``litellm.acompletion``: a ``ModelResponse``, or with ``stream=True`` an async iterator."""
        return await litellm.acompletion(
            model=self.model_name(model), messages=messages, client=self.async_client, **kwargs
        )

    def close(self) -> None:
        self.client.close()

    async def aclose(self) -> None:
        self.client.close()
        await self.async_client.close()


# -- the other way: a custom provider that sends build_endpoint's request itself --------


class FreeRelayProvider(CustomLLM):
    """A litellm provider for the relay that sends ``build_endpoint``'s URL and
    headers with httpx: no openai SDK in between, so nothing of the SDK's
    (telemetry, its bearer token) is ever built.  Register it once::

        FreeRelayProvider.register(api_base)                 # provider name "free-relay"
        litellm.completion(model="free-relay/hy3-free", messages=messages)

    A call's ``api_base`` takes the place of the provider's.  The call's
    ``temperature``, ``top_p``, ``max_tokens``, ``stop`` and ``seed`` are
    passed on.
    An answer other than 200 raises litellm's error for the relay's status
    (``litellm.AuthenticationError`` for its 401, ...).
    """

    NAME = "free-relay"
    PASSED_ON = ("temperature", "top_p", "max_tokens", "stop", "seed")

    def __init__(self, api_base: str | None = None, *, timeout: float = 60.0) -> None:
        super().__init__()
        self.api_base = api_base
        self.timeout = timeout

    @classmethod
    def register(cls, api_base: str | None = None, *, timeout: float = 60.0) -> FreeRelayProvider:
        provider = cls(api_base, timeout=timeout)
        litellm.custom_provider_map = [
            entry for entry in litellm.custom_provider_map if entry.get("provider") != cls.NAME
        ]
        litellm.custom_provider_map.append({"provider": cls.NAME, "custom_handler": provider})
        return provider

    def _request(
        self,
        api_base: str | None,
        model: str,
        messages: list[Any],
        optional_params: dict[str, Any],
        stream: bool,
    ) -> tuple[str, dict[str, str], dict[str, Any]]:
        """The call's URL, headers and body; the call's own ``api_base`` first, then the provider's."""
        url, headers = fm.build_endpoint(
            api_base or self.api_base, {"Content-Type": "application/json"}
        )
        body = {
            "model": model,
            "messages": messages,
            "stream": stream,
            **{k: optional_params[k] for k in self.PASSED_ON if optional_params.get(k) is not None},
        }
        return url, dict(headers), body

    @staticmethod
    def _refused(response: httpx.Response, body: bytes) -> CustomLLMError:
        try:
            message = str(json.loads(body)["error"]["message"])
        except (ValueError, KeyError, TypeError):
            message = body[:200].decode("utf-8", "replace")
        return CustomLLMError(status_code=response.status_code, message=message)  # type: ignore[no-untyped-call]

    @staticmethod
    def _chunks(lines: Iterator[str]) -> Iterator[GenericStreamingChunk]:
        for line in lines:
            chunks = FreeRelayProvider._chunk(line)
            if chunks is None:
                return
            yield from chunks

    @staticmethod
    def _chunk(line: str) -> list[GenericStreamingChunk] | None:
        """One stream line as litellm's chunks (none for a line without data); None at the end."""
        if not line.startswith("data:"):
            return []
        data = line[len("data:") :].strip()
        if data == "[DONE]":
            return None
        choice = (json.loads(data).get("choices") or [{}])[0]
        finish = choice.get("finish_reason")
        return [
            GenericStreamingChunk(
                text=(choice.get("delta") or {}).get("content") or "",
                is_finished=bool(finish),
                finish_reason=finish or "",
                usage=None,
                index=0,
                tool_use=None,
            )
        ]

    def _answer(self, model_response: ModelResponse, data: dict[str, Any]) -> ModelResponse:
        choice = data["choices"][0]
        model_response.model = data.get("model", model_response.model)
        model_response.choices[0].message.content = choice["message"]["content"]
        model_response.choices[0].finish_reason = choice.get("finish_reason") or "stop"
        return model_response

    def completion(
        self,
        model: str,
        messages: list[Any],
        api_base: str,
        custom_prompt_dict: dict[str, Any],
        model_response: ModelResponse,
        print_verbose: Any,
        encoding: Any,
        api_key: Any,
        logging_obj: Any,
        optional_params: dict[str, Any],
        *args: Any,
        **kwargs: Any,
    ) -> ModelResponse:
        url, headers, body = self._request(api_base, model, messages, optional_params, stream=False)
        with httpx.Client(timeout=self.timeout) as http:
            response = http.post(url, json=body, headers=headers, auth=NoCredential())
            if response.status_code != 200:
                raise self._refused(response, response.content)
            return self._answer(model_response, response.json())

    def streaming(
        self,
        model: str,
        messages: list[Any],
        api_base: str,
        custom_prompt_dict: dict[str, Any],
        model_response: ModelResponse,
        print_verbose: Any,
        encoding: Any,
        api_key: Any,
        logging_obj: Any,
        optional_params: dict[str, Any],
        *args: Any,
        **kwargs: Any,
    ) -> Iterator[GenericStreamingChunk]:
        url, headers, body = self._request(api_base, model, messages, optional_params, stream=True)
        with (
            httpx.Client(timeout=self.timeout) as http,
            http.stream("POST", url, json=body, headers=headers, auth=NoCredential()) as response,
        ):
            if response.status_code != 200:
                raise self._refused(response, response.read())
            yield from self._chunks(response.iter_lines())

    async def acompletion(
        self,
        model: str,
        messages: list[Any],
        api_base: str,
        custom_prompt_dict: dict[str, Any],
        model_response: ModelResponse,
        print_verbose: Any,
        encoding: Any,
        api_key: Any,
        logging_obj: Any,
        optional_params: dict[str, Any],
        *args: Any,
        **kwargs: Any,
    ) -> ModelResponse:
        url, headers, body = self._request(api_base, model, messages, optional_params, stream=False)
        async with httpx.AsyncClient(timeout=self.timeout) as http:
            response = await http.post(url, json=body, headers=headers, auth=NoCredential())
            if response.status_code != 200:
                raise self._refused(response, response.content)
            return self._answer(model_response, response.json())

    # An async generator: litellm iterates what it returns (the base class
    # declares a coroutine that returns an async iterator).
    async def astreaming(
        self,
        model: str,
        messages: list[Any],
        api_base: str,  # type: ignore[override]
        custom_prompt_dict: dict[str, Any],
        model_response: ModelResponse,
        print_verbose: Any,
        encoding: Any,
        api_key: Any,
        logging_obj: Any,
        optional_params: dict[str, Any],
        *args: Any,
        **kwargs: Any,
    ) -> AsyncIterator[GenericStreamingChunk]:
        url, headers, body = self._request(api_base, model, messages, optional_params, stream=True)
        async with (
            httpx.AsyncClient(timeout=self.timeout) as http,
            http.stream("POST", url, json=body, headers=headers, auth=NoCredential()) as response,
        ):
            if response.status_code != 200:
                raise self._refused(response, await response.aread())
            async for line in response.aiter_lines():
                chunks = self._chunk(line)
                if chunks is None:
                    return
                for chunk in chunks:
                    yield chunk
