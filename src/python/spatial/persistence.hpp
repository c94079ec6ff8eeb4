// The persistence block of the index classes: save, load, __getstate__, __setstate__ and
// __reduce__, one table for every index, and the empty objects that the pickle helper _reconstruct
// (module.cpp) makes for __setstate__ to fill.
//
// An index's state is its element-type tag and its record (src/persistence); `save` writes exactly
// the bytes `__getstate__` returns and `load` and `__setstate__` accept exactly those bytes. Every
// failure of encoding, decoding or the file system is thrown as a StateError carrying its own text,
// which the boundary (`entry`) raises as ValueError like any other core failure. A state is decoded
// completely, and checked, before it replaces what an object holds, so a refused `__setstate__`
// leaves the object's former index in place; `save` replaces the file only once the whole state is
// on disk.
//
// `save` and `load` wait on the file system without the interpreter lock (persistence/state_file.hpp):
// the state is encoded into a buffer of its own before the wait and decoded after it, so nothing of
// Python is touched meanwhile. The shared borrow of a `save` covers the encoding only: the wait
// reads the save's own bytes, so another thread's `__setstate__` meanwhile goes ahead (the file
// gets the state as it was when the save began), and a process forked meanwhile finds its copy of
// the object free.
//
// A class offers the block with one entry in its description: persistence_methods<KDTree,
// kd_tree_type>().
#pragma once

#include <array>
#include <span>
#include <string>

#include "persistence/tree_records.hpp"
#include "persistence/state_file.hpp"
#include "python/spatial/frame.hpp"

namespace marrowdale::py::spatial {

// ---- helpers shared by every index ----

// `path`: a str (or subclass) as UTF-8; TypeError "'{type}' object cannot be cast as 'str'".
std::string to_path(PyObject* obj);
// `state`: a bytes object (or subclass); TypeError "'{type}' object cannot be cast as 'bytes'".
PyObject* to_bytes_object(PyObject* obj);
std::span<const std::uint8_t> bytes_of(PyObject* bytes);
// A new bytes object of `size` bytes, left for the caller to fill, stored in `out`; its contents.
std::uint8_t* new_bytes_buffer(Ref& out, std::size_t size);

// Writes `state` over the file at `path` (see persistence/state_file.hpp); StateError on failure.
void write_state_file(const std::string& path, std::span<const std::uint8_t> state);
// The content of the file at `path`; StateError on failure.
persistence::FileBytes read_whole_state_file(const std::string& path);

// (_reconstruct, (type,), state) for __reduce__.
Ref reduce_tuple(PyTypeObject* type, Ref state);

// ---- the block ----

// The state of the index held by an object: ValueError "Tree is uninitialized" for an empty slot,
// EncodeError (a StateError) when it cannot be encoded.
template <template <class> class Index>
void encode_slot_state(const TreeSlot<Index>& slot, persistence::Encoder& e) {
  switch (slot.index()) {
    case 0: persistence::write_index_state(e, std::get<0>(slot)); return;
    case 1: persistence::write_index_state(e, std::get<1>(slot)); return;
    default: raise_uninitialized();
  }
}

// The state as a new bytes object, encoded straight into it.
template <template <class> class Index>
Ref state_bytes(PyObject* self) {
  const TreeSlot<Index>& slot = as_index<Index>(self)->slot;
  Ref bytes;
  persistence::encode_measured([&](persistence::Encoder& e) { encode_slot_state(slot, e); },
                               [&](std::size_t size) { return new_bytes_buffer(bytes, size); });
  return bytes;
}

// The state in a buffer of its own, for writing to a file.
template <template <class> class Index>
OwnedVec<std::uint8_t> state_buffer(PyObject* self) {
  const TreeSlot<Index>& slot = as_index<Index>(self)->slot;
  OwnedVec<std::uint8_t> buffer;
  persistence::encode_measured([&](persistence::Encoder& e) { encode_slot_state(slot, e); },
                               [&](std::size_t size) {
                                 buffer = OwnedVec<std::uint8_t>::uninitialized(size);
                                 return buffer.data();
                               });
  return buffer;
}

// The slot decoded from an index state; StateError with the decoder's text (or `empty_text`,
// "Unknown dtype tag: {}", or the refusal of a record that breaks the index's invariants).
template <template <class> class Index>
TreeSlot<Index> decode_slot(std::span<const std::uint8_t> bytes, const char* empty_text) {
  auto decoded = persistence::decode_index_state<Index>(
      bytes, empty_text, [](auto&& index) { return TreeSlot<Index>(std::forward<decltype(index)>(index)); });
  if (!decoded.ok()) throw StateError(decoded.error());
  return std::move(decoded).value();
}

// save(self, path)
template <template <class> class Index>
Ref index_save(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"path"};
  auto [path_obj] = py::bind("save", kParams, 1, call);
  std::string path;
  OwnedVec<std::uint8_t> state;
  {
    SharedBorrow borrow(as_index<Index>(self)->borrow);
    path = convert("path", path_obj, to_path);
    state = state_buffer<Index>(self);
  }  // the wait below reads only these bytes (see the file head)
  write_state_file(path, state.span());
  return Ref::borrow(Py_None);
}

