// Diagnostics: one line on standard output in the printed form of a pair.
#pragma once

#include <string_view>

#include "support/error.h"

namespace zorva {

using DiagnosticSink = void (*)(std::string_view line);

// The binding routes lines through the interpreter's sys.stdout; the default writes stdout.
void set_diagnostic_sink(DiagnosticSink sink);

// Writes "('<label>', <repr of error>)\n"; an error number's text names its file or command.
void print_pair(std::string_view label, const PyError& error);
// Writes the text as given, followed by a line end.
void print_line(std::string_view text);

}  // namespace zorva
