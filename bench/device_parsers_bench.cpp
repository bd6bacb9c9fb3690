// Core cost of reading one matching line of each device and virtualisation family.
#include <benchmark/benchmark.h>

#include <string>

#include "line_bench.h"
#include "parsers/cloud_call_reader.h"
#include "parsers/container_audit_reader.h"
#include "parsers/usb_readers.h"

namespace {

using namespace zorva;
using zorva::bench::read_each;
using zorva::bench::read_line;

// The pre-parser tries the kinds in order: the new-device line is its first, the serial-number
// line its last, and a line of no kind runs all four patterns.
void BM_UsbAttachNewDeviceLine(benchmark::State& state) {
    UsbAttachTagger tagger;
    read_each(state, [&](Message& m) { return tagger.tag(m); },
              "kernel: [    5.123456] usb 1-1.2: New USB device found, idVendor=0781, idProduct=5567, bcdDevice= 1.00");
}
BENCHMARK(BM_UsbAttachNewDeviceLine);

void BM_UsbAttachSerialNumberLine(benchmark::State& state) {
    UsbAttachTagger tagger;
    read_each(state, [&](Message& m) { return tagger.tag(m); },
              "kernel: [    5.123789] usb 1-1.2: SerialNumber: 4C530001230512116293");
}
BENCHMARK(BM_UsbAttachSerialNumberLine);

void BM_UsbAttachOtherLine(benchmark::State& state) {
    UsbAttachTagger tagger;
    read_each(state, [&](Message& m) { return tagger.tag(m); },
              "kernel: [    6.000001] usb-storage 1-1.2:1.0: USB Mass Storage device detected");
}
BENCHMARK(BM_UsbAttachOtherLine);

void BM_UsbEventLine(benchmark::State& state) {
    UsbEventReader reader;
    read_line(state, reader,
              "kernel: [ 9.876543] usb 1-1.2: USB disconnect, device number 5");
}
BENCHMARK(BM_UsbEventLine);

void BM_CloudCallLine(benchmark::State& state) {
    CloudCallReader reader;
    read_line(state, reader,
              "Thu Dec 12 08:00:01 2024 [Z0][ReM][D]: Req:4211 UID:0 one.vm.deploy result SUCCESS, 42");
}
BENCHMARK(BM_CloudCallLine);

void BM_ContainerAuditRecord(benchmark::State& state) {
    ContainerAuditReader reader;
    read_line(state, reader,
              "dockerd.audit|1000|operator|4f1c0e6b2a|start|success|id=9b2e61a7c3d4|name=web|image=nginx:1.25");
}
BENCHMARK(BM_ContainerAuditRecord);

}  // namespace
