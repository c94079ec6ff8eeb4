"""Saving, loading and pickling the index classes: the saved bytes, round trips, the decoder's
acceptance rules and error texts on forged states, refusal of states that break an index's
invariants, and how `save` treats the file it replaces."""

import copy
import errno
import os
import pickle
import subprocess
import sys
import textwrap

import struct

import msgpack
import numpy as np
import pytest

from marrowdale._core import spatial as sp
from marrowdale import PanicException
from support import ALL_INDEXES, FLOAT_DTYPES, METRICS, exact, points as cloud

KDTree = sp.KDTree
BruteForce = sp.BruteForce
BallTree = sp.BallTree
VPTree = sp.VPTree
RPTree = sp.RPTree
AggTree = sp.AggTree
# Every index class saves and loads; the aggregation tree answers densities, not neighbours.
CLASSES = [getattr(sp, name) for name in ALL_INDEXES]

EOF_MARKER = "IO error while reading marker: failed to fill whole buffer"


def points(n=40, dim=3, dtype=np.float64, seed=7):
    return cloud(n, dim, dtype, seed)


def build(cls, x, metric="euclidean", leaf_size=4):
    if cls is BruteForce:
        return cls(x, metric=metric)
    if cls is AggTree:
        return cls(x, leaf_size=leaf_size, metric=metric, bandwidth=0.2, atol=1e-4)
    return cls(x, leaf_size=leaf_size, metric=metric)


def answers(index, q, k=5, radius=0.3):
    """What an index says about queries q: k-nearest rows and distances, radius hits (for the
    aggregation tree: its densities at q and at the rows it keeps)."""
    if isinstance(index, AggTree):
        return [np.atleast_1d(np.asarray(index.kernel_density(*a))).tolist() for a in ((q,), ())]
    knn = index.query_knn(q, k)
    rad = index.query_radius(q, radius)
    return (
        knn.indices.to_numpy().tolist(),
        knn.distances.to_numpy().tolist(),
        sorted(rad.indices.to_numpy().tolist()),
        None if rad.counts is None else rad.counts.to_numpy().tolist(),
    )


def unpack(state):
    """(tag, record) of an index state, the record as Python lists."""
    return state[0], msgpack.unpackb(state[1:], raw=False, strict_map_key=False)


def repack(tag, record):
    return bytes([tag]) + msgpack.packb(record, use_bin_type=True)


def kd_example_bytes(tag, f32=False):
    """The saved state of a k-d tree over the points [0] and [1] (leaf size 20, Euclidean)."""
    if f32:
        zero, one = "ca 00 00 00 00", "ca 3f 80 00 00"
    else:
        zero, one = "cb 00 00 00 00 00 00 00 00", "cb 3f f0 00 00 00 00 00 00"
    text = (
        f"{tag:02x} 98 91 98 00 02 c0 c0 00 {zero} 91 {zero} 91 {one} 92 00 01"
        f" 93 91 92 02 01 92 01 01 92 {zero} {one} 02 01 14 a9 45 75 63 6c 69 64 65 61 6e c3"
    )
    return bytes.fromhex(text)


BF_F64 = bytes.fromhex(
    "00 98 91 92 00 02 92 00 01 93 91 92 02 01 92 01 01 92 cb 00 00 00 00 00 00 00 00 cb 3f f0 00 00 00 00 00 00"
    " 02 01 02 a9 45 75 63 6c 69 64 65 61 6e c3"
)
BF_F32 = bytes.fromhex(
    "01 98 91 92 00 02 92 00 01 93 91 92 02 01 92 01 01 92 ca 00 00 00 00 ca 3f 80 00 00 02 01 02"
    " a9 45 75 63 6c 69 64 65 61 6e c3"
)


# ---- the saved bytes ----


@pytest.mark.parametrize(
    "cls, dtype, expected",
    [
        (KDTree, np.float64, kd_example_bytes(0)),
        (KDTree, np.float32, kd_example_bytes(1, f32=True)),
        (BruteForce, np.float64, BF_F64),
        (BruteForce, np.float32, BF_F32),
    ],
)
def test_worked_examples_both_ways(cls, dtype, expected, tmp_path):
    index = cls(np.array([[0.0], [1.0]], dtype=dtype))
    assert index.__getstate__() == expected
    path = str(tmp_path / "index.bin")
    index.save(path)
    assert open(path, "rb").read() == expected
    loaded = cls.load(path)
    assert type(loaded) is cls
    assert loaded.dtype == np.dtype(dtype).name
    assert loaded.__getstate__() == expected
    assert answers(loaded, [[0.2]], k=2, radius=1.0) == answers(index, [[0.2]], k=2, radius=1.0)


def test_empty_tree_keeps_infinite_boxes():
    tree = KDTree(np.zeros((0, 2)))
    tag, rec = unpack(tree.__getstate__())
    (node,) = rec[0]
    assert node[:5] == [0, 0, None, None, 0]
    assert node[6] == [np.inf, np.inf] and node[7] == [-np.inf, -np.inf]
    back = sp._reconstruct(KDTree)
    back.__setstate__(tree.__getstate__())
    assert back.__getstate__() == tree.__getstate__()


# ---- round trips ----


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("metric", METRICS)
def test_round_trips_answer_alike(cls, dtype, metric, tmp_path):
    x = points(dtype=dtype)
    index = build(cls, x, metric)
    q = points(6, seed=99).astype(dtype)
    expected = answers(index, q)
    state = index.__getstate__()
    path = str(tmp_path / "index.bin")
    index.save(path)
    copies = [cls.load(path), copy.copy(index), copy.deepcopy(index)]
    copies += [pickle.loads(pickle.dumps(index, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    for c in copies:
        assert type(c) is cls and c is not index
        assert c.dtype == index.dtype
        assert answers(c, q) == expected
        assert c.__getstate__() == state
        c.save(path)
        assert open(path, "rb").read() == state


def test_copies_share_nothing_with_borrowed_points():
    # Built over a NumPy array read in place; the copy keeps its own points.
    x = points()
    tree = KDTree(x, leaf_size=4, copy=False)
    q = points(5, seed=3)
    expected = answers(tree, q)
    clone = copy.deepcopy(tree)
    x[:] = 100.0
    assert answers(clone, q) == expected
    assert answers(tree, q) != expected


def test_reduce_and_reconstruct():
    tree = KDTree(points())
    fn, args, state = tree.__reduce__()
    assert fn is sp._reconstruct
    assert args == (KDTree,)
    assert state == tree.__getstate__()
    empty = sp._reconstruct(cls=BruteForce)
    assert type(empty) is BruteForce and empty.dtype == "uninitialized"
    with pytest.raises(ValueError, match=exact("Tree is uninitialized")):
        empty.query_knn([0.0, 0.0, 0.0], 1)
    for other in (sp.SpatialResult, int, "KDTree"):
        with pytest.raises(ValueError, match=exact("Unknown spatial type for reconstruction")):
            sp._reconstruct(other)

    class Odd:
        def __eq__(self, other):
            raise RuntimeError("no comparing")

    with pytest.raises(RuntimeError, match="no comparing"):
        sp._reconstruct(Odd())


def test_setstate_switches_element_type_and_replaces_index():
    tree = KDTree(points(dtype=np.float64))
    other = KDTree(points(10, 2, dtype=np.float32))
    tree.__setstate__(other.__getstate__())
    assert tree.dtype == "float32"
    assert tree.__getstate__() == other.__getstate__()


def test_float64_state_read_as_float32():
    x = np.array([[0.1], [1.0 / 3.0]])
    state = BruteForce(x).__getstate__()
    narrowed = sp._reconstruct(BruteForce)
    narrowed.__setstate__(b"\x01" + state[1:])
    assert narrowed.dtype == "float32"
    assert narrowed.data().to_numpy().tolist() == x.astype(np.float32).astype(np.float64).tolist()


def test_trailing_bytes_are_ignored(tmp_path):
    tree = KDTree(points())
    path = str(tmp_path / "t.bin")
    with open(path, "wb") as f:
        f.write(tree.__getstate__() + b"\xc1 anything")
    assert KDTree.load(path).__getstate__() == tree.__getstate__()


def test_load_on_an_instance_makes_a_new_object(tmp_path):
    a = KDTree(points(seed=1))
    b = KDTree(points(seed=2))
    path = str(tmp_path / "a.bin")
    a.save(path)
    before = b.__getstate__()
    c = b.load(path)
    assert c is not b and b.__getstate__() == before and c.__getstate__() == a.__getstate__()


def test_method_signatures():
    for name, signature in [
        ("save", "($self, path)"),
        ("load", "(path)"),
        ("__getstate__", "($self)"),
        ("__setstate__", "($self, state)"),
        ("__reduce__", "($self)"),
    ]:
        for cls in CLASSES:
            assert getattr(cls, name).__text_signature__ == signature
    assert sp._reconstruct.__text_signature__ == "(cls)"
    assert sp._reconstruct.__doc__ == "Pickle helper: creates an uninitialized instance for `__setstate__` to populate."


# ---- the Python-side refusals ----


def test_argument_refusals(tmp_path):
    tree = KDTree(points())
    with pytest.raises(TypeError, match=exact("argument 'path': 'int' object cannot be cast as 'str'")):
        tree.save(3)
    with pytest.raises(TypeError, match=exact("argument 'path': 'PosixPath' object cannot be cast as 'str'")):
        tree.save(tmp_path / "x.bin")
    with pytest.raises(TypeError, match=exact("argument 'path': 'bytes' object cannot be cast as 'str'")):
        KDTree.load(b"x.bin")
    with pytest.raises(UnicodeEncodeError):
        tree.save("\udcff.bin")
    with pytest.raises(ValueError, match=exact("file name contained an unexpected NUL byte")):
        tree.save(str(tmp_path / "a\0b"))
    with pytest.raises(ValueError, match=exact("file name contained an unexpected NUL byte")):
        KDTree.load("a\0b")
    with pytest.raises(TypeError):
        tree.save()
    before = tree.__getstate__()
    for wrong in (bytearray(before), memoryview(before)):
        with pytest.raises(TypeError, match="^argument 'state': '(bytearray|memoryview)' object cannot be cast as 'bytes'$"):
            tree.__setstate__(wrong)
    assert tree.__getstate__() == before


@pytest.mark.parametrize("cls", CLASSES)
def test_uninitialized_objects_have_no_state(cls, tmp_path):
    empty = sp._reconstruct(cls)
    path = tmp_path / "x.bin"
    for call in (lambda: empty.save(str(path)), empty.__getstate__, empty.__reduce__, lambda: pickle.dumps(empty)):
        with pytest.raises(ValueError, match=exact("Tree is uninitialized")):
            call()
    assert not path.exists()
    path.write_bytes(b"old")
    with pytest.raises(ValueError, match=exact("Tree is uninitialized")):
        empty.save(str(path))
    assert path.read_bytes() == b"old"


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "Empty file"),
        (b"\x00", EOF_MARKER),
        (b"\x02\x90", "Unknown dtype tag: 2"),
        (b"\xff", "Unknown dtype tag: 255"),
    ],
)
def test_load_refusals(content, message, tmp_path):
    path = tmp_path / "x.bin"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=exact(message)):
        KDTree.load(str(path))
    tree = KDTree(points())
    before = tree.__getstate__()
    with pytest.raises(ValueError, match=exact("Empty state" if not content else message)):
        tree.__setstate__(content)
    assert tree.__getstate__() == before


