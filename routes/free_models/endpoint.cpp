// build_endpoint: the relay's URL and the request headers, without any
// credential.
#include "functions.hpp"

#include <cstring>
#include <vector>

namespace free_models {

// -- build_endpoint ------------------------------------------------------

namespace {

// True when `key` (a str) is "authorization" in any mix of ASCII case.
bool is_authorization(PyObject *key) {
    static const char lower[] = "authorization";
    constexpr Py_ssize_t length = sizeof lower - 1;
    if (!PyUnicode_IS_READY(key) || PyUnicode_GET_LENGTH(key) != length) return false;
    if (PyUnicode_KIND(key) == PyUnicode_1BYTE_KIND) {
        // `lower` holds letters only, and for a letter c, (c | 0x20) is its
        // lower case: no other byte gives it.
        const Py_UCS1 *data = PyUnicode_1BYTE_DATA(key);
        for (Py_ssize_t i = 0; i < length; i++) {
            if ((data[i] | 0x20) != static_cast<Py_UCS1>(lower[i])) return false;
        }
        return true;
    }
    const int kind = PyUnicode_KIND(key);
    const void *data = PyUnicode_DATA(key);
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
        if (ch != static_cast<Py_UCS4>(lower[i])) return false;
    }
    return true;
}

// `headers.pop("Authorization", None)`, and then the removal of every other
// str key that is "Authorization" in another letter case: header names are
// case-insensitive, and the relay must never see a credential.  Keys are
// removed by the hash stored with them, so no key's own __hash__ runs again.
// 0 or -1.
int drop_authorization(PyObject *headers) {
    constexpr int room = 4;  // credential keys remembered in one pass
    PyObject *found[room];
    Py_hash_t found_hash[room];
    int count = 0;
    bool more = false;  // more credential keys than `room`
    bool only_exact_str = true;
    PyObject *key, *value;
    Py_hash_t hash;
    if (const DictUnicodeEntry *entries = unicode_entries(headers)) {
        // Exact str keys only: their entries read in place, each key's hash
        // the one it keeps.
        const DictUnicodeEntry *end = entries + dict_entries_used(headers);
        for (; entries != end; entries++) {
            key = entries->me_key;
            // Most header names are not 13 characters long: no call for those.
            if (!entries->me_value || PyUnicode_GET_LENGTH(key) != 13 || !is_authorization(key)) {
                continue;
            }
            if (count < room) {
                found[count] = key;
                found_hash[count++] = str_stored_hash(key);
            } else {
                more = true;
            }
        }
    } else {
        Py_ssize_t pos = 0;
        while (dict_next_hash(headers, &pos, &key, &value, &hash)) {
            if (!PyUnicode_CheckExact(key)) {
                only_exact_str = false;
                if (!PyUnicode_Check(key)) continue;
            }
            if (PyUnicode_IS_READY(key) && PyUnicode_GET_LENGTH(key) == 13 &&
                is_authorization(key)) {
                if (count < room) {
                    found[count] = key;
                    found_hash[count++] = hash;
                } else {
                    more = true;
                }
            }
        }
    }
    if (count == 0 && !more && only_exact_str) return 0;
    if (only_exact_str && !more) {
        // Exact str keys: removing them by their stored hash runs no code of
        // theirs.  Each is held while the others go: a value's finalizer
        // may get at the dict.
        Ref held[room];
        for (int i = 0; i < count; i++) held[i] = Ref::borrow(found[i]);
        for (int i = 0; i < count; i++) {
            if (dict_del_known_hash(headers, held[i].get(), found_hash[i]) < 0) {
                // Gone already: a finalizer of a removed value got at the dict.
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
                PyErr_Clear();
            }
        }
        return 0;
    }
    if (!only_exact_str) {
        // A key of another type may equal "Authorization": the exact pop
        // finds it as dict.pop does (and may run its __eq__).
        Ref removed = Ref::steal(dict_pop(headers, names::authorization, Py_None));
        if (!removed) return -1;
    }
    // Look again: that code may have changed the dict.
    std::vector<std::pair<Ref, Py_hash_t>> credentials;
    Py_ssize_t pos = 0;
    while (dict_next_hash(headers, &pos, &key, &value, &hash)) {
        if (PyUnicode_Check(key) && is_authorization(key)) {
            credentials.emplace_back(Ref::borrow(key), hash);
        }
    }
    for (auto &[name, name_hash] : credentials) {
        if (dict_del_known_hash(headers, name.get(), name_hash) < 0) {
            // Already gone: a key's __eq__ may change the dict under us.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
            PyErr_Clear();
        }
    }
    return 0;
}

// `base.rstrip("/")`; an exact str's methods run no other code.
Ref rstrip_of(PyObject *raw_base) {
    if (PyUnicode_CheckExact(raw_base)) return rstrip_slashes(raw_base);
    return call_method(raw_base, names::rstrip, names::slash);
}

// The whole URL for an exact ASCII str `raw_base`, made at once:
// `base + ("/chat/completions" if base.endswith("/v1") else "/v1/chat/completions")`
// with `base = raw_base.rstrip("/")`.  Null, with no exception set, for any
// other base.
Ref ascii_chat_url(PyObject *raw_base) {
    if (!PyUnicode_CheckExact(raw_base) || !PyUnicode_IS_READY(raw_base) ||
        !PyUnicode_IS_ASCII(raw_base)) {
        return {};
    }
    const Py_UCS1 *data = PyUnicode_1BYTE_DATA(raw_base);
    Py_ssize_t end = PyUnicode_GET_LENGTH(raw_base);
    while (end > 0 && data[end - 1] == '/') end--;
    const bool has_v1 =
        end >= 3 && data[end - 3] == '/' && data[end - 2] == 'v' && data[end - 1] == '1';
    static const char chat[] = "/chat/completions";
    static const char v1_chat[] = "/v1/chat/completions";
    Ref url = Ref::steal(PyUnicode_New(end + (has_v1 ? sizeof chat : sizeof v1_chat) - 1, 127));
    if (!url) return {};
    // A new ASCII str is compact: its characters follow its header.
    Py_UCS1 *out = ascii_chars(url.get());
    std::memcpy(out, data, static_cast<size_t>(end));
    if (has_v1) {
        std::memcpy(out + end, chat, sizeof chat - 1);
    } else {
        std::memcpy(out + end, v1_chat, sizeof v1_chat - 1);
    }
    return url;
}

// The attribution headers as last copied: a copy of our own of the exact
// dict bound to FREE_ATTRIBUTION_HEADERS, of exact str keys and plain values
// (releasing it runs no code), while that dict keeps its identity and
// version; and whether it holds a credential key.
struct AttributionCopy {
    PyObject *source = nullptr;  // borrowed: compared by identity, then version
    uint64_t version = 0;
    Ref copy;
    bool credential = true;
};
// Never destroyed, like the module's other process-wide state.
AttributionCopy &attribution_copy = *new AttributionCopy;

// A copy of the exact dict `attribution` (held by the caller), and whether
// it may hold a credential key.  The copy of a dict of plain values is made
// from a copy kept while the dict is unchanged, and known to hold none or
// some.
Ref copy_of_attribution(PyObject *attribution, bool &credential) {
    AttributionCopy &kept = attribution_copy;
    if (attribution != kept.source || version_of(attribution) != kept.version) {
        credential = true;
        if (!plain_dict(attribution)) return dict_copy(attribution);
        Ref copy = dict_copy(attribution);  // no code runs: collections paused
        if (!copy) return {};
        bool found = false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(copy.get(), &pos, &key, &value)) {
            if (is_authorization(key)) found = true;
        }
        // The copy this replaces holds plain values only: releasing it runs
        // no code.
        kept = {attribution, version_of(attribution), std::move(copy), found};
    }
    credential = kept.credential;
    // Held for the copy: a collection at its allocation may run code that
    // replaces the kept copy.
    Ref held = kept.copy;
    return private_copy(held.get());
}

}  // namespace

