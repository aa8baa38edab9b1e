#!/usr/bin/env bash
# Type stubs (stubtest, mypy on host code), the reference host's HTTP and
# browser tests, and the relay probe's tests.  Installs what they need.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

python3 -m pip install --quiet --disable-pip-version-check \
    flask requests selenium mypy types-requests pytest
if ! command -v chromium >/dev/null || ! command -v chromedriver >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends chromium chromium-driver >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Outside the project root: there the source folder routes/free_models/
# would stand in for the installed module and its stubs.
echo "--- stubtest"
(cd "$work" && python3 -m mypy.stubtest routes.free_models)
echo "--- mypy: a host file using every function"
(cd "$work" && python3 -m mypy --strict --cache-dir "$work/cache1" "$root/tests/typing/host_usage.py")
echo "--- mypy: the reference host"
(cd examples/host && python3 -m mypy --strict --explicit-package-bases --cache-dir "$work/cache2" \
    app.py routes/chat.py)

echo "--- reference host, browser and probe tests"
artifacts="$root/build/artifacts"
screenshots="host-chat.png host-chat-error.png"  # a chat, and a failed turn with its error
for shot in $screenshots; do rm -f "$artifacts/$shot"; done
ARTIFACTS_DIR="$artifacts" python3 -m pytest -p no:cacheprovider -q tests/test_stubs.py tests/host
# The browser tests must have run here, not been skipped.
for shot in $screenshots; do
    [ -s "$artifacts/$shot" ] || { echo "missing screenshot $artifacts/$shot: were the browser tests skipped?"; exit 1; }
    echo "artifact: build/artifacts/$shot"
done