def test_os_errors_are_value_errors(tmp_path):
    with pytest.raises(ValueError, match=exact("No such file or directory (os error 2)")):
        KDTree.load(str(tmp_path / "missing.bin"))
    with pytest.raises(ValueError, match=exact("No such file or directory (os error 2)")):
        KDTree(points()).save(str(tmp_path / "no" / "such" / "dir.bin"))
    with pytest.raises(ValueError, match=exact("Is a directory (os error 21)")):
        KDTree(points()).save(str(tmp_path))
    with pytest.raises(ValueError, match=exact("Is a directory (os error 21)")):
        KDTree.load(str(tmp_path))


# ---- the decoder's acceptance rules, on forged states ----


KD_FIELDS = ["nodes", "indices", "data", "n_points", "dim", "leaf_size", "metric", "data_is_reordered"]
KD_NODE_FIELDS = ["start", "end", "left", "right", "axis", "split", "bbox_min", "bbox_max"]


def small_kd():
    return KDTree(points(8, 2), leaf_size=2)


def kd_record():
    return unpack(small_kd().__getstate__())[1]


def packed(obj):
    return msgpack.packb(obj, use_bin_type=True)


def kd_map_state(record, extra=(), drop=(), keys=None, order=None):
    names = keys or KD_FIELDS
    pairs = [(k, v) for k, v in zip(names, record) if k not in drop]
    if order:
        pairs = [pairs[i] for i in order]
    packer = msgpack.Packer(use_bin_type=True)
    out = packer.pack_map_header(len(pairs) + len(extra))
    for k, v in pairs:
        out += packer.pack(k) + packer.pack(v)
    for k, v in extra:
        out += k + v
    return b"\x00" + out


def test_map_form_records_read_alike():
    tree = small_kd()
    state = tree.__getstate__()
    rec = kd_record()
    p = msgpack.Packer(use_bin_type=True)
    forged = [
        kd_map_state(rec, order=[7, 6, 5, 4, 3, 2, 1, 0]),
        kd_map_state(rec, keys=list(range(8))),
        kd_map_state(rec, extra=[(p.pack("comment"), p.pack([[1, 2], {"a": None}])), (p.pack(8), p.pack(1.5))]),
        kd_map_state(rec, extra=[(p.pack(b"unknown"), p.pack(True))]),
    ]
    # Nodes in map form, without their optional child links in the leaves.
    nodes = []
    for n in rec[0]:
        fields = dict(zip(KD_NODE_FIELDS, n))
        if fields["left"] is None:
            del fields["left"], fields["right"]
        nodes.append(fields)
    forged.append(b"\x00" + packed([nodes] + rec[1:]))
    # bbox_max given before bbox_min.
    swapped = [{k: dict(zip(KD_NODE_FIELDS, n))[k] for k in reversed(KD_NODE_FIELDS)} for n in rec[0]]
    forged.append(b"\x00" + packed([swapped] + rec[1:]))
    forged.append(state + b"\x93\x01")
    for f in forged:
        t = sp._reconstruct(KDTree)
        t.__setstate__(f)
        assert t.__getstate__() == state


def test_nesting_limit():
    rec = kd_record()
    p = msgpack.Packer(use_bin_type=True)

    def nested(depth):
        return kd_map_state(rec, extra=[(p.pack("x"), b"\x91" * depth + b"\x00")])

    t = sp._reconstruct(KDTree)
    t.__setstate__(nested(1022))
    with pytest.raises(ValueError, match=exact("depth limit exceeded")):
        t.__setstate__(nested(1023))


def kd_node_map_state(extra, drop=()):
    """A state whose first node is a map of its fields without `drop`, then the `extra` entries."""
    rec = kd_record()
    node = dict(zip(KD_NODE_FIELDS, rec[0][0]))
    entries = [(k, v) for k, v in node.items() if k not in drop and k not in ("left", "right", "bbox_min", "bbox_max")]
    entries += extra
    p = msgpack.Packer(use_bin_type=True)
    body = p.pack_map_header(len(entries)) + b"".join(p.pack(k) + p.pack(v) for k, v in entries)
    nodes = p.pack_array_header(len(rec[0])) + body + b"".join(p.pack(n) for n in rec[0][1:])
    return b"\x00\x98" + nodes + b"".join(p.pack(f) for f in rec[1:])


def kd_with(path, value):
    """A float64 k-d tree state with the value at `path` (indices into the record) replaced."""
    rec = kd_record()
    target = rec
    for i in path[:-1]:
        target = target[i]
    target[path[-1]] = value
    return b"\x00" + packed(rec)


