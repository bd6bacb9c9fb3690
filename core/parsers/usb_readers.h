// Readers of the kernel's USB lines: the attach lines that the USB pre-parser tags (new
// device, product, manufacturer, serial number), and the mass-storage and disconnect lines
// that the USB parser types before classification.
#pragma once

#include <array>

#include "parsers/line_verdict.h"
#include "parsers/single_pattern_readers.h"
#include "support/message.h"

namespace zorva {

// The four attach-line kinds, in the order the pre-parser tries them. Each writes usb.type,
// usb.id (the whole device identifier, hub port path included), its own pairs, usb.unixtime
// and usb.time; a MESSAGE that cannot be read or decoded prints the kind's labelled pair.
const SinglePatternFamily& usb_new_device_family();     // "NEW_USB_DEVICE"
const SinglePatternFamily& usb_product_family();        // "USB_PRODUCT"
const SinglePatternFamily& usb_manufacturer_family();   // "USB_MANUFACTURER"
const SinglePatternFamily& usb_serial_number_family();  // "USB_SERIAL_NUMBER"

// The pre-parser's work on one message: the first kind that recognises the line tags it.
// No catalogue is consulted. Errors after a recognition (writing, reading UNIXTIME or
// ISODATE) propagate with the pairs written so far left in place.
class UsbAttachTagger {
public:
    UsbAttachTagger();
    bool tag(Message& msg) const;

private:
    std::array<SinglePatternReader, 4> kinds_;
};

// The USB parser's line test: a plain byte search, MESSAGE is never decoded. A line holding
// "USB Mass Storage device detected" (tested first) or "USB disconnect" gets usb.type,
// usb.unixtime and usb.time: Classify; any other line: Reject, nothing written. Any failure
// of reading or writing a value prints the pair "ModZorvaUsbParser.parse()" and the error:
// Reject, with the pairs written before it left in place.
class UsbEventReader {
public:
    Verdict read(Message& msg) const;
};

}  // namespace zorva
