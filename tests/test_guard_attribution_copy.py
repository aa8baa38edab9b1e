"""Guard of a shortcut: the copy of the attribution headers.

The shortcut: `build_endpoint` keeps a copy of its own of the exact dict bound
to FREE_ATTRIBUTION_HEADERS (exact str keys, plain values), with whether it
holds a credential key, and merges that copy while the dict is the same
object at the same version.  It would show if a change in place of the dict
(a value, a credential key added or removed, the dict cleared, values of
other types) were not in the very next call's headers, or if the copy kept a
value alive after the host replaced the dict.
"""

import pytest
from _compare import same


class Released(str):
    """A header value whose release is recorded."""

    released: list = []

    def __del__(self):
        Released.released.append(str(self))


@pytest.mark.parametrize(
    "change",
    [
        lambda a: a.__setitem__("X-Title", "Changed"),
        lambda a: a.__setitem__("authorization", "Bearer k"),
        lambda a: a.__setitem__("AUTHORIZATION", "k") or a.pop("X-Title"),
        lambda a: a.clear(),
        lambda a: a.update({"Authorization": 1.5, "X-Extra": None}),
    ],
    ids=["value", "credential-added", "credential-and-removal", "cleared", "non-str-values"],
)
def test_attribution_changed_in_place_between_calls(impl, change):
    """Each call copies the attribution headers as they are then, whatever was
    copied before: a change in place, a credential key added, and back."""
    for _ in range(2):
        impl.build_endpoint(None, None)
    before = dict(impl.FREE_ATTRIBUTION_HEADERS)
    change(impl.FREE_ATTRIBUTION_HEADERS)
    now = dict(impl.FREE_ATTRIBUTION_HEADERS)
    expected = {k: v for k, v in now.items() if k.lower() != "authorization"}
    for _ in range(2):
        same(impl.build_endpoint(None, None)[1], expected)
    impl.FREE_ATTRIBUTION_HEADERS.clear()
    impl.FREE_ATTRIBUTION_HEADERS.update(before)
    same(impl.build_endpoint(None, None)[1], before)


def test_attribution_value_is_released_when_the_host_replaces_it(impl):
    """No copy of the attribution headers outlives the host's dict: a value
    the host drops is released at once, as plain Python releases it."""
    Released.released.clear()
    impl.FREE_ATTRIBUTION_HEADERS = {"X-Title": Released("Mine")}
    for _ in range(2):
        impl.build_endpoint(None, None)
    impl.FREE_ATTRIBUTION_HEADERS = {"X-Title": "Other"}
    assert Released.released == ["Mine"]
    same(impl.build_endpoint(None, None)[1], {"X-Title": "Other"})
