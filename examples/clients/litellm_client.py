"""litellm over the keyless relay, without ``Authorization``.

Copy this file and ``openai_client.py`` into a host.  Usage::

    from litellm_client import KeylessLiteLLM

    relay = KeylessLiteLLM(llm_config["api_base"])       # once; llm_config from resolve_free_model
    reply = relay.completion(llm_config["model"], messages)
    for chunk in relay.completion(llm_config["model"], messages, stream=True): ...
    reply = await relay.acompletion(llm_config["model"], messages)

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

import os
from typing import Any

os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

import litellm  # noqa: E402  (after the setting above)
import openai  # noqa: E402
from openai_client import keyless_async_openai, keyless_openai  # noqa: E402

__all__ = ["KeylessLiteLLM"]


class KeylessLiteLLM:
    """litellm's ``completion``/``acompletion`` against one relay base, keyless."""

    def __init__(self, api_base: str | None = None, *, timeout: float = 60.0, max_retries: int = 2) -> None:
        self.client: openai.OpenAI = keyless_openai(api_base, timeout=timeout, max_retries=max_retries)
        self.async_client: openai.AsyncOpenAI = keyless_async_openai(api_base, timeout=timeout,
                                                                     max_retries=max_retries)

    @staticmethod
    def model_name(model: str) -> str:
        """litellm's name for a relay model id: its OpenAI-compatible provider."""
        return "openai/" + model

    def completion(self, model: str, messages: list[dict[str, Any]], **kwargs: Any) -> Any:
        """``litellm.completion``: a ``ModelResponse``, or with ``stream=True`` an iterator of chunks."""
        return litellm.completion(model=self.model_name(model), messages=messages, client=self.client, **kwargs)

    async def acompletion(self, model: str, messages: list[dict[str, Any]], **kwargs: Any) -> Any:
        """``litellm.acompletion``: a ``ModelResponse``, or with ``stream=True`` an async iterator."""
        return await litellm.acompletion(model=self.model_name(model), messages=messages,
                                         client=self.async_client, **kwargs)

    def close(self) -> None:
        self.client.close()

    async def aclose(self) -> None:
        self.client.close()
        await self.async_client.close()