@pytest.mark.parametrize(
    "forge, message",
    [
        (lambda: b"\x00" + packed(kd_record() + [0]), "array had incorrect length, expected 8"),
        (lambda: b"\x00" + packed(kd_record()[:7]), "invalid length 7, expected struct KDTree with 8 elements"),
        (lambda: kd_with([0, 0], kd_record()[0][0] + [0]), "array had incorrect length, expected 8"),
        (lambda: kd_with([0, 0], kd_record()[0][0][:2]), "invalid length 2, expected struct KDNode with 8 elements"),
        (lambda: kd_map_state(kd_record(), drop={"dim"}), "missing field `dim`"),
        (lambda: b"\x00\x80", "missing field `nodes`"),
        (lambda: kd_map_state(kd_record(), extra=[(packed("dim"), packed(2))]), "duplicate field `dim`"),
        (lambda: kd_map_state(kd_record(), extra=[(b"\xd0\x00", packed(1))]), "invalid type: integer `0`, expected field identifier"),
        (lambda: b"\x00" + packed("KDTree"), 'invalid type: string "KDTree", expected struct KDTree'),
        (lambda: b"\x00\xc4\x00", "invalid length 0, expected struct KDTree with 8 elements"),
        (lambda: b"\x00\xc4\x01\x05", "invalid type: integer `5`, expected a sequence"),
        (lambda: kd_with([0], b"\x07"), "invalid type: integer `7`, expected struct KDNode"),
        (lambda: kd_with([0], b""), "KDTree record: k-d tree nodes are not in pre-order at node 0"),
        (lambda: kd_with([6], "euclidean"), "unknown variant `euclidean`, expected one of `Euclidean`, `Manhattan`, `Chebyshev`, `Cosine`"),
        (lambda: kd_with([6], 4), "invalid value: integer `4`, expected variant index 0 <= i < 4"),
        (lambda: kd_with([6], {"Cosine": 1}), "wrong msgpack marker FixPos(1)"),
        (lambda: kd_with([6], {"Cosine": None, "Manhattan": None}), "array had incorrect length, expected 2"),
        (lambda: kd_with([7], 1), "invalid type: integer `1`, expected a boolean"),
        (lambda: kd_with([7], "yes"), "wrong msgpack marker FixStr(3)"),
        (lambda: kd_with([3], -1), "invalid value: integer `-1`, expected an unsigned integer"),
        (lambda: kd_with([3], 8.0), "invalid type: floating point `8.0`, expected an unsigned integer"),
        (lambda: kd_with([3], None), "invalid type: unit value, expected an unsigned integer"),
        (lambda: kd_with([3], [8]), "wrong msgpack marker FixArray(1)"),
        (lambda: kd_with([0, 0, 5], True), "invalid type: boolean `true`, expected a 64-bit float"),
        (lambda: kd_with([0, 0, 5], "x"), "wrong msgpack marker FixStr(1)"),
        (lambda: kd_with([2, 2], {"a": 1}), "invalid type: map, expected a sequence"),
        (lambda: kd_with([2, 2], "ab\xff"), 'invalid type: string "abÿ", expected a sequence'),
        (lambda: b"\x00" + packed(kd_record())[:-1], EOF_MARKER),
        (lambda: b"\x00\x98\x91\x98\x00\xcd\x01", "IO error while reading data: failed to fill whole buffer"),
        (lambda: b"\x00\xa5abc", "IO error while reading data: unexpected end of file"),
        (lambda: b"\x00\xc1", "wrong msgpack marker Reserved"),
        (lambda: b"\x00\xd4\x01\x00", "invalid type: an extension value, expected struct KDTree"),
        (lambda: kd_node_map_state([("left", None), ("left", None)]), "duplicate field `left`"),
        (lambda: kd_map_state(kd_record(), extra=[(packed("note"), b"\x92\x01\xc1")]), "wrong msgpack marker Reserved"),
        (lambda: kd_node_map_state([("split", 0.0)], drop={"split"}), "missing field `bbox_min`"),
    ],
)
def test_decoder_refusals(forge, message):
    tree = small_kd()
    before = tree.__getstate__()
    q = points(3, 2, seed=5)
    expected = answers(tree, q)
    with pytest.raises(ValueError, match=exact(message)):
        tree.__setstate__(forge())
    assert tree.__getstate__() == before and answers(tree, q) == expected


def kd_splice(rec, i, value):
    """A k-d tree state whose field i is the raw MessagePack bytes `value`."""
    fields = [packed(f) for f in rec]
    fields[i] = value
    return b"\x00\x98" + b"".join(fields)


def test_accepted_number_and_enumeration_forms():
    rec = kd_record()
    state = small_kd().__getstate__()
    for i, value in [
        (3, b"\xd1\x00\x08"),  # n_points as a signed 16-bit 8
        (6, b"\x00"),  # the metric by position
        (6, b"\x81\xa9Euclidean\xc0"),
        (6, b"\x81\x00\xc0"),
        (6, b"\xc4\x09Euclidean"),
        (0, packed([[n[0], n[1], n[2], n[3], n[4], int(n[5])] + n[6:] if n[5] == int(n[5]) else n for n in rec[0]])),
    ]:
        t = sp._reconstruct(KDTree)
        t.__setstate__(kd_splice(rec, i, value))
        assert t.__getstate__() == state
    # Field names given as binary keys; the node record in map form.
    bf_map = unpack(BF_F64)[1]
    bf_map[0] = [{"end": 2, b"start": 0}]
    p = msgpack.Packer(use_bin_type=True)
    named = dict(zip([f.encode() for f in KD_FIELDS], bf_map))
    index = sp._reconstruct(BruteForce)
    index.__setstate__(b"\x00" + p.pack(named))
    assert index.__getstate__() == BF_F64
    # Binary values stand for lists of small unsigned integers, and for records of them.
    bf = unpack(BF_F64)[1]
    bf[0] = [b"\x00\x02"]
    bf[1] = b"\x00\x01"
    index = sp._reconstruct(BruteForce)
    index.__setstate__(b"\x00" + packed(bf))
    assert index.__getstate__() == BF_F64


@pytest.mark.parametrize(
    "forge, message",
    [
        (lambda r: r.append(1), "array had incorrect length, expected 8"),
        (lambda r: r.pop(), "invalid length 7, expected struct BruteForce with 8 elements"),
        (lambda r: r[0].__setitem__(0, [0, 2, 5]), "array had incorrect length, expected 2"),
        (lambda r: r[0].__setitem__(0, {"end": 2}), "missing field `start`"),
        (lambda r: r.__setitem__(0, b"\x01"), "invalid type: integer `1`, expected struct BFNode"),
    ],
)
def test_brute_force_record_refusals(forge, message):
    rec = unpack(BF_F64)[1]
    forge(rec)
    with pytest.raises(ValueError, match=exact(message)):
        sp._reconstruct(BruteForce).__setstate__(b"\x00" + packed(rec))


# ---- states that decode but break an index's invariants ----


def kd_broken(change):
    rec = kd_record()
    change(rec)
    return b"\x00" + packed(rec)


def set_at(path, value):
    def change(rec):
        target = rec
        for i in path[:-1]:
            target = target[i]
        target[path[-1]] = value

    return change


KD_CORRUPTIONS = {
    "indices too short": lambda r: r.__setitem__(1, r[1][:-1]),
    "row out of range": set_at([1, 0], 8),
    "not a permutation": lambda r: r[1].__setitem__(1, r[1][0]),
    "storage too short": lambda r: r[2].__setitem__(2, r[2][2][:-1]),
    "strides not row-major": set_at([2, 1], [1, 2]),
    "shape product overflows": set_at([2, 0], [[2**62, 8]]),
    "data not 2-d": lambda r: r[2].__setitem__(0, [[16]]) or r[2].__setitem__(1, [1]),
    "n_points differs": set_at([3], 9),
    "dim differs": set_at([4], 3),
    "leaf size 0": set_at([5], 0),
    "child out of range": set_at([0, 0, 3], 99),
    "child links back": set_at([0, 1, 2], 0),
    "child is itself": set_at([0, 0, 2], 0),
    "one child only": set_at([0, 0, 3], None),
    "leaf with children": lambda r: r[0][2].__setitem__(2, 3) or r[0][2].__setitem__(3, 4),
    "range past the points": set_at([0, 0, 1], 9),
    "range reversed": lambda r: r[0][2].__setitem__(0, 2) or r[0][2].__setitem__(1, 0),
    "split axis not below dim": set_at([0, 0, 4], 2),
    "box of other length": set_at([0, 1, 6], [0.0]),
    "no nodes": set_at([0], []),
    "extra node": lambda r: r[0].append(list(r[0][-1])),
}


@pytest.mark.parametrize("name", sorted(KD_CORRUPTIONS))
def test_broken_kd_states_are_refused(name, tmp_path):
    forged = kd_broken(KD_CORRUPTIONS[name])
    tree = small_kd()
    before = tree.__getstate__()
    q = points(3, 2, seed=5)
    expected = answers(tree, q)
    with pytest.raises(ValueError, match=r"^(KDTree|NdArray) record: "):
        tree.__setstate__(forged)
    assert tree.__getstate__() == before and answers(tree, q) == expected
    path = tmp_path / "broken.bin"
    path.write_bytes(forged)
    with pytest.raises(ValueError, match=r"^(KDTree|NdArray) record: "):
        KDTree.load(str(path))


BF_CORRUPTIONS = {
    "two nodes": lambda r: r[0].append([0, 2]),
    "node past the points": set_at([0, 0, 1], 3),
    "indices not the identity": set_at([1], [1, 0]),
    "leaf size not the point count": set_at([5], 3),
    "rows not in position order": set_at([7], False),
    "dim differs": set_at([4], 2),
    "storage too long": lambda r: r[2][2].append(2.0),
}


@pytest.mark.parametrize("name", sorted(BF_CORRUPTIONS))
def test_broken_brute_force_states_are_refused(name):
    rec = unpack(BF_F64)[1]
    BF_CORRUPTIONS[name](rec)
    index = BruteForce(np.array([[0.0], [1.0]]))
    with pytest.raises(ValueError, match=r"^(BruteForce|NdArray) record: "):
        index.__setstate__(b"\x00" + packed(rec))
    assert index.__getstate__() == BF_F64


# ---- how save treats the file it replaces ----


def files_in(directory):
    return sorted(os.listdir(directory))


