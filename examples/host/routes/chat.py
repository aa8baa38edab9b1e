"""The chat routes of the reference host.

The host's own models live in the global configuration (``ALL_CONFIG`` in the
app config, list ``models``) and are addressed by their position; the free
models come from ``routes.free_models`` and are addressed by
``FREE_MODEL_BASE`` + their position in the dropdown list.

Every line that belongs to the free-models feature carries a
``[FREE MODELS]`` comment: deleting those lines removes the feature and leaves
a working host with its own models only.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from typing import Any

import requests
from flask import Blueprint, Response, current_app, jsonify, render_template, request, stream_with_context

from routes import free_models as _free_models  # [FREE MODELS]

bp = Blueprint("chat", __name__)

DEFAULT_TEMPERATURE = 0.7
DEFAULT_MAX_TOKENS = 4096


class RelayError(Exception):
    """The model service answered with an error or could not be reached."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def _all_config() -> dict[str, Any]:
    config: dict[str, Any] = current_app.config["ALL_CONFIG"]
    return config


def _own_model_config(model_index: object) -> dict[str, Any] | None:
    """The host's own model at this index, or None."""
    models = _all_config().get("models") or []
    try:
        idx = int(model_index)  # type: ignore[call-overload]
    except (TypeError, ValueError):
        return None
    if not 0 <= idx < len(models):
        return None
    cfg = dict(models[idx])
    cfg.setdefault("system_prompt", _all_config().get("system_prompt", ""))
    return cfg


def _resolve_model(model_index: object) -> dict[str, Any] | None:
    llm_config: Any = _own_model_config(model_index)
    llm_config = llm_config or _free_models.resolve_free_model(model_index, _all_config())  # [FREE MODELS]
    llm_config = _free_models.apply_optimal_params(llm_config)  # [FREE MODELS]
    return llm_config  # type: ignore[no-any-return]


def _get_llm_endpoint(llm_config: dict[str, Any]) -> tuple[str, dict[str, str]]:
    """URL and headers of the chat-completions call for this configuration."""
    headers = {"Content-Type": "application/json"}
    if llm_config.get("free"):  # [FREE MODELS]
        return _free_models.build_endpoint(current_app.config.get("FREE_RELAY_BASE") or llm_config.get("api_base"), headers)  # [FREE MODELS]
    headers["Authorization"] = "Bearer " + str(llm_config.get("api_key", ""))
    return str(llm_config["api_base"]).rstrip("/") + "/chat/completions", headers


def _messages(llm_config: dict[str, Any], history: list[dict[str, str]]) -> list[dict[str, str]]:
    system_prompt = llm_config.get("system_prompt") or ""
    head = [{"role": "system", "content": system_prompt}] if system_prompt else []
    return head + history


def _payload(llm_config: dict[str, Any], history: list[dict[str, str]], stream: bool) -> dict[str, Any]:
    return {
        "model": llm_config["model"],
        "messages": _messages(llm_config, history),
        "temperature": llm_config.get("temperature", DEFAULT_TEMPERATURE),
        "max_tokens": llm_config.get("max_tokens", DEFAULT_MAX_TOKENS),
        "stream": stream,
    }


def _post(llm_config: dict[str, Any], payload: dict[str, Any], stream: bool) -> requests.Response:
    url, headers = _get_llm_endpoint(llm_config)
    try:
        response = requests.post(url, json=payload, headers=headers, stream=stream,
                                 timeout=current_app.config["RELAY_TIMEOUT"])
    except requests.RequestException as exc:
        raise RelayError(502, f"model service unreachable: {exc.__class__.__name__}") from exc
    if response.status_code != 200:
        detail = response.text[:500]
        response.close()
        raise RelayError(502, f"model service answered {response.status_code}: {detail}")
    return response


def _call_llm_api(llm_config: dict[str, Any], history: list[dict[str, str]]) -> str:
    payload = _payload(llm_config, history, stream=False)
    payload["top_p"] = llm_config.get("_free_top_p", llm_config.get("top_p"))  # [FREE MODELS]
    with _post(llm_config, payload, stream=False) as response:
        body = response.json()
    try:
        return str(body["choices"][0]["message"]["content"])
    except (KeyError, IndexError, TypeError) as exc:
        raise RelayError(502, "model service sent no message") from exc


def _call_llm_stream_raw(llm_config: dict[str, Any], history: list[dict[str, str]]) -> Iterator[str]:
    """Yield the text deltas of a streamed completion."""
    payload = _payload(llm_config, history, stream=True)
    payload["top_p"] = llm_config.get("_free_top_p", llm_config.get("top_p"))  # [FREE MODELS]
    with _post(llm_config, payload, stream=True) as response:
        for line in response.iter_lines(decode_unicode=True):
            if not line or not line.startswith("data:"):
                continue
            data = line[len("data:"):].strip()
            if data == "[DONE]":
                return
            chunk = json.loads(data)
            for choice in chunk.get("choices") or []:
                text = (choice.get("delta") or {}).get("content")
                if text:
                    yield text


def _request_body() -> tuple[object, list[dict[str, str]]]:
    body = request.get_json(silent=True)
    if not isinstance(body, dict):
        raise RelayError(400, "expected a JSON object")
    history = body.get("messages")
    if history is None and isinstance(body.get("message"), str):
        history = [{"role": "user", "content": body["message"]}]
    if not isinstance(history, list) or not history:
        raise RelayError(400, "expected 'message' or a non-empty 'messages' list")
    return body.get("model_index"), history


def _error(exc: RelayError) -> tuple[Response, int]:
    return jsonify({"error": exc.message}), exc.status


@bp.get("/")
def index() -> str:
    return render_template("chat.html")


@bp.get("/api/llm/config")
def llm_config_view() -> Response:
    config: dict[str, Any] = {
        "models": [{"name": m.get("name"), "model": m.get("model")} for m in _all_config().get("models") or []],
    }
    config.update(free_models=_free_models.get_free_model_choices(), free_model_base=_free_models.FREE_MODEL_BASE)  # [FREE MODELS]
    return jsonify(config)


@bp.post("/api/chat/send")
def send() -> Any:
    try:
        model_index, history = _request_body()
        llm_config = _resolve_model(model_index)
        if llm_config is None:
            raise RelayError(400, f"unknown model index {model_index!r}")
        reply = _call_llm_api(llm_config, history)
    except RelayError as exc:
        return _error(exc)
    return jsonify({"model": llm_config["model"], "reply": reply})


@bp.post("/api/chat/stream")
def stream() -> Any:
    try:
        model_index, history = _request_body()
        llm_config = _resolve_model(model_index)
        if llm_config is None:
            raise RelayError(400, f"unknown model index {model_index!r}")
        deltas = _call_llm_stream_raw(llm_config, history)
        first = next(deltas, None)  # errors of the model service surface here, before streaming starts
    except RelayError as exc:
        return _error(exc)

    def events() -> Iterator[str]:
        try:
            if first is not None:
                yield "data: " + json.dumps({"delta": first}) + "\n\n"
            for text in deltas:
                yield "data: " + json.dumps({"delta": text}) + "\n\n"
        except (RelayError, requests.RequestException, ValueError) as exc:
            yield "data: " + json.dumps({"error": str(exc)}) + "\n\n"
        yield "data: [DONE]\n\n"

    return Response(stream_with_context(events()), mimetype="text/event-stream",
                    headers={"Cache-Control": "no-cache"})
