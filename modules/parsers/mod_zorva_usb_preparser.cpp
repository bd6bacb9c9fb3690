// syslog_ng_mod_zorva.parsers.mod_zorva_usb_preparser: ModZorvaUsbPreparser, which only tags
// the kernel's USB attach lines; no base class, no options, no catalogue.
#include <memory>

#include "kit.h"
#include "parsers/usb_readers.h"

using namespace zorva::py;

namespace {

// One line kind per private member, in the order parse tries them.
struct LineKind {
    // Private member name under which the instance keeps this kind's reader.
    const char* member;
    // Name of the method that parse calls for this kind on a subclass's object.
    const char* method;
    // Builds the pattern family for this kind's reader.
    const zorva::SinglePatternFamily& (*family)();
    // Interned from member at module load, before any instance exists.
    PyObject* key = nullptr;
};
// The order parse tries, which is also the index used by parse_kind<I>.
LineKind g_kinds[] = {
    {"_ModZorvaUsbPreparser__new_device_regex", "parse_new_device", zorva::usb_new_device_family},
    {"_ModZorvaUsbPreparser__product_regex", "parse_product", zorva::usb_product_family},
    {"_ModZorvaUsbPreparser__manufacturer_regex", "parse_manufacturer", zorva::usb_manufacturer_family},
    {"_ModZorvaUsbPreparser__serial_number_regex", "parse_serial_number", zorva::usb_serial_number_family},
};
// The class object, borrowed after the module takes it, used to tell its own objects from a
// subclass's.
PyObject* g_class;

// A line counts as tagged only for a Classify verdict.
bool tag_as(PyObject* self, const LineKind& kind, zorva::Message& msg) {
    return get_native<zorva::SinglePatternReader>(self, kind.key).read(msg) == zorva::Verdict::Classify;
}

// Takes no options: each instance gets four new readers, one per kind.
Ref preparser_init(const Call& call) {
    call.expect(1);
    for (LineKind& kind : g_kinds)
        set_native(call[0], kind.key, std::make_shared<zorva::SinglePatternReader>(kind.family()));
    return none();
}

// Public line operation I, which always reads with the instance's reader for g_kinds[I].
template <size_t I>
Ref parse_kind(const Call& call) {
    auto args = bind_arguments(call, {"msg"}, 1);
    CoreMessage msg(args[0]);
    return boolean(tag_as(call[0], g_kinds[I], msg));
}

// A subclass's own line operations are the ones parse uses.
Ref preparser_parse(const Call& call) {
    auto args = bind_arguments(call, {"msg"}, 1);
    PyObject* self = call[0];
    // An exact type check: the class's own objects skip the method calls and use the readers
    // directly.
    if (reinterpret_cast<PyObject*>(Py_TYPE(self)) == g_class) {
        CoreMessage msg(args[0]);
        for (const LineKind& kind : g_kinds)
            if (tag_as(self, kind, msg)) return boolean(true);
        return boolean(false);
    }
    // All but the last handler are reduced to a truth value; the last handler's answer is returned
    // as is.
    for (size_t i = 0; i + 1 < std::size(g_kinds); ++i)
        if (truth(call_method(self, g_kinds[i].method, {args[0]}).get())) return boolean(true);
    return call_method(self, g_kinds[std::size(g_kinds) - 1].method, {args[0]});
}

// Holds nothing to release and always answers true.
Ref preparser_deinit(const Call& call) {
    call.expect(1);
    return boolean(true);
}

}  // namespace

ZORVA_MODULE(mod_zorva_usb_preparser) {
    // Keys must be interned before any instance is built, since init and tag_as look readers up by
    // them.
    for (LineKind& kind : g_kinds) kind.key = intern(kind.member);
    Ref cls = make_class(module, "ModZorvaUsbPreparser", {},
                         {{"__init__", preparser_init},
                          {"parse", preparser_parse},
                          {"parse_new_device", parse_kind<0>},
                          {"parse_product", parse_kind<1>},
                          {"parse_manufacturer", parse_kind<2>},
                          {"parse_serial_number", parse_kind<3>},
                          {"deinit", preparser_deinit}});
    // Taken before release hands the reference to the module, which keeps the class alive.
    g_class = cls.get();
    check_status(PyModule_AddObject(module, "ModZorvaUsbPreparser", cls.release()));
}
