"""Guard of a shortcut: the credential keys removed from the merged headers.

The shortcut: `build_endpoint` removes "Authorization" in any letter case
from its new header dict by reading exact str keys in place, comparing their
characters as ASCII bytes, and deleting each by the hash stored with it.  It
would show if a header name merely close to "authorization" (a space, a
character off, a NUL) were removed, if a key's own `__hash__` ran again, or
if a finalizer run by one removal, changing the dict, made the next removal
touch a freed key.
"""

import gc

import pytest
from _compare import on_both

ATTRIBUTION = {"HTTP-Referer": "https://orvanta.app", "X-Title": "Orvanta"}


@pytest.mark.parametrize(
    "key", ["Authorizatio ", "-uthorization", "authorizatioN", "Authorization\x00"]
)
def test_header_names_near_authorization_stay(key):
    outcome, _ = on_both(lambda impl: lambda: impl.build_endpoint(None, {key: "v"}))
    assert key in outcome.result[1] or key.lower() == "authorization"


def test_finalizer_of_a_removed_credential_removes_another():
    # The first credential's value dies with its entry, and its finalizer
    # removes the second credential from the new dict, whose key then has no
    # other owner: the removal of that key must not touch it freed.
    class Grabby:
        def __del__(self):
            for o in gc.get_objects():
                if type(o) is dict and o.get("X-Marker") == "m" and "AUTHORIZATION" in o:
                    del o["AUTHORIZATION"]

    def pairs():
        yield "X-Marker", "m"
        yield "".join(["Author", "ization"]), Grabby()
        yield "".join(["AUTHOR", "IZATION"]), "".join(["Bearer ", "x"])

    outcome, _ = on_both(lambda impl: lambda: impl.build_endpoint("https://relay.test/v1", pairs()))
    assert list(outcome.result[1]) == ["X-Marker", "HTTP-Referer", "X-Title"]


class HashOnce(str):
    """A header name whose hash may be computed once only."""

    calls = 0

    def __hash__(self):
        HashOnce.calls += 1
        if HashOnce.calls > 1:
            raise AssertionError("hashed again")
        return str.__hash__(self)


@pytest.mark.extension_only(
    "how often a key's hash is computed is no part of the documented "
    "behaviour; the twin's `del` hashes the key again"
)
def test_case_rule_removes_keys_by_their_stored_hash(fm):
    # Documented: keys are compared as dict keys are, and Python requires a
    # key's hash to stay the same while the key is in a dict; both
    # implementations remove the same keys for every such key.  The
    # extension goes further: the copy of an exact dict and the removal use
    # the hash stored with each key, so even a credential key whose hash
    # cannot be computed twice still goes.
    HashOnce.calls = 0
    headers = {HashOnce("AUTHORIZATION"): "t", "Accept": "json"}
    assert HashOnce.calls == 1
    url, merged = fm.build_endpoint(None, headers)
    assert merged == {"Accept": "json", **ATTRIBUTION}
    assert HashOnce.calls == 1
    assert len(headers) == 2
