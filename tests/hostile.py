"""Hostile objects shared by the tests: arguments and table values whose
special methods raise, answer with the wrong type, or compare and hash in
surprising ways."""


class Boom(Exception):
    """An exception that only a test's own object raises."""


class BadTruth:
    """Its truth test raises Boom("truth")."""

    def __bool__(self):
        raise Boom("truth")


class BadStr:
    """Its str() raises Boom("str")."""

    def __str__(self):
        raise Boom("str")


class NonStr:
    """Its __str__ returns an int."""

    def __str__(self):
        return 42


class Text:
    """Not a str; str() of it gives ``text``."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class RaisingGet:
    """A true configuration whose ``get`` raises Boom("get")."""

    def get(self, *args):
        raise Boom("get")


class Raising:
    """Raises ``error`` (a new Boom when none is given) from the truth test
    and str() when "bool" or "str" is named in ``where``, and always from
    __index__, ``get``, ``keys`` and ``rstrip``."""

    def __init__(self, *where, error=None):
        self.where = where
        self.error = error

    def _raise(self, *args):
        raise self.error if self.error is not None else Boom()

    def __bool__(self):
        if "bool" in self.where:
            self._raise()
        return True

    def __str__(self):
        if "str" in self.where:
            self._raise()
        return "raising"

    def __index__(self):
        self._raise()

    def __getattr__(self, name):
        if name in ("get", "keys", "rstrip"):
            self._raise()
        raise AttributeError(name)


class LooksLike:
    """No str, but hashes and compares equal to ``text``."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return other == self.text

    def __repr__(self):
        return "LooksLike(%r)" % self.text


class CollidesWith:
    """A key with the hash of ``text`` whose comparison raises LookupError."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise LookupError("compared")


class RaisingEq(str):
    """A str whose own comparison raises Boom("eq")."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("eq")


class NeverEqual(str):
    """A str whose own comparison never matches."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


class RaisingKey(str):
    """A str whose own comparison raises RuntimeError("compared <text>")."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("compared " + str.__str__(self))


class RaisesOnRead:
    """A mapping whose get raises from the n-th read on."""

    def __init__(self, n, items):
        self.reads = 0
        self.n = n
        self.items = dict(items)

    def __bool__(self):
        return True

    def get(self, key, default=None):
        self.reads += 1
        if self.reads >= self.n:
            raise KeyError("read %d of %s" % (self.reads, key))
        return self.items.get(key, default)

    def update(self, other):
        self.items.update(other)

    def __setitem__(self, key, value):
        self.items[key] = value


def normalised_to(value):
    """An argument whose str() is a str subclass that lowers to `value`."""

    class Normalising(str):
        def strip(self):
            return self

        def lower(self):
            return value

    return Text(Normalising("x"))
