// Facts about the interpreter that hosts the core, fixed once per process.
#pragma once

namespace zorva {

enum class Generation { Py3, Py2 };

// Set by the binding when its first module loads; GoogleTest keeps the Py3 default.
void set_generation(Generation g);
Generation generation();

}  // namespace zorva
