// syslog_ng_mod_zorva.zorva_syslog_ng_destination: the destination entry class that
// syslog-ng instantiates; it forwards every call to the destination the factory built and
// passes the answers back unchanged, but for two. Destination.HELD (a fault that time can
// fix) becomes the code syslog-ng put on the class for a destination not connected: the
// daemon then keeps the message and offers it again after a reopen, without counting tries.
// Destination.DROPPED (a message that can never be written) becomes its drop code: the daemon
// counts the message as dropped and never offers it again.
//
// An audit event that syslog-ng delivers again (its file source reads the lines in flight
// again at each reload) is answered as written when this destination's persist-name wrote it
// already, without passing it on.
#include "destinations/delivery_answer.h"
#include "destinations/redelivery.h"
#include "kit.h"

using namespace zorva::py;

namespace {

PyObject* k_destination;  // _ZorvaSyslogNgDestination__destination
PyObject* k_pacing;       // _ZorvaSyslogNgDestination__pacing
PyObject* k_written;      // _ZorvaSyslogNgDestination__written
PyObject* g_get_destination;
DeliveryAnswers g_answers;  // Destination.HELD and DROPPED

using zorva::OfferPacing;

// The events written under this driver's persist-name; none where no persist-name is given
// (outside the daemon).
struct Written {
    zorva::RecentDeliveries* deliveries = nullptr;
};

Ref entry_new_state(const Call& call) {
    call.expect(1);
    check_status(PyObject_SetAttr(call[0], k_destination, Py_None));
    set_native(call[0], k_pacing, std::make_shared<OfferPacing>());
    set_native(call[0], k_written, std::make_shared<Written>());
    return none();
}

// The daemon puts the persist-name on the class just before each driver's init, so it is
// read there.
void find_written(PyObject* self) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "persist_name"));
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        return;
    }
    if (auto text = string_value(name.get())) get_native<Written>(self, k_written).deliveries = &zorva::recent_deliveries(*text);
}

Ref entry_init(const Call& call) {
    auto args = bind_arguments(call, {"options"}, 1);
    find_written(call[0]);
    Ref destination = Ref::check(PyObject_CallFunctionObjArgs(g_get_destination, args[0], nullptr));
    check_status(PyObject_SetAttr(call[0], k_destination, destination.get()));
    Ref held = Ref::check(PyObject_GetAttr(call[0], k_destination));
    return boolean(held.get() != Py_None);
}

// The held object's operation of the same name; on the none value this raises the
// interpreter's own attribute error.
Ref forward(const Call& call, const char* op, PyObject* arg = nullptr) {
    Ref held = Ref::check(PyObject_GetAttr(call[0], k_destination));
    Ref method = Ref::check(PyObject_GetAttrString(held.get(), op));
    return Ref::check(PyObject_CallFunctionObjArgs(method.get(), arg, nullptr));
}

// While a hold lasts, a reopen comes too early until its wait is over: refused, it costs the
// daemon's log no line, where every offer held again costs one.
Ref entry_open(const Call& call) {
    call.expect(1);
    if (!get_native<OfferPacing>(call[0], k_pacing).may_offer(OfferPacing::Clock::now())) return boolean(false);
    return forward(call, "open");
}

Ref entry_is_opened(const Call& call) {
    call.expect(1);
    return forward(call, "is_opened");
}

// The code the daemon put on the class; outside the daemon nobody set it, and false is the
// nearest answer: not delivered.
Ref daemon_code(PyObject* self, const char* name) {
    Ref code = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), name));
    if (code) return code;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    return boolean(false);
}

Ref entry_send(const Call& call) {
    auto args = bind_arguments(call, {"msg"}, 1);
    zorva::RecentDeliveries* written = get_native<Written>(call[0], k_written).deliveries;
    Ref answer;
    if (written) {
        CoreMessage view(args[0]);
        // Only what was written is remembered: a message held or failed comes again as itself.
        written->once(zorva::redelivery_key(view), [&] {
            answer = forward(call, "send", args[0]);
            if (answer.get() == Py_True) return zorva::Delivery::Done;
            return answer.get() == g_answers.held ? zorva::Delivery::Held : zorva::Delivery::Failed;
        });
        if (!answer) return boolean(true);  // written before
    } else {
        answer = forward(call, "send", args[0]);
    }
    OfferPacing& pacing = get_native<OfferPacing>(call[0], k_pacing);
    if (answer.get() == g_answers.held) {
        pacing.held(OfferPacing::Clock::now());
        return daemon_code(call[0], "NOT_CONNECTED");
    }
    pacing.passed();
    if (answer.get() == g_answers.dropped) return daemon_code(call[0], "DROP");
    return answer;
}

Ref entry_close(const Call& call) {
    call.expect(1);
    return forward(call, "close");
}

Ref entry_deinit(const Call& call) {
    call.expect(1);
    ReleasedAtDeinit release{call[0], k_destination, Py_None};
    forward(call, "deinit");
    return none();
}

}  // namespace

ZORVA_MODULE(zorva_syslog_ng_destination) {
    k_destination = intern("_ZorvaSyslogNgDestination__destination");
    k_pacing = intern("_ZorvaSyslogNgDestination__pacing");
    k_written = intern("_ZorvaSyslogNgDestination__written");
    Ref destination = import_attr("syslog_ng_mod_zorva.destinations", "Destination");
    Ref factory = import_attr("syslog_ng_mod_zorva.destinations.mod_zorva_destination", "ModZorvaDestination");
    g_get_destination = Ref::check(PyObject_GetAttrString(factory.get(), "get_destination")).release();
    g_answers = delivery_answers(destination.get());
    // A heap type through Destination's metaclass: syslog-ng sets attributes on the class.
    Ref entry = make_class(module, "ZorvaSyslogNgDestination", {destination.get()},
                           {
                               {"__init__", entry_new_state},
                               {"init", entry_init},
                               {"open", entry_open},
                               {"is_opened", entry_is_opened},
                               {"send", entry_send},
                               {"close", entry_close},
                               {"deinit", entry_deinit},
                           },
                           reinterpret_cast<PyObject*>(Py_TYPE(destination.get())));
    check_status(PyModule_AddObject(module, "ZorvaSyslogNgDestination", entry.release()));
}