def test_save_keeps_modes_and_links(tmp_path):
    tree = KDTree(points())
    state = tree.__getstate__()
    old_mask = os.umask(0o027)
    try:
        fresh = tmp_path / "fresh.bin"
        tree.save(str(fresh))
        assert fresh.stat().st_mode & 0o777 == 0o640
    finally:
        os.umask(old_mask)
    existing = tmp_path / "existing.bin"
    existing.write_bytes(b"old content")
    existing.chmod(0o600)
    tree.save(str(existing))
    assert existing.read_bytes() == state and existing.stat().st_mode & 0o777 == 0o600
    target = tmp_path / "target.bin"
    target.write_bytes(b"old")
    link = tmp_path / "link.bin"
    link.symlink_to("target.bin")
    tree.save(str(link))
    assert link.is_symlink() and target.read_bytes() == state
    dangling = tmp_path / "dangling.bin"
    dangling.symlink_to("made-by-save.bin")
    tree.save(str(dangling))
    assert dangling.is_symlink() and (tmp_path / "made-by-save.bin").read_bytes() == state
    assert files_in(tmp_path) == ["dangling.bin", "existing.bin", "fresh.bin", "link.bin", "made-by-save.bin", "target.bin"]


def attributes(path):
    """The extended attributes of the file at `path` (not following a last symbolic link)."""
    return {name: os.getxattr(path, name, follow_symlinks=False) for name in os.listxattr(path, follow_symlinks=False)}


def set_attribute(path, name, value):
    """Sets an extended attribute, or skips where the file system keeps none of its kind (tmpfs
    without user attributes, a mount without access lists)."""
    try:
        os.setxattr(path, name, value)
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip(f"the file system refuses {name}")
        raise


