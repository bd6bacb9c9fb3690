// syslog_ng_mod_zorva.parsers.mod_zorva_usb_parser: ModZorvaUsbParser.
#include "parsers/usb_readers.h"
#include "reader_parser.h"

using namespace zorva::py;

namespace {

using Reader = zorva::UsbEventReader;

// The search texts are kept as the instance's members; the shared reader holds the same.
Ref usb_init(const Call& call) {
    reader_parser_init<Reader>(call);
    check_status(PyObject_SetAttrString(call[0], "_ModZorvaUsbParser__mass_storage_string",
                                        native_str("USB Mass Storage device detected").get()));
    check_status(PyObject_SetAttrString(call[0], "_ModZorvaUsbParser__device_disconnect_string",
                                        native_str("USB disconnect").get()));
    return none();
}

}  // namespace

ZORVA_MODULE(mod_zorva_usb_parser) {
    define_reader_parser<Reader>(module, "ModZorvaUsbParser", nullptr, {{"__init__", usb_init}});
}
