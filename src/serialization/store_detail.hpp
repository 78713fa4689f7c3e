// Helpers shared by object records and store access: reading a stored record and undoing a
// first load that failed part-way.
#pragma once

#include <vorn/common.hpp>
#include <vorn/flags.hpp>

#include <cstdint>

namespace vorn {

class BTraitable;
class BTraitableClass;
class XCache;

// The record a store returned: the dict itself, or dict(data) for another mapping; TypeError
// naming the class when data is no mapping.
py::dict as_record(const BTraitableClass& cls, const py::object& data);

// The revision of a record: its "_rev" field, which must be an int (ValueError when missing,
// TypeError for another type).
py::object record_revision(const BTraitableClass& cls, const py::dict& record);

// A load of a never-loaded object failed part-way: the values it applied in `applied_in` (and in
// the object's origin cache) are dropped and the lazy-load flags put back, so that the object's
// next use asks the store again instead of reading half of a record. Best effort: an error of its
// own is dropped, the caller rethrows the load's error.
void forget_failed_load(const BTraitable& obj, XCache* applied_in, LazyLoad flags) noexcept;

}  // namespace vorn
