#!/usr/bin/env bash
# The reference host's HTTP and browser tests and the relay probe's tests, with
# the screenshots of the chat page kept as artifacts.  Installs
# what they need.
# Budget: about 2 min (lane 1 of .ci/run, with the other steps that install
# into python3's venv).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

python3 -m pip install --quiet --disable-pip-version-check flask requests werkzeug selenium pytest
if ! command -v chromium >/dev/null || ! command -v chromedriver >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends chromium chromium-driver >/dev/null
fi

# The stubs and mypy on the host code are checked from the project root, against
# the installed wheel, in 15-wheel.sh.
echo "--- reference host, browser and probe tests"
artifacts="$root/build/artifacts"
# A chat, and a failed turn with its error; the page at 1280 and 390 px wide,
# empty and after eight turns ending in a reply in markdown.
screenshots="host-chat.png host-chat-error.png
             host-page-1280-empty.png host-page-1280-conversation.png
             host-page-390-empty.png host-page-390-conversation.png"
for shot in $screenshots; do rm -f "$artifacts/$shot"; done
ARTIFACTS_DIR="$artifacts" python3 -m pytest -p no:cacheprovider -q tests/test_stubs.py tests/host
# The browser tests must have run here, not been skipped.
for shot in $screenshots; do
    [ -s "$artifacts/$shot" ] || { echo "missing screenshot $artifacts/$shot: were the browser tests skipped?"; exit 1; }
    echo "artifact: build/artifacts/$shot"
done