def access_list(uid):
    """A POSIX access control list in the kernel's form: the owner, user `uid` and the mask rw,
    the group and others r."""
    everyone = 0xFFFFFFFF
    entries = [(0x01, 6, everyone), (0x02, 6, uid), (0x04, 4, everyone), (0x10, 6, everyone), (0x20, 4, everyone)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


# Each case gives the file a save replaces its attributes (its directory a default list).
def user_attributes(path):
    set_attribute(path, "user.origin", b"survey 7")
    set_attribute(path, "user.empty", b"")


def an_access_list(path):
    user_attributes(path)
    set_attribute(path, "system.posix_acl_access", access_list(12345))


def a_default_list_on_its_directory(path):
    # Made after the file, which has no access list of its own; a new file would inherit one.
    set_attribute(path.parent, "system.posix_acl_default", access_list(12345))


@pytest.mark.parametrize("layout", [user_attributes, an_access_list, a_default_list_on_its_directory], ids=lambda f: f.__name__)
def test_save_keeps_extended_attributes(layout, tmp_path):
    # A rewrite in place keeps a file's extended attributes (and so its access lists): a save does.
    d = tmp_path / "files"
    d.mkdir()
    path = d / "index.bin"
    path.write_bytes(b"the old index")
    layout(path)
    before = (attributes(path), os.stat(path).st_mode)
    tree = KDTree(points())
    tree.save(str(path))
    assert path.read_bytes() == tree.__getstate__()
    assert (attributes(path), os.stat(path).st_mode) == before
    assert files_in(d) == ["index.bin"]


def test_failed_save_leaves_the_old_file(tmp_path):
    # A file size limit makes the write fail part way; the old file must survive whole.
    path = tmp_path / "index.bin"
    path.write_bytes(b"the old index")
    script = textwrap.dedent(
        f"""
        import resource, signal
        import numpy as np
        from marrowdale._core import spatial as sp
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        tree = sp.KDTree(np.random.default_rng(1).random((5000, 3)))
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            tree.save({str(path)!r})
        except ValueError as e:
            print(e)
        """
    )
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "File too large (os error 27)"
    assert path.read_bytes() == b"the old index"
    assert files_in(tmp_path) == ["index.bin"]


@pytest.mark.parametrize("cls", CLASSES)
def test_damaged_states_load_or_refuse(cls):
    # Bytes flipped, cut or inserted at random: each state either loads into an index that
    # answers queries, or is refused with ValueError; nothing else happens.
    state = build(cls, points(12, 2), leaf_size=2).__getstate__()
    rng = np.random.default_rng(11)
    q = points(2, 2, seed=4)
    for _ in range(3000):
        damaged = bytearray(state)
        for _ in range(rng.integers(1, 4)):
            if len(damaged) < 2:
                break
            at = int(rng.integers(1, len(damaged)))
            kind = rng.integers(0, 3)
            if kind == 0:
                damaged[at] = int(rng.integers(0, 256))
            elif kind == 1:
                del damaged[at:]
            else:
                damaged.insert(at, int(rng.integers(0, 256)))
        index = sp._reconstruct(cls)
        try:
            index.__setstate__(bytes(damaged))
        except ValueError:
            continue
        answers(index, q, k=3, radius=0.5)


def test_save_writes_special_files_in_place():
    # A device cannot be replaced by a rename; it is written to, and stays the device it was.
    KDTree(points()).save(os.devnull)
    assert not os.path.isfile(os.devnull) and os.path.exists(os.devnull)


def test_a_fifo_reader_gets_the_whole_state(tmp_path):
    # The reader of a FIFO reads to the end of the stream, which comes when its writers close it:
    # the state must arrive whole, through one opening.
    fifo = tmp_path / "index.fifo"
    os.mkfifo(fifo)
    tree = KDTree(points())
    for _ in range(20):
        reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
        try:
            tree.save(str(fifo))
            assert reader.communicate(timeout=30)[0] == tree.__getstate__()
        finally:
            if reader.poll() is None:
                reader.kill()
                reader.wait()
    assert files_in(tmp_path) == ["index.fifo"]


# ---- saves that a plain rewrite (create or truncate, write) would make ----

SAVER = textwrap.dedent(
    """
    import os, sys
    import numpy as np
    from marrowdale._core import spatial as sp
    tree = sp.KDTree(np.arange(12.0).reshape(6, 2))
    directory, name, user = sys.argv[1:]
    os.chdir(directory)  # before giving up root: the saver needs no way in from above
    if user != "-":
        uid, gid = map(int, user.split(":"))
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    try:
        tree.save(name)
        print("saved")
    except ValueError as e:
        print(e)
    """
)
SAVED_STATE = KDTree(np.arange(12.0).reshape(6, 2)).__getstate__()


def nobody():
    """(uid, gid) of a user who is not the caller and in none of its groups: the saver of the
    cases about permissions and owners, run as root (as in CI) in a process that drops to it."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")
    try:
        import pwd

        entry = pwd.getpwnam("nobody")
        return entry.pw_uid, entry.pw_gid
    except KeyError:
        return 65534, 65534


def old_file(path, mode=0o666, owner=None):
    path.write_bytes(b"the old index")
    path.chmod(mode)
    if owner is not None:
        os.chown(path, *owner)
    return path


def locked_directory(path):
    path.mkdir()
    path.chmod(0o555)  # the saver may write the files inside but create none
    return path


# Each case lays out files in `d` for a saver (None: the caller itself) and returns the name the
# saver saves to and the names that must hold the new state afterwards.
def long_name(d, saver):
    name = "n" * 255
    old_file(d / name)
    return name, [name]


def new_long_name(d, saver):
    return "é" * 127 + "x", ["é" * 127 + "x"]


def hard_link(d, saver):
    old_file(d / "index.bin")
    os.link(d / "index.bin", d / "other-name.bin")
    return "index.bin", ["index.bin", "other-name.bin"]


def in_locked_directory(d, saver):
    old_file(locked_directory(d / "locked") / "index.bin")
    return "locked/index.bin", ["locked/index.bin"]


def link_into_locked_directory(d, saver):
    old_file(locked_directory(d / "locked") / "index.bin")
    (d / "link.bin").symlink_to("locked/index.bin")
    return "link.bin", ["locked/index.bin"]


def of_another_user(d, saver):
    old_file(d / "index.bin", owner=(0, 0))
    return "index.bin", ["index.bin"]


def of_another_group(d, saver):
    old_file(d / "index.bin", mode=0o644, owner=(saver[0], 0))
    return "index.bin", ["index.bin"]


def attributes_it_cannot_read(d, saver):
    # Its own file, open to it for writing only: its user attributes can't be read to be copied.
    path = old_file(d / "index.bin", mode=0o200, owner=saver)
    set_attribute(path, "user.origin", b"survey 7")
    return "index.bin", ["index.bin"]


def not_writable(d, saver):
    old_file(d / "index.bin", mode=0o444)
    return "index.bin", []


def trailing_slash(d, saver):
    return "missing.bin/", []


def tree_status(d):
    """Every entry under `d` with its kind, permission bits, owner and extended attributes (not its
    content)."""
    status = {}
    for root, dirs, files in os.walk(d):
        for entry in dirs + files:
            path = os.path.join(root, entry)
            st = os.lstat(path)
            status[os.path.relpath(path, d)] = (st.st_mode, st.st_uid, st.st_gid, attributes(path))
    return status


@pytest.mark.parametrize(
    "layout, as_nobody, outcome, same_file",
    [
        # A temporary named after the target still fits a name of 255 bytes, so that file is
        # replaced (a new file) and a failure could not have damaged it.
        (long_name, False, "saved", False),
        (new_long_name, False, "saved", None),
        # Where a rename would leave other names with the old bytes, or can't be made, or would
        # give the file to the saver, the file is written in place and stays the same file.
        (hard_link, False, "saved", True),
        (in_locked_directory, True, "saved", True),
        (link_into_locked_directory, True, "saved", True),
        (of_another_user, True, "saved", True),
        (of_another_group, True, "saved", True),
        (attributes_it_cannot_read, True, "saved", True),
        # Refused as the plain rewrite refuses, with its text.
        (not_writable, True, "Permission denied (os error 13)", True),
        (trailing_slash, False, "Is a directory (os error 21)", None),
    ],
    ids=lambda v: v.__name__ if callable(v) else None,
)
def test_save_succeeds_wherever_a_plain_rewrite_would(layout, as_nobody, outcome, same_file, tmp_path):
    d = tmp_path / "files"
    d.mkdir(mode=0o777)
    d.chmod(0o777)
    saver = nobody() if as_nobody else None
    name, holders = layout(d, saver)
    before = tree_status(d)
    inode = os.stat(d / name).st_ino if same_file is not None else None
    user = "-" if saver is None else f"{saver[0]}:{saver[1]}"
    done = subprocess.run([sys.executable, "-P", "-c", SAVER, str(d), name, user], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == outcome
    after = tree_status(d)
    if outcome == "saved" and name not in before:
        before[name] = after.get(name)  # the one new entry
    assert after == before  # no temporary left, no owner, mode or link changed
    for holder in holders:
        assert (d / holder).read_bytes() == SAVED_STATE
    if outcome != "saved" and name in before:
        assert (d / name).read_bytes() == b"the old index"
    if same_file is not None:
        assert (os.stat(d / name).st_ino == inode) == same_file


# ---- the ball, vantage-point and random-projection tree records ----


def f64(x):
    return "cb " + struct.pack(">d", x).hex(" ")


def f32(x):
    return "ca " + struct.pack(">f", x).hex(" ")


EUCLIDEAN = "a9 45 75 63 6c 69 64 65 61 6e"
DATA_2x1_F64 = "93 91 92 02 01 92 01 01 92 " + f64(0.0) + " " + f64(1.0)
DATA_2x1_F32 = "93 91 92 02 01 92 01 01 92 " + f32(0.0) + " " + f32(1.0)


def ball_example_bytes(tag, radius):
    """A ball tree over the points [0] and [1]: one leaf, centre [0.5] and the given radius."""
    fl, data = (f64, DATA_2x1_F64) if tag == 0 else (f32, DATA_2x1_F32)
    node = f"96 91 {fl(0.5)} {fl(radius)} 00 02 c0 c0"
    return bytes.fromhex(f"{tag:02x} 98 91 {node} 92 00 01 {data} 02 01 14 {EUCLIDEAN} c3")


def vp_example_bytes(tag, selection="81 a8 56 61 72 69 61 6e 63 65 91 0a"):
    fl, data = (f64, DATA_2x1_F64) if tag == 0 else (f32, DATA_2x1_F32)
    node = f"97 00 02 c0 c0 {fl(0.0)} 91 {fl(0.5)} {fl(0.5)}"
    return bytes.fromhex(f"{tag:02x} 99 91 {node} 92 00 01 {data} 02 01 14 {EUCLIDEAN} {selection} c3")


def splitmix_words(seed):
    """The four generator words that a seed gives (SplitMix64), as saved: shortest unsigned forms."""
    mask = (1 << 64) - 1
    words = []
    for i in range(4):
        z = (seed + (i + 1) * 0x9E3779B97F4A7C15) & mask
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        words.append(z ^ (z >> 31))
    return msgpack.packb(words).hex(" ")


def rp_example_bytes(tag, seed=0):
    data = DATA_2x1_F64 if tag == 0 else DATA_2x1_F32
    node = f"96 00 02 c0 c0 a5 45 6d 70 74 79 {f64(0.0)}"
    return bytes.fromhex(
        f"{tag:02x} 9a 91 {node} 92 00 01 {data} 02 01 14 {EUCLIDEAN} a8 47 61 75 73 73 69 61 6e"
        f" 91 {splitmix_words(seed)} c3"
    )


TWO_POINTS = [[0.0], [1.0]]


@pytest.mark.parametrize(
    "make, dtype, expected",
    [
        # The build widens a float64 radius by 1.00000001; in float32 that factor rounds to 1.
        (lambda x: BallTree(x), np.float64, ball_example_bytes(0, 0.5 * 1.00000001)),
        (lambda x: BallTree(x), np.float32, ball_example_bytes(1, 0.5)),
        (lambda x: VPTree(x), np.float64, vp_example_bytes(0)),
        (lambda x: VPTree(x), np.float32, vp_example_bytes(1)),
        (lambda x: VPTree(x, selection="first"), np.float64, vp_example_bytes(0, "a5 46 69 72 73 74")),
        (lambda x: RPTree(x), np.float64, rp_example_bytes(0)),
        (lambda x: RPTree(x), np.float32, rp_example_bytes(1)),
        (lambda x: RPTree(x, seed=12345), np.float32, rp_example_bytes(1, 12345)),
    ],
)
def test_tree_worked_examples_both_ways(make, dtype, expected, tmp_path):
    index = make(np.array(TWO_POINTS, dtype=dtype))
    assert index.__getstate__() == expected
    cls = type(index)
    path = str(tmp_path / "index.bin")
    index.save(path)
    loaded = cls.load(path)
    assert loaded.dtype == np.dtype(dtype).name and loaded.__getstate__() == expected
    assert answers(loaded, [[0.2]], k=2, radius=1.0) == answers(index, [[0.2]], k=2, radius=1.0)


@pytest.mark.parametrize("tag", [0, 1])
def test_ball_node_example_reads_back(tag):
    # The node of the worked example exactly (radius 0.5), read and written again unchanged.
    state = ball_example_bytes(tag, 0.5)
    tree = sp._reconstruct(BallTree)
    tree.__setstate__(state)
    assert tree.__getstate__() == state


def test_vp_selection_forms():
    base = vp_example_bytes(0)
    tag, rec = unpack(base)
    for given, written in [
        ("Random", "Random"),
        ({"First": None}, "First"),
        (1, "Random"),
        ({2: {"sample_size": 3}}, {"Variance": [3]}),
        ({"Variance": {0: 4, "other": 1}}, {"Variance": [4]}),
    ]:
        rec[7] = given
        tree = sp._reconstruct(VPTree)
        tree.__setstate__(repack(tag, rec))
        assert unpack(tree.__getstate__())[1][7] == written
    for given, message in [
        ("Variance", "invalid type: a variant name without its data, expected a variant with named fields"),
        ({"Variance": []}, "invalid length 0, expected struct variant VantagePointSelection::Variance with 1 element"),
        ({"Variance": [1, 2]}, "array had incorrect length, expected 1"),
        ({"Variance": {}}, "missing field `sample_size`"),
        ({"First": 5}, "wrong msgpack marker FixPos(5)"),
        ({"First": None, "Random": None}, "array had incorrect length, expected 2"),
        ("variance", "unknown variant `variance`, expected one of `First`, `Random`, `Variance`"),
        (3, "invalid value: integer `3`, expected variant index 0 <= i < 3"),
    ]:
        rec[7] = given
        with pytest.raises(ValueError, match=exact(message)):
            sp._reconstruct(VPTree).__setstate__(repack(tag, rec))


@pytest.mark.parametrize(
    "cls, record, n_fields",
    [(BallTree, "BallTree", 8), (VPTree, "VPTree", 9), (RPTree, "RPTree", 10)],
)
def test_tree_record_lengths(cls, record, n_fields):
    tag, rec = unpack(cls(np.array(TWO_POINTS)).__getstate__())
    with pytest.raises(ValueError, match=exact(f"array had incorrect length, expected {n_fields}")):
        sp._reconstruct(cls).__setstate__(repack(tag, rec + [0]))
    short = f"invalid length {n_fields - 1}, expected struct {record} with {n_fields} elements"
    with pytest.raises(ValueError, match=exact(short)):
        sp._reconstruct(cls).__setstate__(repack(tag, rec[:-1]))
    names = {
        BallTree: ["center", "radius", "start", "end", "left", "right"],
        VPTree: ["start", "end", "left", "right", "radius", "center", "bounding_radius"],
        RPTree: ["start", "end", "left", "right", "direction", "split"],
    }[cls]
    # A node map without its child links reads as a leaf; keyed by position it reads alike.
    by_name = {k: v for k, v in zip(names, rec[0][0]) if k not in ("left", "right")}
    by_position = {i: v for i, v in enumerate(rec[0][0])}
    for node in (by_name, by_position):
        tree = sp._reconstruct(cls)
        tree.__setstate__(repack(tag, [[node]] + rec[1:]))
        assert tree.__getstate__() == repack(tag, rec)


# Node field positions by record.
NODE_AT = {
    BallTree: dict(start=2, end=3, left=4, right=5, center=0, radius=1),
    VPTree: dict(start=0, end=1, left=2, right=3, center=5, radius=4),
    RPTree: dict(start=0, end=1, left=2, right=3, direction=4),
}


def node_set(node, field, value):
    def change(cls, rec):
        rec[0][node][NODE_AT[cls][field]] = value

    return change


def chain_of_nodes(cls, rec):
    # Node i links to node i + 1 on both sides, far deeper than any build.
    node = rec[0][0]
    at = NODE_AT[cls]
    rec[0] = []
    for i in range(20000):
        n = list(node)
        n[at["left"]], n[at["right"]] = i + 1, i + 1
        rec[0].append(n)


TREE_CORRUPTIONS = {
    "indices too short": lambda c, r: r.__setitem__(1, r[1][:-1]),
    "row out of range": lambda c, r: r[1].__setitem__(0, 8),
    "not a permutation": lambda c, r: r[1].__setitem__(1, r[1][0]),
    "storage too short": lambda c, r: r[2].__setitem__(2, r[2][2][:-1]),
    "n_points differs": lambda c, r: r.__setitem__(3, 9),
    "dim differs": lambda c, r: r.__setitem__(4, 3),
    "leaf size 0": lambda c, r: r.__setitem__(5, 0),
    "no nodes": lambda c, r: r.__setitem__(0, []),
    "extra node": lambda c, r: r[0].append(list(r[0][-1])),
    "child out of range": node_set(0, "right", 99),
    "child links back": node_set(1, "left", 0),
    "child is itself": node_set(1, "left", 1),
    "one child only": node_set(0, "right", None),
    "leaf with children": lambda c, r: node_set(-1, "left", 1)(c, r) or node_set(-1, "right", 2)(c, r),
    "range past the points": node_set(0, "end", 99),
    "range reversed": lambda c, r: node_set(-1, "start", 8)(c, r) or node_set(-1, "end", 7)(c, r),
    "chain of links": chain_of_nodes,
}
CENTERED_CORRUPTIONS = {
    "center of other length": node_set(0, "center", [0.5]),
    "center too long": node_set(2, "center", [0.5, 0.5, 0.5]),
    "negative radius": node_set(1, "radius", -1.0),
}
RP_CORRUPTIONS = {
    "dense direction of other length": node_set(0, "direction", {"Dense": [1.0]}),
    "direction on a leaf": node_set(-1, "direction", {"Dense": [1.0, 0.0]}),
    "no direction on an internal node": node_set(0, "direction", "Empty"),
    "sparse direction under gaussian": node_set(0, "direction", {"Sparse": [[0], [1.0], 2]}),
    "generator all zero": lambda c, r: r.__setitem__(8, [[0, 0, 0, 0]]),
}
CORRUPTION_CASES = (
    [(cls, name, TREE_CORRUPTIONS[name]) for cls in (BallTree, VPTree, RPTree) for name in TREE_CORRUPTIONS]
    + [(cls, name, f) for cls in (BallTree, VPTree) for name, f in CENTERED_CORRUPTIONS.items()]
    + [(RPTree, name, f) for name, f in RP_CORRUPTIONS.items()]
    + [(VPTree, "negative bounding radius", lambda c, r: r[0][1].__setitem__(6, -0.5))]
)


def test_sparse_rp_tree_round_trip_and_refusals():
    x = points(30, 4, seed=2)
    tree = RPTree(x, leaf_size=3, projection="sparse", seed=9)
    state = tree.__getstate__()
    tag, rec = unpack(state)
    assert rec[7] == {"Sparse": 0.1} or "Sparse" in rec[7]
    back = pickle.loads(pickle.dumps(tree))
    assert back.__getstate__() == state and answers(back, x[:3]) == answers(tree, x[:3])
    sparse = rec[0][0][4]["Sparse"]
    for broken, rule in [
        ([[4], [1.0], 4], "sparse direction component 4"),
        ([sparse[0], sparse[1] + [1.0], 4], "values"),
        ([[], [], 4], "0 values for 0 indices"),
        ([[2, 1], [0.6, 0.8], 4], "indices do not increase"),
        ([sparse[0], sparse[1], 5], "spans 5 columns"),
    ]:
        rec[0][0][4] = {"Sparse": broken}
        with pytest.raises(ValueError, match=rf"^RPTree record: .*{rule}"):
            tree.__setstate__(repack(tag, rec))
        assert tree.__getstate__() == state


# ---- the projection reducer ----

Reducer = sp.ProjectionReducer
REDUCER_EXAMPLE = bytes.fromhex(
    "91 94 02 01 a8 47 61 75 73 73 69 61 6e 93 91 92 02 01 92 01 01 92 cb 3f e0 00 00 00 00 00 00"
    " cb bf d0 00 00 00 00 00 00"
)


def test_reducer_worked_example_both_ways(tmp_path):
    reducer = sp._reconstruct(Reducer)
    reducer.__setstate__(REDUCER_EXAMPLE)
    assert (reducer.input_dim, reducer.output_dim) == (2, 1)
    assert reducer.transform([2.0, 4.0]).to_numpy().tolist() == [0.0]
    assert reducer.__getstate__() == REDUCER_EXAMPLE
    path = tmp_path / "reducer.bin"
    path.write_bytes(REDUCER_EXAMPLE + b"trailing")
    assert Reducer.load(str(path)).__getstate__() == REDUCER_EXAMPLE


def test_reducer_round_trips(tmp_path):
    reducer = Reducer(7, 3, seed=42)
    x = points(5, 7)
    expected = reducer.transform(x).to_numpy().tolist()
    state = reducer.__getstate__()
    assert state[0] == 0x91  # the record itself: no element-type byte before it
    path = str(tmp_path / "r.bin")
    reducer.save(path)
    assert open(path, "rb").read() == state
    fn, args, st = reducer.__reduce__()
    assert fn is sp._reconstruct and args == (Reducer,) and st == state
    copies = [Reducer.load(path), reducer.load(path), copy.copy(reducer), copy.deepcopy(reducer)]
    copies += [pickle.loads(pickle.dumps(reducer, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    for c in copies:
        assert type(c) is Reducer and c is not reducer
        assert c.transform(x).to_numpy().tolist() == expected and c.__getstate__() == state
    for name, signature in [("save", "($self, path)"), ("load", "(path)"), ("__setstate__", "($self, state)")]:
        assert getattr(Reducer, name).__text_signature__ == signature


def test_reducer_state_refusals(tmp_path):
    reducer = Reducer(2, 1, seed=1)
    before = reducer.__getstate__()
    record = msgpack.unpackb(REDUCER_EXAMPLE)
    wrong_shape = [[3, 1, "Gaussian", record[0][3]]]
    for state, message in [
        (b"", EOF_MARKER),
        (b"\x90", "invalid length 0, expected struct ProjectionReducer with 1 element"),
        (msgpack.packb(record + [0]), "array had incorrect length, expected 1"),
        (msgpack.packb({}), "missing field `projection`"),
        (msgpack.packb(wrong_shape), "RandomProjection record: projection matrix has shape [2, 1], expected [3, 1]"),
    ]:
        with pytest.raises(ValueError, match=exact(message)):
            reducer.__setstate__(state)
        assert reducer.__getstate__() == before
    path = tmp_path / "empty.bin"
    path.write_bytes(b"")
    with pytest.raises(ValueError, match=exact(EOF_MARKER)):
        Reducer.load(str(path))
    with pytest.raises(TypeError, match=exact("argument 'state': 'bytearray' object cannot be cast as 'bytes'")):
        reducer.__setstate__(bytearray(before))
    empty = sp._reconstruct(Reducer)
    for call in (lambda: empty.save(str(tmp_path / "x.bin")), empty.__getstate__, lambda: pickle.dumps(empty)):
        with pytest.raises(ValueError, match=exact("Tree is uninitialized")):
            call()
    assert not (tmp_path / "x.bin").exists()
    with pytest.raises(ValueError, match=exact("No such file or directory (os error 2)")):
        Reducer.load(str(tmp_path / "missing.bin"))


def test_reducer_keeps_a_sparse_type():
    record = msgpack.unpackb(REDUCER_EXAMPLE)
    record[0][2] = {"Sparse": 0.3}
    reducer = sp._reconstruct(Reducer)
    reducer.__setstate__(msgpack.packb(record))
    assert msgpack.unpackb(reducer.__getstate__())[0][2] == {"Sparse": 0.3}


# ---- the aggregation tree ----


# The error bound of a float32 leaf counts what its float32 distances may cost against the exact
# sum: about 7.9e-7 for the single point below.
F32_ONE_POINT_BOUND = 7.893842074145384e-07


def agg_example_bytes(tag, atol):
    """An aggregation tree over the single point [2] (Gaussian kernel, bandwidth 1)."""
    fl = f64 if tag == 0 else f32
    moments = " ".join([f64(0.0)] * 3)
    bound = f64(0.0 if tag == 0 else F32_ONE_POINT_BOUND)
    node = f"9a 91 {fl(2.0)} {fl(0.0)} {moments} {bound} 00 01 c0 c0"
    data = f"93 91 92 01 01 92 01 01 91 {fl(2.0)}" if atol <= 0 else "93 91 92 00 01 92 01 01 90"
    return bytes.fromhex(
        f"{tag:02x} 9a 91 {node} 91 00 {data} 01 01 14 {EUCLIDEAN} a8 47 61 75 73 73 69 61 6e {f64(1.0)} {f64(atol)}"
    )


@pytest.mark.parametrize("dtype, tag", [(np.float64, 0), (np.float32, 1)])
@pytest.mark.parametrize("atol", [0.0, 1.0])
def test_agg_worked_examples_both_ways(dtype, tag, atol, tmp_path):
    tree = AggTree(np.array([[2.0]], dtype=dtype), atol=atol)
    expected = agg_example_bytes(tag, atol)
    assert tree.__getstate__() == expected
    path = str(tmp_path / "agg.bin")
    tree.save(path)
    loaded = AggTree.load(path)
    assert loaded.dtype == np.dtype(dtype).name and loaded.__getstate__() == expected
    assert loaded.kernel_density([[2.5]]) == tree.kernel_density([[2.5]])


def agg_record():
    # Leaves of two points, some aggregated and some kept.
    x = points(40, 2, seed=3)
    tree = AggTree(x, leaf_size=2, bandwidth=0.2, atol=1e-4)
    rec = unpack(tree.__getstate__())[1]
    return tree, rec


def test_agg_record_has_aggregated_and_kept_leaves():
    tree, rec = agg_record()
    leaves = [n for n in rec[0] if n[8] is None]
    kept = [n for n in leaves if not n[5] < rec[9]]
    assert 0 < len(kept) < len(leaves)
    # The kept leaves tile the packed rows in tree order.
    assert [n[6] for n in kept] == [0] + [n[7] for n in kept[:-1]]
    assert kept[-1][7] == rec[2][0][0][0]


def agg_first(rec, kept):
    return next(i for i, n in enumerate(rec[0]) if n[8] is None and (not n[5] < rec[9]) == kept)


def agg_node_set(which, field, value):
    def change(rec):
        i = which(rec) if callable(which) else which
        rec[0][i][field] = value

    return change


AGG_CORRUPTIONS = {
    "kept range past the packed rows": agg_node_set(lambda r: agg_first(r, True), 7, 10**6),
    "kept range off its place": agg_node_set(lambda r: agg_first(r, True), 6, 1),
    "aggregated range past the points": agg_node_set(lambda r: agg_first(r, False), 7, 10**6),
    "packed rows left over": lambda r: r[2].__setitem__(2, r[2][2] + [0.0, 0.0])
    or r[2][0][0].__setitem__(0, r[2][0][0][0] + 1),
    "bandwidth NaN": lambda r: r.__setitem__(8, float("nan")),
    "bandwidth zero": lambda r: r.__setitem__(8, 0.0),
    "bandwidth negative": lambda r: r.__setitem__(8, -1.0),
    "atol NaN": lambda r: r.__setitem__(9, float("nan")),
    "indices too short": lambda r: r.__setitem__(1, r[1][:-1]),
    "not a permutation": lambda r: r[1].__setitem__(1, r[1][0]),
    "n_points differs": lambda r: r.__setitem__(3, r[3] + 1),
    "dim differs": lambda r: r.__setitem__(4, 3),
    "leaf size 0": lambda r: r.__setitem__(5, 0),
    "no nodes": lambda r: r.__setitem__(0, []),
    "center of other length": agg_node_set(0, 0, [0.5]),
    "negative radius": agg_node_set(0, 1, -1.0),
    "child out of range": agg_node_set(0, 9, 999),
    "child links back": agg_node_set(1, 8, 0),
    "one child only": agg_node_set(0, 9, None),
    "internal node below the tolerance": agg_node_set(0, 5, 0.0),
    # Its rows are gone: a leaf this wide could miss its points' sum by far more than atol.
    "aggregated leaf too wide for atol": agg_node_set(lambda r: agg_first(r, False), 1, 0.5),
    "range reversed": lambda r: agg_node_set(0, 6, r[3] + 1)(r),
}


def forged_subject(cls):
    """An index and its record as Python lists, for a case to forge a broken state from."""
    if cls is AggTree:
        return agg_record()
    tree = cls(points(8, 2, seed=21), leaf_size=2)
    return tree, unpack(tree.__getstate__())[1]


# Every broken state, of the trees and of the aggregation tree (whose changes take the record only).
BROKEN_STATE_CASES = CORRUPTION_CASES + [
    (AggTree, name, lambda c, r, f=f: f(r)) for name, f in sorted(AGG_CORRUPTIONS.items())
]


@pytest.mark.parametrize(
    "cls, name, change", BROKEN_STATE_CASES, ids=[f"{c.__name__}-{n}" for c, n, _ in BROKEN_STATE_CASES]
)
def test_broken_states_are_refused(cls, name, change, tmp_path):
    tree, rec = forged_subject(cls)
    change(cls, rec)
    forged = b"\x00" + packed(rec)
    before = tree.__getstate__()
    q = points(3, 2, seed=5)
    expected = answers(tree, q)
    with pytest.raises(ValueError, match=rf"^({cls.__name__}|NdArray) record: "):
        tree.__setstate__(forged)
    assert tree.__getstate__() == before and answers(tree, q) == expected
    path = tmp_path / "broken.bin"
    path.write_bytes(forged)
    with pytest.raises(ValueError, match=rf"^({cls.__name__}|NdArray) record: "):
        cls.load(str(path))


@pytest.mark.parametrize(
    "x",
    [
        points(30, 2, seed=4) * 0.1,
        points(30, 2, dtype=np.float32, seed=4) * np.float32(0.1),
        # Copies of one float32 point: a leaf of radius 0, whose bound float64 arithmetic puts at 0
        # (as earlier builds stored it), while its float32 distances to a query are rounded.
        np.tile(np.float32([30.0, -20.0, 10.0]), (30, 1)),
    ],
    ids=["float64", "float32", "float32 copies"],
)
def test_agg_states_aggregated_by_a_weaker_bound_are_refused(x):
    # A state is judged by the bound its leaves' radius and moments give, not by the one it
    # stores: a leaf aggregated under a smaller stored bound than that is refused, while a state
    # whose tolerance that bound still meets loads and answers as before.
    tree = AggTree(x, leaf_size=30, bandwidth=1.0, atol=float("inf"))
    tag, rec = unpack(tree.__getstate__())
    bound = rec[0][0][5]
    assert rec[0][0][8] is None and bound > 0  # the root, an aggregated leaf
    rec[0][0][5] = bound / 4
    rec[9] = bound / 2
    with pytest.raises(ValueError, match=r"^AggTree record: aggregated leaf 0 may err by "):
        sp._reconstruct(AggTree).__setstate__(repack(tag, rec))
    rec[9] = bound * 2
    loaded = sp._reconstruct(AggTree)
    loaded.__setstate__(repack(tag, rec))
    q = x[0] + points(5, x.shape[1], seed=8) * 0.2
    assert loaded.kernel_density(q).tolist() == tree.kernel_density(q).tolist()


@pytest.mark.parametrize("atol", [float("inf"), float("-inf"), 0.0, 1e-3])
def test_agg_trees_of_any_tolerance_round_trip(atol, tmp_path):
    tree = AggTree(points(50, 2, seed=6), leaf_size=5, bandwidth=0.5, atol=atol)
    path = str(tmp_path / "agg.bin")
    tree.save(path)
    state = tree.__getstate__()
    for c in [AggTree.load(path), copy.deepcopy(tree), pickle.loads(pickle.dumps(tree))]:
        assert c.__getstate__() == state


def test_agg_record_forms():
    _, rec = agg_record()
    state = b"\x00" + packed(rec)
    with pytest.raises(ValueError, match=exact("array had incorrect length, expected 10")):
        sp._reconstruct(AggTree).__setstate__(b"\x00" + packed(rec + [0]))
    with pytest.raises(ValueError, match=exact("invalid length 9, expected struct AggNode with 10 elements")):
        sp._reconstruct(AggTree).__setstate__(b"\x00" + packed([[rec[0][0][:9]] + rec[0][1:]] + rec[1:]))
    names = ["center", "radius", "variance", "moment3", "moment4", "max_abs_error", "start", "end"]
    nodes = [dict(zip(names, n)) | ({} if n[8] is None else {"left": n[8], "right": n[9]}) for n in rec[0]]
    tree = sp._reconstruct(AggTree)
    tree.__setstate__(b"\x00" + packed([nodes] + rec[1:]))
    assert tree.__getstate__() == state
    del nodes[0]["max_abs_error"]
    with pytest.raises(ValueError, match=exact("missing field `max_abs_error`")):
        tree.__setstate__(b"\x00" + packed([nodes] + rec[1:]))


# ---- states that decode and hold together but place their points where no build would ----


def kd_line():
    # The points 0, 1, ..., 15 in one column, one to a leaf: node 4 is the leaf of position 0.
    return KDTree(np.arange(16.0).reshape(16, 1), leaf_size=1)


def small_index(cls, metric="euclidean", atol=1e-4):
    x = points(8, 2, seed=21)
    if cls is BruteForce:
        return cls(x, metric=metric)
    if cls is AggTree:
        return cls(x, leaf_size=2, metric=metric, bandwidth=0.2, atol=atol)
    return cls(x, leaf_size=2, metric=metric)


def data_at(i, value):
    def change(rec):
        rec[2][2][i] = value

    return change


def node_field(node, field, value):
    def change(rec):
        rec[0][node][field] = value(rec[0][node][field]) if callable(value) else value

    return change


# (index, change, refusal): KDNode [start, end, left, right, axis, split, bbox_min, bbox_max];
# BallNode [center, radius, ...]; VPNode [..., radius, center, bounding_radius]; RPNode [..., direction,
# split]; AggNode [center, radius, variance, moment3, moment4, ...].
GEOMETRY_CASES = {
    "k-d point outside its leaf's box": (
        kd_line,
        data_at(0, 100.0),
        "KDTree record: k-d tree node 4 does not hold the point at position 0 in its box",
    ),
    "k-d leaf box outside its parent's": (
        kd_line,
        node_field(4, 7, [5.0]),
        "KDTree record: k-d tree node 4 has a box outside its parent's",
    ),
    "k-d split inside a child's box": (
        kd_line,
        node_field(0, 5, 3.5),
        "KDTree record: k-d tree node 0 splits at 3.5 inside one of its children's boxes",
    ),
    "k-d box with a NaN side": (
        kd_line,
        node_field(0, 6, [float("nan")]),
        "KDTree record: k-d tree node 0 has a NaN side in its box",
    ),
    "ball point outside every ball": (
        lambda: small_index(BallTree),
        data_at(0, 100.0),
        "BallTree record: ball tree node 0 does not hold the point at position 0 within its radius",
    ),
    "ball leaf radius shrunk": (
        lambda: small_index(BallTree),
        node_field(2, 1, 0.0),
        "BallTree record: ball tree node 2 does not hold the point at position 0 within its radius",
    ),
    "vantage-point bounding radius shrunk": (
        lambda: small_index(VPTree),
        node_field(0, 6, 0.0),
        "VPTree record: vantage-point tree node 0 does not hold the point at position 0 within its bounding radius",
    ),
    "vantage-point point outside every ball": (
        lambda: small_index(VPTree),
        data_at(1, 100.0),
        "VPTree record: vantage-point tree node 0 does not hold the point at position 0 within its bounding radius",
    ),
    "random-projection split moved": (
        lambda: small_index(RPTree),
        node_field(0, 5, 10.0),
        "RPTree record: random-projection tree node 0 has the point at position 4 on the wrong side of its split",
    ),
    "random-projection direction not of unit length": (
        lambda: small_index(RPTree),
        node_field(0, 4, lambda d: {"Dense": [2 * v for v in d["Dense"]]}),
        "RPTree record: random-projection tree node 0 direction is not of unit length",
    ),
    "aggregation live row outside every ball": (
        lambda: agg_record()[0],
        data_at(0, 100.0),
        "AggTree record: aggregation node 0 does not hold live row 0 within its radius",
    ),
    "aggregation variance beyond the radius": (
        lambda: agg_record()[0],
        lambda rec: rec[0][0].__setitem__(2, 2 * rec[0][0][1] ** 2),
        "AggTree record: aggregation node 0 has moments its radius cannot hold",
    ),
    "aggregation negative moment": (
        lambda: agg_record()[0],
        node_field(0, 3, -1e-3),
        "AggTree record: aggregation node 0 has moments its radius cannot hold",
    ),
    "aggregation NaN moment over many points": (
        lambda: agg_record()[0],
        node_field(0, 4, float("nan")),
        "AggTree record: aggregation node 0 has moments its radius cannot hold",
    ),
}
COSINE_NAMES = {
    KDTree: "k-d tree",
    BallTree: "ball tree",
    VPTree: "vantage-point tree",
    RPTree: "random-projection tree",
    BruteForce: "brute-force index",
    AggTree: "aggregation tree",
}
# Stored row 1 (values 2 and 3) lengthened by half under "cosine", whose rows are unit or zero.
GEOMETRY_CASES.update(
    {
        f"{cls.__name__} cosine row not of unit length": (
            lambda cls=cls: small_index(cls, "cosine", atol=0.0),
            lambda rec: rec[2][2].__setitem__(slice(2, 4), [1.5 * v for v in rec[2][2][2:4]]),
            f"{cls.__name__} record: {what} stored row 1 is neither of unit length nor zero under Cosine",
        )
        for cls, what in COSINE_NAMES.items()
    }
)


@pytest.mark.parametrize("name", sorted(GEOMETRY_CASES))
def test_states_no_build_makes_are_refused(name, tmp_path):
    make, change, message = GEOMETRY_CASES[name]
    index = make()
    tag, rec = unpack(index.__getstate__())
    change(rec)
    forged = repack(tag, rec)
    before = index.__getstate__()
    with pytest.raises(ValueError, match=exact(message)):
        index.__setstate__(forged)
    assert index.__getstate__() == before
    path = tmp_path / "forged.bin"
    path.write_bytes(forged)
    with pytest.raises(ValueError, match=exact(message)):
        type(index).load(str(path))


def test_moved_point_is_refused_instead_of_answering_wrongly():
    tree = kd_line()
    assert tree.query_knn([100.0], 1).indices.to_numpy().tolist() == [15]
    tag, rec = unpack(tree.__getstate__())
    rec[2][2][0] = 100.0  # the point of input row 0, now at distance 0 from the query
    with pytest.raises(ValueError, match="^KDTree record: "):
        sp._reconstruct(KDTree).__setstate__(repack(tag, rec))


def awkward_points(dtype):
    """Point sets with ties, repeated rows, zero rows, wide magnitudes and NaN coordinates, the last
    in column 1 and 2 only, whose spread stays below column 0's in every node."""
    rng = np.random.default_rng(8)
    ties = np.round(rng.random((60, 3)) * 2)
    repeated = np.full((30, 3), 0.7)
    zeros = rng.random((40, 3))
    zeros[::3] = 0.0
    wide = rng.normal(size=(50, 3)) * 10.0 ** rng.integers(-30, 30, size=(50, 1))
    with_nan = rng.random((60, 3))
    with_nan[rng.random((60, 3)) < 0.2] = np.nan
    with_nan[:, 0] = np.arange(60.0)
    return [x.astype(dtype) for x in (ties, repeated, zeros, wide, with_nan)]


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("metric", METRICS)
def test_every_built_state_loads_back(cls, dtype, metric):
    loaded = 0
    for x in awkward_points(dtype):
        for leaf_size, copy in [(1, True), (5, True), (5, False)]:
            if cls is BruteForce:
                options = dict(metric=metric)
            elif cls is AggTree:
                options = dict(leaf_size=leaf_size, metric=metric, bandwidth=0.5, atol=0.05, copy=copy)
            else:
                options = dict(leaf_size=leaf_size, metric=metric, copy=copy)
            try:
                index = cls(x, **options)
            except PanicException:
                continue  # a NaN where this build cannot order it
            state = index.__getstate__()
            back = sp._reconstruct(cls)
            back.__setstate__(state)
            assert back.__getstate__() == state
            loaded += 1
    assert loaded >= 9


LARGE = 2**15 + 3  # trees this large test their nodes on the worker pool


@pytest.mark.parametrize(
    "cls, change, message",
    [
        (BallTree, data_at(0, 100.0), "ball tree node 0 does not hold the point at position 0 within its radius"),
        (VPTree, data_at(0, 100.0),
         "vantage-point tree node 0 does not hold the point at position 0 within its bounding radius"),
        (RPTree, node_field(0, 5, 1e9),
         f"random-projection tree node 0 has the point at position {LARGE // 2} on the wrong side of its split"),
        (AggTree, data_at(0, 100.0), "aggregation node 0 does not hold live row 0 within its radius"),
    ],
)
def test_large_trees_load_and_refuse_alike(cls, change, message):
    x = points(LARGE, 3, seed=12)
    tree = cls(x, leaf_size=8, bandwidth=0.1, atol=0.0) if cls is AggTree else cls(x, leaf_size=8)
    tag, rec = unpack(tree.__getstate__())
    back = sp._reconstruct(cls)
    back.__setstate__(tree.__getstate__())
    change(rec)
    for _ in range(3):  # the lowest failing node is reported whatever the workers' order
        with pytest.raises(ValueError, match=exact(f"{cls.__name__} record: {message}")):
            back.__setstate__(repack(tag, rec))