PyObject *build_endpoint(const Scope &scope, PyObject *api_base, PyObject *headers);

const FunctionRecord build_endpoint_record = {
    {"build_endpoint", __FILE__, __LINE__},
    "build_endpoint(api_base, headers)\n"
    "\n"
    "为 _get_llm_endpoint 构建免费层的 (url, headers)。\n"
    "\n"
    "关键: 不设置 Authorization 头 —— Zen relay 免费层接受匿名请求，\n"
    "对未知 Bearer 返回 401（与 tolvane 的 keyless 策略一致）。",
    {"api_base", "headers"},  // parameters
    2,                        // of them required; the rest default to None
    {"base", "url"},          // its other local names
    [](const Scope &scope, PyObject *const *args) {
        return build_endpoint(scope, args[0], args[1]);
    },
};

PyObject *build_endpoint(const Scope &scope, PyObject *api_base, PyObject *headers) {
    // The URL first: chat completions under the base, with "/v1" unless the
    // base already ends in it.
    const int has_base = scope.check(FM_HERE(), truth(api_base));
    if (has_base < 0) return nullptr;
    Ref raw_base =
        has_base ? Ref::borrow(api_base) : scope.global(FM_HERE(), global::FREE_API_BASE);
    if (!raw_base) return nullptr;
    Ref url = scope.check(FM_HERE(), ascii_chat_url(raw_base.get()));
    if (!url && PyErr_Occurred()) return nullptr;
    if (!url) {
        Ref base = scope.check(FM_HERE(), rstrip_of(raw_base.get()));
        if (!base) return nullptr;
        // base + ("/chat/completions" if base.endswith("/v1") else "/v1/chat/completions")
        int has_v1;
        if (PyUnicode_CheckExact(base.get())) {
            has_v1 = static_cast<int>(
                PyUnicode_Tailmatch(base.get(), names::v1_suffix, 0, PY_SSIZE_T_MAX, 1));
        } else {
            Ref suffix_test =
                scope.check(FM_HERE(), call_method(base.get(), names::endswith, names::v1_suffix));
            if (!suffix_test) return nullptr;
            has_v1 = scope.check(FM_HERE(), truth(suffix_test.get()));
            if (has_v1 < 0) return nullptr;
        }
        PyObject *path = has_v1 ? names::chat_path : names::v1_chat_path;
        url = scope.check(FM_HERE(), PyUnicode_CheckExact(base.get())
                                         ? concat(base.get(), path)
                                         : Ref::steal(PyNumber_Add(base.get(), path)));
        if (!url) return nullptr;
    }

    // Then the headers: the caller's, the attribution, and no credential.
    const int has_headers = scope.check(FM_HERE(), truth(headers));
    if (has_headers < 0) return nullptr;
    Ref merged;
    if (has_headers) {
        merged = scope.check(FM_HERE(), dict_from(headers));
        if (!merged) return nullptr;
    }
    Ref attribution = scope.global(FM_HERE(), global::FREE_ATTRIBUTION_HEADERS);
    if (!attribution) return nullptr;
    bool credential = true;  // whether `merged` may hold a credential key
    if (!merged && PyDict_CheckExact(attribution.get())) {
        // {} updated with an exact dict is that dict's copy.
        merged = scope.check(FM_HERE(), copy_of_attribution(attribution.get(), credential));
        if (!merged) return nullptr;
    } else {
        if (!merged) merged = scope.check(FM_HERE(), Ref::steal(PyDict_New()));
        if (!merged) return nullptr;
        if (dict_update(merged.get(), attribution.get()) < 0) return scope.fail(FM_HERE());
    }
    if (credential && drop_authorization(merged.get()) < 0) return scope.fail(FM_HERE());
    PyObject *result = PyTuple_New(2);
    if (!result) return scope.fail(FM_HERE());
    PyTuple_SET_ITEM(result, 0, url.release());
    PyTuple_SET_ITEM(result, 1, merged.release());
    return result;
}

}  // namespace free_models
