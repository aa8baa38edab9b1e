"""A host's use of every function of routes.free_models, for mypy --strict.

Not a test module: mypy checks it against the installed type stubs.  The
assert_type lines pin the declared types; each line ending in a
``type: ignore[...]`` comment is a call that the stubs must reject (with
--warn-unused-ignores, an ignore that is no longer needed is an error).
"""

from typing import Any, Literal, assert_type

import routes.free_models as fm
from routes import free_models as _free_models  # the host's own name for it

all_config: dict[str, Any] = {"system_prompt": "You are helpful."}

# GET /api/llm/config: the dropdown entries.
choices = fm.get_free_model_choices()
assert_type(choices, "list[fm.FreeModelEntry]")
first = choices[0]
assert_type(first["max_context"], int)
assert_type(first["provider"], Literal["opencode-free"])
assert_type(first["free"], Literal[True])
assert_type(first["modalities"], list[str])
dropdown = [
    {"index": fm.FREE_MODEL_BASE + p, "label": entry["name"]} for p, entry in enumerate(choices)
]

# The send/stream endpoints: index -> config -> filled config.
llm_config = _free_models.resolve_free_model(fm.FREE_MODEL_BASE + 1, all_config)
assert_type(llm_config, "fm.LlmConfig | None")
llm_config = _free_models.apply_optimal_params(llm_config)
assert_type(llm_config, "fm.LlmConfig | None")
if llm_config is None:
    raise SystemExit("not a free model")
assert_type(llm_config["temperature"], float)
top_p: float = llm_config.get("_free_top_p", llm_config["top_p"])
system_prompt = llm_config.get("system_prompt", "")
assert_type(system_prompt, str)
fm.resolve_free_model("900002")
fm.resolve_free_model(model_index=900003, all_config=None)

# A host's own configuration dict goes through apply_optimal_params unchanged in type.
own: dict[str, Any] = {"model": "some-other-model"}
assert_type(fm.apply_optimal_params(own), dict[str, Any])
assert_type(fm.apply_optimal_params(None), None)
assert_type(fm.apply_optimal_params(first), fm.FreeModelEntry)

# Parameters for any model id.
params = fm.get_optimal_params(llm_config["model"])
assert_type(params, fm.SamplingParams)
max_tokens: int = params.get("max_tokens", fm._FREE_MAX_TOKENS_FALLBACK)
fm.get_optimal_params(model_id=None)

# _get_llm_endpoint's branch for free models.
url, headers = fm.build_endpoint(llm_config["api_base"], {"Content-Type": "application/json"})
assert_type(url, str)
assert_type(headers, dict[str, str])
fm.build_endpoint(None, None)
fm.build_endpoint(api_base="", headers=[("Accept", "text/event-stream")])

# The catalogue.
assert_type(fm.FREE_MODELS, list[tuple[str, str, int]])
display, model_id, max_ctx = fm.FREE_MODELS[0]
assert_type(fm.FREE_ATTRIBUTION_HEADERS, dict[str, str])
assert_type(fm.FREE_MODEL_OPTIMAL_PARAMS["hy3-free"], fm.SamplingParams)
base: Literal[900000] = fm.FREE_MODEL_BASE
provider: Literal["opencode-free"] = fm.FREE_PROVIDER_TYPE
fm.log.info("[FREE MODELS] %s", fm.FREE_API_BASE)

# Function-object attributes.
name: str = fm.build_endpoint.__name__
defaults = fm.resolve_free_model.__defaults__
assert_type(defaults, "tuple[Any, ...] | None")
argcount: int = fm.get_optimal_params.__code__.co_argcount

# Wrong calls that the stubs reject.
fm.get_free_model_choices(1)  # type: ignore[call-arg]
fm.get_optimal_params()  # type: ignore[call-arg]
fm.build_endpoint("https://example.invalid/v1")  # type: ignore[call-arg]
fm.build_endpoint(None, None, None)  # type: ignore[call-arg]
fm.build_endpoint(None, headers=None, url="x")  # type: ignore[call-arg]
fm.build_endpoint(42, None)  # type: ignore[arg-type]
fm.resolve_free_model(900000, all_config=["not", "a", "mapping"])  # type: ignore[arg-type]
fm.apply_optimal_params([1, 2])  # type: ignore[call-overload]
fm.FREE_MODEL_BASE = 1  # type: ignore[misc]
bad: str = first["max_context"]  # type: ignore[assignment]