// load(path): a new object of the class, never running its constructor.
template <template <class> class Index, PyTypeObject* (*Type)()>
Ref index_load(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"path"};
  auto [path_obj] = py::bind("load", kParams, 1, call);
  const std::string path = convert("path", path_obj, to_path);
  const persistence::FileBytes content = read_whole_state_file(path);
  return wrap_index<Index>(Type(), decode_slot<Index>(content.bytes(), "Empty file"));
}

// __getstate__(self)
template <template <class> class Index>
Ref index_getstate(PyObject* self) {
  SharedBorrow borrow(as_index<Index>(self)->borrow);
  return state_bytes<Index>(self);
}

// __setstate__(self, state): the old index is released only after the new one is complete.
template <template <class> class Index>
Ref index_setstate(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"state"};
  auto [state_obj] = py::bind("__setstate__", kParams, 1, call);
  PyIndex<Index>* p = as_index<Index>(self);
  ExclusiveBorrow borrow(p->borrow);
  PyObject* state = convert("state", state_obj, to_bytes_object);
  TreeSlot<Index> decoded = decode_slot<Index>(bytes_of(state), "Empty state");
  p->slot = std::move(decoded);
  return Ref::borrow(Py_None);
}

// __reduce__(self)
template <template <class> class Index>
Ref index_reduce(PyObject* self) {
  SharedBorrow borrow(as_index<Index>(self)->borrow);
  Ref state = state_bytes<Index>(self);
  return reduce_tuple(Py_TYPE(self), std::move(state));
}

template <template <class> class Index, PyTypeObject* (*Type)()>
inline const PyMethodDef g_persistence_methods[] = {
    {"save", fastcall_function<index_save<Index>>(), kFastcall, "save($self, path)\n--\n\n"},
    {"load", fastcall_function<index_load<Index, Type>>(), kFastcall | METH_STATIC, "load(path)\n--\n\n"},
    {"__getstate__", noargs<index_getstate<Index>>, METH_NOARGS,
     "__getstate__($self)\n--\n\n"},
    {"__setstate__", fastcall_function<index_setstate<Index>>(), kFastcall, "__setstate__($self, state)\n--\n\n"},
    {"__reduce__", noargs<index_reduce<Index>>, METH_NOARGS,
     "__reduce__($self)\n--\n\n"},
};

// The persistence block of an index class whose class object `Type` returns.
template <template <class> class Index, PyTypeObject* (*Type)()>
std::span<const PyMethodDef> persistence_methods() {
  return g_persistence_methods<Index, Type>;
}

// An object of the index class `type` with nothing in its slot, for __setstate__ to fill.
template <template <class> class Index>
Ref uninitialized_index(PyTypeObject* type) {
  return wrap_index<Index>(type, TreeSlot<Index>(Uninitialized{}));
}

}  // namespace marrowdale::py::spatial
