"""Type information for the extension module ``routes.free_models``.

The five functions are objects of the module's own function type
(``routes.free_models.function``), not Python functions, so each one is
declared as a variable whose type is a callable protocol: the call signature
(parameter names included, so keyword calls are checked) plus the function
object's introspection attributes.
"""

import logging
from collections.abc import Iterable, Mapping, MutableMapping
from types import CodeType
from typing import (
    Any,
    Final,
    Literal,
    NotRequired,
    Protocol,
    TypeAlias,
    TypedDict,
    TypeVar,
    final,
    overload,
    type_check_only,
)

# ---------------------------------------------------------------------------
# Shapes of the values that the functions take and give.

@type_check_only
class SamplingParams(TypedDict):
    """Recommended sampling parameters of one model.

    Exact catalogue rows and the generic fallback carry ``max_tokens``; a
    model matched only by its family prefix gets ``temperature`` and
    ``top_p`` alone.
    """

    temperature: float
    top_p: float
    max_tokens: NotRequired[int]

@type_check_only
class FreeModelEntry(TypedDict):
    """One free model as the front end's model dropdown shows it (13 keys)."""

    name: str
    model: str
    provider: Literal["opencode-free"]
    api_type: Literal["opencode-free"]
    api_base: str
    api_key: str
    enabled: bool
    modalities: list[str]
    max_context: int
    max_tokens: int
    temperature: float
    top_p: float
    free: Literal[True]

@type_check_only
class LlmConfig(FreeModelEntry):
    """A resolved free-model configuration for one chat call.

    ``system_prompt`` is present when a truthy global configuration was
    given to ``resolve_free_model``; ``_free_top_p`` once
    ``apply_optimal_params`` has filled the configuration.
    """

    system_prompt: NotRequired[str]
    _free_top_p: NotRequired[float]

@type_check_only
class _GlobalConfig(Protocol):
    # The host's global configuration: only get("system_prompt", "") is called.
    def get(self, key: str, default: str, /) -> Any: ...

_EntryT = TypeVar("_EntryT", bound=FreeModelEntry)
_MappingT = TypeVar("_MappingT", bound=MutableMapping[str, Any])

_Headers: TypeAlias = Mapping[str, str] | Iterable[tuple[str, str]]

# ---------------------------------------------------------------------------
# The function objects.

@final
@type_check_only
class function:
    """The type of the module's five function objects (not a module attribute).

    Declared so that stubtest can match the runtime objects' type by name.
    """

    __name__: str
    __qualname__: str
    __defaults__: tuple[Any, ...] | None
    @property
    def __kwdefaults__(self) -> None: ...
    @property
    def __code__(self) -> CodeType: ...
    @property
    def __globals__(self) -> dict[str, Any]: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...

@type_check_only
class _FunctionObject(Protocol):
    __name__: str
    __qualname__: str
    __defaults__: tuple[Any, ...] | None
    @property
    def __kwdefaults__(self) -> None: ...
    @property
    def __code__(self) -> CodeType: ...
    @property
    def __globals__(self) -> dict[str, Any]: ...

@type_check_only
class _GetOptimalParams(_FunctionObject, Protocol):
    def __call__(self, model_id: object) -> SamplingParams: ...

@type_check_only
class _ApplyOptimalParams(_FunctionObject, Protocol):
    @overload
    def __call__(self, cfg: None) -> None: ...
    @overload
    def __call__(self, cfg: _EntryT) -> _EntryT: ...
    @overload
    def __call__(self, cfg: _MappingT) -> _MappingT: ...

@type_check_only
class _GetFreeModelChoices(_FunctionObject, Protocol):
    def __call__(self) -> list[FreeModelEntry]: ...

@type_check_only
class _ResolveFreeModel(_FunctionObject, Protocol):
    def __call__(
        self, model_index: object, all_config: _GlobalConfig | None = None
    ) -> LlmConfig | None: ...

@type_check_only
class _BuildEndpoint(_FunctionObject, Protocol):
    def __call__(
        self, api_base: str | None, headers: _Headers | None
    ) -> tuple[str, dict[str, str]]: ...

# ---------------------------------------------------------------------------
# The catalogue.

log: logging.Logger

# Final: the shipped values.  The functions read every name at each call, so a
# host may still rebind one at run time (setattr, monkeypatch), outside typing.
FREE_MODEL_BASE: Final = 900000
FREE_PROVIDER_TYPE: Final = "opencode-free"
FREE_API_BASE: Final = "https://opencode.ai/zen/v1"
FREE_KEYLESS_PLACEHOLDER: Final = "aalt-idqylgv-jyghx-vhfrbp"
FREE_ATTRIBUTION_HEADERS: dict[str, str]
# Rows of (display name, model id, context window in tokens).
FREE_MODELS: list[tuple[str, str, int]]
FREE_MODEL_OPTIMAL_PARAMS: dict[str, SamplingParams]
# (prefix, parameters) pairs, tried in order; a prefix may be a tuple of str.
_FREE_MODEL_FAMILY_PARAMS: list[tuple[str | tuple[str, ...], SamplingParams]]
_FREE_PARAMS_FALLBACK: SamplingParams
_FREE_MAX_TOKENS_FALLBACK: Final = 16384

get_optimal_params: _GetOptimalParams
apply_optimal_params: _ApplyOptimalParams
get_free_model_choices: _GetFreeModelChoices
resolve_free_model: _ResolveFreeModel
build_endpoint: _BuildEndpoint

__test__: dict[str, Any]
