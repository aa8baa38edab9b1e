"""A pure-Python twin of ``routes.free_models``, used only by the tests and
the benchmarks (never shipped).

It holds the same catalogue and the same five functions, written as plain
Python with ordinary Python argument binding.  Every module-level name is
looked up when it is used, so a test that rebinds or deletes a name of this
module changes the next call, as it does for the extension.

Where the extension deliberately does more than the plain statement, the twin
does the same; this is the one list of those places:

* ``build_endpoint`` removes the key "Authorization" and then every other str
  key that is "authorization" in any mix of ASCII letter case (HTTP header
  names are case-insensitive, and a caller's credential must never reach the
  relay).  Non-ASCII look-alikes and keys that are no str stay.
* Unpacking a family entry into two values, a catalogue row into three and a
  parameter pair into two raises "need more than K value(s) to unpack" when
  there are too few values (Python's own statement says "not enough values to
  unpack"); every other outcome is Python's own.
* The family prefix test is str's own ``startswith`` on the normalised id: a
  str subclass's own ``startswith`` is not consulted, and an id that is no
  str fails with TypeError "must be str, not T" when a prefix is tried on it.

Standard library only; load it by path (see ``_twin_loader.py``).
"""

import logging
import re

log = logging.getLogger("orvanta.free_models")

