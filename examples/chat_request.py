"""One chat request's road through routes.free_models, as a host walks it.

1. The front end asks for its model list: the host injects the free models.
2. The user picks one; the host resolves the dropdown index to a config.
3. The host fills the model's optimal sampling parameters into that config.
4. The host builds the relay URL and headers (no Authorization header).

Nothing is sent; the script prints what the host would send.
"""

import importlib.machinery
import json
import logging

import routes.free_models as free_models

if not isinstance(
    getattr(free_models.__spec__, "loader", None), importlib.machinery.ExtensionFileLoader
):
    raise SystemExit("routes.free_models is not installed: run 'python3 -m pip install .' first")

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

all_config = {"system_prompt": "You are a helpful assistant."}

# 1. GET /api/llm/config: the dropdown entries.
choices = free_models.get_free_model_choices()
print("Dropdown:")
for position, entry in enumerate(choices):
    print(f"  {free_models.FREE_MODEL_BASE + position}: {entry['name']} ({entry['model']})")

# 2. The user picked the second free model.
model_index = free_models.FREE_MODEL_BASE + 1
llm_config = free_models.resolve_free_model(model_index, all_config)

# 3. Fill the model's optimal parameters.
llm_config = free_models.apply_optimal_params(llm_config)

# 4. The relay request.
url, headers = free_models.build_endpoint(
    llm_config["api_base"], {"Content-Type": "application/json"}
)
payload = {
    "model": llm_config["model"],
    "messages": [
        {"role": "system", "content": llm_config["system_prompt"]},
        {"role": "user", "content": "Hello!"},
    ],
    "temperature": llm_config["temperature"],
    "top_p": llm_config["_free_top_p"],
    "max_tokens": llm_config["max_tokens"],
}
print()
print("POST", url)
for name, value in headers.items():
    print(f"{name}: {value}")
print()
print(json.dumps(payload, indent=2, ensure_ascii=False))
