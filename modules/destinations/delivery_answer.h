// What a destination answers syslog-ng for one delivery: true, false, or Destination.HELD for
// a fault that time can fix, which the destination entry turns into the daemon's own code.
#pragma once

#include "destinations/delivery.h"
#include "kit.h"

namespace zorva::py {

// Destination.HELD, looked up once where a module is set up.
inline PyObject* held_answer(PyObject* destination_class) {
    return Ref::check(PyObject_GetAttrString(destination_class, "HELD")).release();
}

inline Ref delivery_answer(zorva::Delivery delivery, PyObject* held) {
    if (delivery == zorva::Delivery::Held) return Ref::borrow(held);
    return boolean(delivery == zorva::Delivery::Done);
}

}  // namespace zorva::py