FREE_MODEL_BASE = 900000
FREE_PROVIDER_TYPE = "opencode-free"
FREE_API_BASE = "https://opencode.ai/zen/v1"
FREE_KEYLESS_PLACEHOLDER = "aalt-idqylgv-jyghx-vhfrbp"
FREE_ATTRIBUTION_HEADERS = {
    "HTTP-Referer": "https://orvanta.app",
    "X-Title": "Orvanta",
}
FREE_MODELS = [
    ("Hy3", "hy3-free", 192000),
    ("Laguna S 2.1", "laguna-s-2.1-free", 256000),
    ("Nemotron 3 Ultra", "nemotron-3-ultra-free", 192000),
    ("Nemotron 3.5 Lightning", "nemotron-3.5-lightning-free", 192000),
]
FREE_MODEL_OPTIMAL_PARAMS = {
    "hy3-free": {"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384},
    "laguna-s-2.1-free": {"temperature": 0.2, "top_p": 0.9, "max_tokens": 16384},
    "nemotron-3-ultra-free": {"temperature": 0.6, "top_p": 0.95, "max_tokens": 32768},
    "nemotron-3.5-lightning-free": {"temperature": 0.4, "top_p": 0.95, "max_tokens": 16384},
}
_FREE_MODEL_FAMILY_PARAMS = [
    ("nemotron", {"temperature": 0.6, "top_p": 0.95}),
    ("laguna", {"temperature": 0.2, "top_p": 0.9}),
    ("hy", {"temperature": 0.7, "top_p": 0.95}),
]
_FREE_PARAMS_FALLBACK = {"temperature": 0.7, "top_p": 0.95}
_FREE_MAX_TOKENS_FALLBACK = 16384


# -- the five functions -----------------------------------------------------

def get_optimal_params(model_id):
    """get_optimal_params(model_id)

按型号返回最优采样参数副本：精确匹配 -> 族前缀 -> 通用兜底。"""
    mid = str(model_id or "").strip().lower()
    # 1. exact model id
    if mid in FREE_MODEL_OPTIMAL_PARAMS:
        return dict(FREE_MODEL_OPTIMAL_PARAMS[mid])
    # 2. model family, by prefix, first match wins
    for family in _FREE_MODEL_FAMILY_PARAMS:
        prefix, family_params = _unpack(family, 2)
        if _starts_with(mid, prefix):
            params = dict(_FREE_PARAMS_FALLBACK)
            params.update(family_params)
            return params
    # 3. generic fallback
    params = dict(_FREE_PARAMS_FALLBACK)
    params["max_tokens"] = _FREE_MAX_TOKENS_FALLBACK
    return params


def apply_optimal_params(cfg):
    """apply_optimal_params(cfg)

把该型号的最优参数自动填充进 llm_config（None 安全透传）。

在 chat 的两个端点里紧跟 resolve_free_model 调用：
    llm_config = _free_models.apply_optimal_params(llm_config)
填充结果随 llm_config 流入 _call_llm_api/_call_llm_stream_raw 的载荷构建，
以及 run_agent_loop 内部所有继承该配置的子调用。"""
    if not cfg:
        return cfg
    params = get_optimal_params(cfg.get("model"))
    cfg.update(params)
    cfg["_free_top_p"] = params["top_p"]
    log.info("[FREE MODELS] auto-filled optimal params for %s: %s",
             cfg.get("model"), _items_copy(params))
    return cfg


def get_free_model_choices():
    """get_free_model_choices()

返回注入给前端下拉的免费模型配置列表（不落盘、不进用户配置）。

每个条目的 temperature/max_tokens 取自该型号的最优参数表 ——
设置面板若展示这些字段会直接显示已填好的最优值。"""
    choices = []
    for row in FREE_MODELS:
        display, model_id, max_ctx = _unpack(row, 3)
        opt = get_optimal_params(model_id)
        choices.append({
            "name": display,
            "model": model_id,
            "provider": FREE_PROVIDER_TYPE,
            "api_type": FREE_PROVIDER_TYPE,
            "api_base": FREE_API_BASE,
            "api_key": FREE_KEYLESS_PLACEHOLDER,
            "enabled": True,
            "modalities": ["text"],
            "max_context": max_ctx,
            "max_tokens": opt.get("max_tokens", _FREE_MAX_TOKENS_FALLBACK),
            "temperature": opt.get("temperature", _FREE_PARAMS_FALLBACK["temperature"]),
            "top_p": opt.get("top_p", _FREE_PARAMS_FALLBACK["top_p"]),
            "free": True,
        })
    return choices


def resolve_free_model(model_index, all_config=None):
    """resolve_free_model(model_index, all_config=None)

把 FREE_MODEL_BASE 偏移的索引解析为可直接使用的 llm_config。

非免费索引返回 None（调用方回退到原有报错路径）。
all_config 用于继承全局 system_prompt，与普通模型行为一致。"""
    try:
        idx = model_index if type(model_index) is int else int(model_index)
    except (TypeError, ValueError):
        return None
    if idx < FREE_MODEL_BASE:
        return None
    choices = get_free_model_choices()
    offset = idx - FREE_MODEL_BASE
    if offset >= len(choices):
        return None
    cfg = dict(choices[offset])
    if all_config:
        cfg["system_prompt"] = cfg.get("system_prompt") or all_config.get("system_prompt", "")
    log.info("[FREE MODELS] resolved index %s -> %s", idx, cfg["model"])
    return cfg


def build_endpoint(api_base, headers):
    """build_endpoint(api_base, headers)

为 _get_llm_endpoint 构建免费层的 (url, headers)。

关键: 不设置 Authorization 头 —— Zen relay 免费层接受匿名请求，
对未知 Bearer 返回 401（与 tolvane 的 keyless 策略一致）。"""
    base = (api_base or FREE_API_BASE).rstrip("/")
    if base.endswith("/v1"):
        url = base + "/chat/completions"
    else:
        url = base + "/v1/chat/completions"
    headers = dict(headers) if headers else {}
    headers.update(FREE_ATTRIBUTION_HEADERS)
    headers.pop("Authorization", None)
    for key in [key for key in headers if _is_authorization(key)]:
        try:
            del headers[key]
        except KeyError:  # already gone: another key's __eq__ changed the dict
            pass
    return (url, headers)


__test__ = {}


# -- helpers ------------------------------------------------------------------

_TOO_FEW = re.compile(r"not enough values to unpack \(expected \d+, got (\d+)\)")


def _unpack(values, n):
    """``a, b = values`` (n == 2) or ``a, b, c = values`` (n == 3), worded as
    the module words too few values."""
    try:
        if n == 2:
            first, second = values
            return first, second
        first, second, third = values
        return first, second, third
    except ValueError as error:
        too_few = _TOO_FEW.fullmatch(str(error))
        if too_few is None or error.__traceback__.tb_next is not None:
            raise  # not the statement's own error (an iterator raised it)
        got = int(too_few.group(1))
        raise ValueError("need more than %d value%s to unpack"
                         % (got, "" if got == 1 else "s")) from None


def _items_copy(params):
    """``{k: v for k, v in params.items()}``."""
    copy = {}
    for item in params.items():
        k, v = _unpack(item, 2)
        copy[k] = v
    return copy


def _starts_with(mid, prefix):
    """``mid.startswith(prefix)`` by str's own method: a tuple of str matches
    when any member does, each member checked as it is reached."""
    if isinstance(prefix, tuple):
        for item in tuple.__iter__(prefix):
            if not isinstance(item, str):
                raise TypeError("tuple for startswith must only contain str, not %s"
                                % _type_name(item))
            if _starts_with(mid, item):
                return True
        return False
    if not isinstance(prefix, str):
        raise TypeError("startswith first arg must be str or a tuple of str, not %s"
                        % _type_name(prefix))
    if not isinstance(mid, str):
        raise TypeError("must be str, not %s" % _type_name(mid))
    return str.startswith(mid, prefix)


def _type_name(obj):
    """The name of ``obj``'s type as the interpreter's own messages give it."""
    cls = type(obj)
    module = type.__dict__["__module__"].__get__(cls)
    if module in ("builtins", None) or cls.__flags__ & (1 << 9):  # a class statement's type
        return cls.__name__
    return "%s.%s" % (module, cls.__name__)


def _is_authorization(key):
    """True for a str key that is "authorization" in any mix of ASCII case."""
    return isinstance(key, str) and str.isascii(key) and str.lower(key) == "authorization"
