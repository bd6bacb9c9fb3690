// JSON values and the interpreter's objects, in both directions.
#pragma once

#include "text/json.h"
#include "ref.h"

namespace zorva::py {

// A JSON value from a Python object: str/unicode and byte strings become texts (UTF-8,
// byte strings as they are), bool, int/long (64 bits), float, None, list and tuple,
// dict with text keys (in iteration order). Anything else raises TypeError; an int out of
// range raises OverflowError.
zorva::Json json_from_python(PyObject* o);

// The object a JSON reader gives for a value: texts as text() (unicode under 2.7), ints,
// floats, bool, None, lists and dicts (keys as text(), in the value's order).
Ref python_from_json(const zorva::Json& v);

}  // namespace zorva::py
