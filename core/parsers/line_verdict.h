// What a family's line reader decided about one message.
#pragma once

namespace zorva {

enum class Verdict {
    Reject,    // the parser answers false; the event catalogue is not consulted
    Classify,  // hand the message to the basic event parser and answer what it answers
};

}  // namespace zorva
