// The binding kit, gathered: every module includes this one header.
#pragma once

#include "compat.h"
#include "ref.h"
#include "errors.h"                 // errors at the boundary, the guard of every entry
#include "functions.h"              // native functions, calls, the method dispatch
#include "classes.h"                // class building, native state on instances
#include "message_view.h"           // the log message view
#include "runtime_hooks.h"          // module set-up, diagnostics, the interpreter lock
#include "interpreter_internals.h"  // CPython's private API, behind one switch
