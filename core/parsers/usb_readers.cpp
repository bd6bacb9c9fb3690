/*
 * Defines the four USB attach kinds as one static array of families sharing a device-identifier
 * prefix, exposes each by index, and gives the tagger one reader per kind in the same order. The
 * tagger stops at the first kind whose reader classifies the line. The mass-storage and disconnect
 * reader instead searches the raw MESSAGE bytes and writes only a type and the receive times. It
 * turns any Error into a printed pair and Reject.
 */
#include "parsers/usb_readers.h"

#include <string>

#include "support/diag.h"
#include "parsers/message_line.h"
#include "support/error.h"

namespace zorva {

namespace {
const Field kLine("MESSAGE");
const Field kUsbType("usb.type");
const Field kUsbUnixtime("usb.unixtime");
const Field kUsbTime("usb.time");
}  // namespace

namespace {

// The device identifier: bus and port, then any hub port path (".2", ".2.4"); a dot that no
// digit follows makes no identifier.
#define ZORVA_USB_ID R"(.*(?P<id>usb \d+-\d+(?:\.\d+)*):)"

// In the order the pre-parser tries them.
const SinglePatternFamily* attach_families() {
    // Static so the references handed out by the four accessors stay valid. For "usb 2-1.4:
    // Product: X" the id is "usb 2-1.4" and `product_name` is "X".
    static const SinglePatternFamily kinds[] = {
        {"usb",
         ZORVA_USB_ID R"([ ]+New USB device found, idVendor=(?P<vendor_id>\S+),[ ]+idProduct=(?P<product_id>\S+),.*)",
         "NEW_USB_DEVICE",
         {"id", "vendor_id", "product_id"},
         "ModZorvaUsbPreparser.parse_new_device()"},
        {"usb", ZORVA_USB_ID R"([ ]+Product:[ ]+(?P<product_name>.+))", "USB_PRODUCT", {"id", "product_name"},
         "ModZorvaUsbPreparser.parse_product()"},
        {"usb", ZORVA_USB_ID R"([ ]+Manufacturer:[ ]+(?P<manufacturer>.+))", "USB_MANUFACTURER",
         {"id", "manufacturer"}, "ModZorvaUsbPreparser.parse_manufacturer()"},
        {"usb", ZORVA_USB_ID R"(.+SerialNumber: (?P<serial_number>.+))", "USB_SERIAL_NUMBER",
         {"id", "serial_number"}, "ModZorvaUsbPreparser.parse_serial_number()"},
    };
    return kinds;
}

#undef ZORVA_USB_ID

}  // namespace

const SinglePatternFamily& usb_new_device_family() { return attach_families()[0]; }
const SinglePatternFamily& usb_product_family() { return attach_families()[1]; }
const SinglePatternFamily& usb_manufacturer_family() { return attach_families()[2]; }
const SinglePatternFamily& usb_serial_number_family() { return attach_families()[3]; }

UsbAttachTagger::UsbAttachTagger()
    : kinds_{SinglePatternReader(attach_families()[0]), SinglePatternReader(attach_families()[1]),
             SinglePatternReader(attach_families()[2]), SinglePatternReader(attach_families()[3])} {}

bool UsbAttachTagger::tag(Message& msg) const {
    // Each reader's Reject also covers an unreadable MESSAGE, which prints that reader's label. An
    // unreadable line therefore prints one pair per kind tried.
    for (const SinglePatternReader& kind : kinds_)
        if (kind.read(msg) == Verdict::Classify) return true;
    return false;
}

Verdict UsbEventReader::read(Message& msg) const {
    try {
        std::string text(msg.read(kLine));
        const char* code;
        // Mass storage is tested first, so a line holding both texts gets
        // `USB_MASS_STORAGE_DETECTED`.
        if (text.find("USB Mass Storage device detected") != std::string::npos)
            code = "USB_MASS_STORAGE_DETECTED";
        else if (text.find("USB disconnect") != std::string::npos)
            code = "USB_DISCONNECT";
        else
            return Verdict::Reject;
        msg.write(kUsbType, code);
        write_receive_time(msg, kUsbUnixtime, kUsbTime);
        return Verdict::Classify;
    } catch (const Error& e) {
        print_pair("ModZorvaUsbParser.parse()", e.value());
        return Verdict::Reject;
    }
}

}  // namespace zorva
